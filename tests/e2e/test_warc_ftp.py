"""--warc-file over FTP (vsftpd on loopback): every file a recursive FTP mirror retrieves is a
resource record holding the file's bytes, each listing one of text/plain, all indexed; a resumed
retrieval (-c) holds the rest of the file only and says so with WARC-Truncated."""
import os

import pytest

from ftp_servers import Vsftpd
from warc_read import check_with_warcio, read_records, sha1_b32

FILES = {
    "pub/a.txt": b"alpha\n",
    "pub/big.bin": bytes((i * 7 + i // 251) & 0xFF for i in range(600_000)),
    "pub/sub/b.txt": b"bravo\n",
    "pub/empty.txt": b"",
}


@pytest.fixture
def ftp(tmp_path):
    if not Vsftpd.available():
        pytest.fail("vsftpd is not installed (scripts/setup installs it)")
    root = tmp_path / "srv"
    for rel, data in FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    os.chmod(tmp_path, 0o755)
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    with Vsftpd(root, tmp_path) as srv:
        yield srv


def resources(records):
    """{target URI: (head, block)} of the resource records. A directory reached by recursion is
    named from the root ("/%2Fpub/sub/"), the same place as "/pub/sub/" here (logins start at
    the root)."""
    return {h["WARC-Target-URI"].replace("/%2F", "/", 1): (h, b)
            for h, b in records if h["WARC-Type"] == "resource"}


def test_ftp_mirror_keeps_each_file_and_listing_as_a_resource(zubo, ftp, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    run = zubo.run("-r", "-nv", "-nH", "--warc-file=ftp.warc.gz", ftp.url("/pub/"), cwd=out)
    assert run.status == 0, run.stderr
    records = read_records(out / "ftp.warc.gz")
    found = resources(records)
    base = ftp.url("/")
    for rel, data in FILES.items():
        assert base + rel in found, (rel, sorted(found))
        head, block = found[base + rel]
        assert block == data, rel
        assert (out / rel).read_bytes() == data, rel
        assert head["Content-Type"] == "application/octet-stream"
        assert head["WARC-Block-Digest"] == head["WARC-Payload-Digest"] == sha1_b32(data)
        assert head["WARC-IP-Address"] == "127.0.0.1"
        assert "WARC-Truncated" not in head
    listings = [(h, b) for h, b in found.values() if h["Content-Type"] == "text/plain"]
    assert len(listings) == 2  # pub/ and pub/sub/
    assert all(b"a.txt" in b or b"b.txt" in b for _, b in listings)
    index = (out / "ftp.warc.gz.cdxj").read_text().splitlines()
    assert len(index) == len(found) and index == sorted(index)
    check_with_warcio(out / "ftp.warc.gz", len(records))


def test_resumed_ftp_file_is_marked_as_holding_the_rest_only(zubo, ftp, tmp_path):
    data = FILES["pub/big.bin"]
    (tmp_path / "big.bin").write_bytes(data[:100_000])
    run = zubo.run("-c", "-nv", "--warc-file=r.warc", ftp.url("/pub/big.bin"), cwd=tmp_path)
    assert run.status == 0, run.stderr
    assert (tmp_path / "big.bin").read_bytes() == data
    head, block = resources(read_records(tmp_path / "r.warc"))[ftp.url("/pub/big.bin")]
    assert block == data[100_000:]
    assert head["WARC-Truncated"] == "unspecified"
