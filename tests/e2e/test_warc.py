"""--warc-file against a real server: a small recursive mirror from nginx with a redirection, a
404, robots.txt and a gzip answer goes into the archive. The archive is read back twice, by the
small reader below (gzip members, headers, digests, request/response pairs, bodies against the
documents) and by warcio (tests/e2e/warc); the files on disk are those of the same mirror
without an archive. Also: an archive that cannot be written stops the run before any request,
an existing archive is never overwritten, and a -N rerun answers each unchanged document's HEAD
with a revisit record."""
import base64
import os
from pathlib import Path

import pytest

from nginx_site import Nginx, write_site
from servers.http_script import Reply, ScriptServer
from warc_read import check_with_warcio, document_of, read_records, sha1_b32, split_http


TEXT = "a plain text that nginx sends gzip-compressed. " * 200
SITE = {
    "index.html": '<a href="a.html">a</a> <a href="moved.html">m</a> <a href="gone.html">g</a>'
                  ' <a href="notes.txt">n</a> <a href="big.bin">b</a>\n',
    "a.html": "<p>page a</p>\n",
    "b.html": "<p>page b, where moved.html leads</p>\n",
    "notes.txt": TEXT,
    # Larger than the first reads of the connection: the body must reach the archive as it
    # streams to the file.
    "big.bin": bytes(range(256)) * 2000 + os.urandom(300_000),
}
LOCATIONS = """
    location = /moved.html { return 301 /b.html; }
    gzip on; gzip_types text/plain; gzip_min_length 0;
"""


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    write_site(root, SITE)
    with Nginx(tmp_path / "nginx", root, LOCATIONS) as server:
        yield server


MIRROR = ["-r", "-l", "2", "-nv", "--http11", "--keep-alive"]


def test_mirror_archive_reads_back_whole(zubo, site, tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    plain_status = zubo.run(*MIRROR, site.url, cwd=plain).status
    archived = tmp_path / "archived"
    archived.mkdir()
    run = zubo.run(*MIRROR, "--warc-file=run.warc.gz", site.url, cwd=archived)
    assert run.status == plain_status, run.stderr
    warc = archived / "run.warc.gz"
    files = tree(archived)
    del files["run.warc.gz"], files["run.warc.gz.cdxj"]
    assert files == tree(plain)

    records = read_records(warc)
    assert records[0][0]["WARC-Type"] == "warcinfo"
    info = records[0][1].decode()
    assert info.startswith("software: Zubo/") and "--warc-file=run.warc.gz" in info
    assert "\r\nrobots: obey\r\n" in info and "\r\nhttp-header-user-agent: Zubo/" in info
    by_id = {h["WARC-Record-ID"]: (h, b) for h, b in records}
    seen = {}
    for head, block in records:
        assert head["WARC-Block-Digest"] == sha1_b32(block)
        if head["WARC-Type"] != "response":
            continue
        http_head, body = split_http(block)
        assert head["WARC-Payload-Digest"] == sha1_b32(body)
        assert head["WARC-IP-Address"] == "127.0.0.1"
        req_head, req_block = by_id[head["WARC-Concurrent-To"]]
        assert req_head["WARC-Type"] == "request"
        assert req_head["WARC-Target-URI"] == head["WARC-Target-URI"]
        assert req_head["WARC-Concurrent-To"] == head["WARC-Record-ID"]
        path = head["WARC-Target-URI"][len(site.url) - 1:]
        assert req_block.startswith(f"GET {path} HTTP/1.1\r\n".encode())
        status = http_head.split(" ")[1]
        seen[path] = (status, head.get("WARC-Truncated"))
        if status == "200":
            assert document_of(http_head, body) == (site.root / path.lstrip("/")
                                                     if path != "/" else site.root / "index.html"
                                                     ).read_bytes(), path
    assert seen["/notes.txt"][0] == "200"
    assert seen["/big.bin"] == ("200", None)
    gz_head, gz_body = split_http(by_id_type(records, "/notes.txt", site.url))
    assert "content-encoding: gzip" in gz_head.lower() and TEXT.encode() not in gz_body
    assert seen["/moved.html"] == ("301", None)
    assert seen["/b.html"][0] == "200"
    assert seen["/gone.html"][0] == "404"
    assert seen["/robots.txt"][0] == "404"
    assert seen["/"] == ("200", None) and seen["/a.html"] == ("200", None)
    # nginx's own log (both runs): every request it answered is in the archive, once.
    responses = [h for h, _ in records if h["WARC-Type"] == "response"]
    assert 2 * len(responses) == len(site.requests())

    index = (archived / "run.warc.gz.cdxj").read_text().splitlines()
    assert index == sorted(index) and len(index) == len(responses)

    check_with_warcio(warc, len(records))


def by_id_type(records, path, base):
    for head, block in records:
        if head["WARC-Type"] == "response" and head["WARC-Target-URI"] == base + path.lstrip("/"):
            return block
    raise AssertionError(path)


def test_unwritable_archive_stops_the_run_before_any_request(zubo, site, tmp_path):
    run = zubo.run("--warc-file=" + str(tmp_path / "no" / "such" / "x.warc"), site.url)
    assert run.status == 1
    assert "Cannot write the WARC archive `" in run.stderr + run.stdout
    assert site.requests() == []


def test_existing_archive_is_kept_and_a_numbered_one_written(zubo, site, tmp_path):
    (tmp_path / "x.warc").write_bytes(b"earlier archive")
    run = zubo.run("-q", "--warc-file=x.warc", site.url + "a.html")
    assert run.status == 0, run.stderr
    assert (tmp_path / "x.warc").read_bytes() == b"earlier archive"
    records = read_records(tmp_path / "x.warc.1")
    assert [h["WARC-Type"] for h, _ in records] == ["warcinfo", "request", "response"]
    assert (tmp_path / "x.warc.1.cdxj").read_text().count("\n") == 1
    # the index is made as the archive is (the umask's permissions)
    assert (tmp_path / "x.warc.1.cdxj").stat().st_mode == (tmp_path / "x.warc.1").stat().st_mode


CUT = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"
CUT_CASES = [
    # (options, reply, what the archive's response says about its end)
    ([], Reply(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it"), None),
    ([], Reply(CUT), "disconnect"),
    (["--http11"], Reply(CUT), "disconnect"),
    (["--http11"], Reply(CUT, "hang", hold=5), "time"),
    (["--http11"], Reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nonly\r\n"),
     "disconnect"),
    (["--http11"], Reply(b"HTTP/1.1 404 Not Found\r\nContent-Length: 99999\r\n\r\n" + b"x" * 99999),
     "length"),
    # A head without end: header lines until the client gives up on it.
    ([], Reply(b"HTTP/1.1 200 OK\r\n", "endless", limit=4 << 20), "length"),
    # Binary junk in place of an answer: refused at its first line, the rest left unread.
    ([], Reply(bytes(range(256)) * 64), "unspecified"),
]


@pytest.mark.parametrize("args,reply,truncated", CUT_CASES)
def test_response_bytes_as_read_and_why_cut(zubo, args, reply, truncated):
    with ScriptServer([reply]) as server:
        run = zubo.run("-t", "1", "-T", "1", *args, "--warc-file=x.warc", server.url("/f"))
    records = read_records(zubo.workdir / "x.warc")
    assert [h["WARC-Type"] for h, _ in records] == ["warcinfo", "request", "response"], run.stderr
    (req, req_block), (resp, resp_block) = records[1], records[2]
    assert req_block == server.requests[0]  # the request as it was sent
    if truncated in ("length", "unspecified"):  # not read to its end: what came, no more
        n = min(len(resp_block), len(reply.data))
        assert resp_block[:n] == reply.data[:n] and resp_block
        if reply.mode != "endless":
            assert len(resp_block) < len(reply.data)
    else:
        assert resp_block == reply.data  # the response as it came, framing and all
    assert resp.get("WARC-Truncated") == truncated


def test_credentials_never_reach_the_archive(zubo):
    """The password of a login goes nowhere in the archive: not in the request records (the
    Authorization line keeps its scheme only), the target URIs or the warcinfo record."""
    challenge = Reply(b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                      b"Content-Length: 0\r\n\r\n")
    ok = Reply(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
    with ScriptServer([challenge, ok]) as server:
        url = server.url("/f").replace("://", "://u:s3cret@", 1)
        run = zubo.run("-t", "1", "--warc-file=x.warc", "--http-passwd=other", url)
    assert run.status == 0, run.stderr
    assert b"Authorization: Basic " in server.requests[1]  # the server got the credentials
    archive = (zubo.workdir / "x.warc").read_bytes()
    secret = base64.b64encode(b"u:s3cret")
    assert b"s3cret" not in archive and secret not in archive and b"other" not in archive
    requests = [b for h, b in read_records(zubo.workdir / "x.warc") if h["WARC-Type"] == "request"]
    assert b"Authorization: Basic *password*\r\n" in requests[1]
    assert requests[1].replace(b"Basic *password*", b"Basic " + secret) == server.requests[1]


def test_http2_transfers_at_once_share_the_archive(zubo, tmp_path):
    """Several transfers over one HTTP/2 connection write into the one archive: every record
    whole, each response in the HTTP/1 form the exchange reads, paired with its request."""
    from tls_servers import TlsNginx, make_certificates
    certs = make_certificates(tmp_path / "certs")
    root = tmp_path / "site"
    files = {f"f{i}.bin": bytes([i]) * (90000 * i + 7) for i in range(1, 7)}
    files["index.html"] = "".join(f'<a href="f{i}.bin">f</a>\n' for i in range(1, 7))
    write_site(root, files)
    server = TlsNginx(tmp_path / "nginx", root, {"good": certs["good"]}, False,
                      extra="gzip on; gzip_min_length 1; gzip_types application/octet-stream;",
                      http2=True)
    try:
        run = zubo.run("-r", "-l", "1", "-nv", "--connections=4", "--warc-file=h2.warc.gz",
                       f"--ca-certificate={tmp_path / 'certs' / 'ca.pem'}",
                       server.url("good", "/index.html"), timeout=120)
    finally:
        server.stop()
    assert run.status == 0, run.stderr
    records = read_records(zubo.workdir / "h2.warc.gz")
    by_id = {h["WARC-Record-ID"]: h for h, _ in records}
    got = {}
    for head, block in records:
        assert head["WARC-Block-Digest"] == sha1_b32(block)
        if head["WARC-Type"] != "response":
            continue
        assert by_id[head["WARC-Concurrent-To"]]["WARC-Type"] == "request"
        http_head, body = split_http(block)
        assert http_head.startswith("HTTP/2 "), http_head
        assert head["WARC-Payload-Digest"] == sha1_b32(body)
        name = head["WARC-Target-URI"].rsplit("/", 1)[1]
        if http_head.startswith("HTTP/2 200"):
            got[name] = document_of(http_head, body)
    want = {name: (data.encode() if isinstance(data, str) else data) for name, data in files.items()}
    assert got == want


def exchanges(records) -> list:
    """(method, path, type of the record that answers it) for each request record, in order."""
    by_id = {h["WARC-Record-ID"]: h for h, _ in records}
    out = []
    for head, block in records:
        if head["WARC-Type"] != "request":
            continue
        method, target = block.split(b" ", 2)[:2]
        answer = by_id.get(head.get("WARC-Concurrent-To", ""), {}).get("WARC-Type")
        out.append((method.decode(), target.decode(), answer))
    return out


def test_timestamping_rerun_gives_revisit_records_for_unchanged_documents(zubo, site, tmp_path):
    mirror = ["-N", "-r", "-l", "1", "-nv", "-nH"]
    first = zubo.run(*mirror, "--warc-file=first.warc.gz", site.url, cwd=tmp_path)
    assert first.status == 0, first.stderr
    assert ("GET", "/a.html", "response") in exchanges(read_records(tmp_path / "first.warc.gz"))
    # a.html changes on the server (newer, another length); the rest stays as it was.
    (site.root / "a.html").write_text("<p>page a, changed since the first run</p>\n")
    later = (site.root / "a.html").stat().st_mtime + 60
    os.utime(site.root / "a.html", (later, later))

    again = zubo.run(*mirror, "--warc-file=again.warc", site.url, cwd=tmp_path)
    assert again.status == 0, again.stderr
    records = read_records(tmp_path / "again.warc")
    seen = exchanges(records)
    # Unchanged documents: a HEAD answered by a revisit, and no GET.
    for path in ("/", "/notes.txt", "/b.html"):
        assert ("HEAD", path, "revisit") in seen, (path, seen)
        assert not any(m == "GET" and p == path for m, p, _ in seen), (path, seen)
    # The changed one: its HEAD answered as it was, then the document.
    assert ("HEAD", "/a.html", "response") in seen
    assert ("GET", "/a.html", "response") in seen
    assert seen.index(("HEAD", "/a.html", "response")) < seen.index(("GET", "/a.html", "response"))
    for head, block in records:
        if head["WARC-Type"] != "revisit":
            continue
        assert head["WARC-Profile"] == "http://netpreserve.org/warc/1.1/revisit/server-not-modified"
        assert head["WARC-Refers-To-Target-URI"] == head["WARC-Target-URI"]
        assert "WARC-Payload-Digest" not in head
        assert head["WARC-Block-Digest"] == sha1_b32(block)
        assert block.startswith(b"HTTP/1.") and block.endswith(b"\r\n\r\n")
    revisits = [h for h, _ in records if h["WARC-Type"] == "revisit"]
    index = (tmp_path / "again.warc.cdxj").read_text().splitlines()
    assert sum('"mime":"warc/revisit"' in line for line in index) == len(revisits)
    check_with_warcio(tmp_path / "again.warc", len(records))
