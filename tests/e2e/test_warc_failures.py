"""--warc-file when things go wrong: a disk that fills mid-run (a limit on file sizes, so that
writes fail with EFBIG as they would with ENOSPC) and a run that is killed while a document
stalls. Either way the archive reads back whole, record by record, by our reader and by warcio:
after a failed write it ends at its last whole record and nothing more is written, the failure
is reported once and the run's status is not 0, and the index lists exactly the records in the
archive; a killed run leaves the records it finished, and no index."""
import json
import os
import resource
import signal
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from nginx_site import Nginx, write_site
from servers.http_script import Reply, ScriptServer
from warc_read import check_with_warcio, read_records, sha1_b32, split_http


def record_spans(path: Path):
    """The whole records of an archive in order, as (offset, length in the file, headers,
    block), and the bytes after the last whole one (a record cut short)."""
    data = path.read_bytes()
    spans, pos = [], 0
    while pos < len(data):
        if data.startswith(b"\x1f\x8b", pos):
            member = zlib.decompressobj(31)
            try:
                text = member.decompress(data[pos:])
            except zlib.error:
                break
            if not member.eof:
                break
            length = len(data) - pos - len(member.unused_data)
        else:
            text, length = data[pos:], None
        end = text.find(b"\r\n\r\n")
        if end < 0:
            break
        head = dict(line.split(": ", 1) for line in text[:end].decode().split("\r\n")[1:])
        block_end = end + 4 + int(head["Content-Length"])
        if text[block_end:block_end + 4] != b"\r\n\r\n":
            break
        if length is None:
            length = block_end + 4
        spans.append((pos, length, head, text[end + 4:block_end]))
        pos += length
    return spans, data[pos:]


def index_entries(path: Path) -> list:
    """The index's lines as (url, offset, length), in the file's order."""
    out = []
    for line in path.read_text().splitlines():
        fields = json.loads(line.split(" ", 2)[2])
        out.append((fields["url"], int(fields["offset"]), int(fields["length"])))
    return out


def limited(limit: int):
    """A child's set-up before exec: files may not grow past `limit` bytes, and a write past it
    fails with EFBIG instead of the signal killing the process (ignored stays ignored)."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def random_bytes(size: int, seed: int) -> bytes:
    # Bytes that do not compress, so that the .warc.gz case fills as fast as the plain one.
    return (seed.to_bytes(4, "big") + os.urandom(size))[:size]


DISK_CASES = [
    # (archive name, limit on file sizes, sizes of the documents fetched in turn)
    ("run.warc", 200_000, [60_000] * 6),
    ("run.warc.gz", 200_000, [60_000] * 6),
    # bodies past the writer's 1 MiB bound go through its spool file before the archive
    ("run.warc", 3_500_000, [1_500_000] * 3),
]


@pytest.mark.parametrize("name,limit,sizes", DISK_CASES)
def test_archive_that_fills_ends_whole_and_the_run_fails(zubo, tmp_path, name, limit, sizes):
    files = {f"d{i}.bin": random_bytes(size, i) for i, size in enumerate(sizes, 1)}
    root = tmp_path / "site"
    write_site(root, files)
    out = tmp_path / "out"
    out.mkdir()
    with Nginx(tmp_path / "nginx", root) as server:
        urls = [server.url + f for f in files]
        run = subprocess.run([str(zubo.binary), "-nv", "--warc-file=" + name, *urls], cwd=out,
                             env=zubo.env(), capture_output=True, timeout=120,
                             preexec_fn=limited(limit))
    log = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
    # Every document (each below the limit) is saved: the downloads go on.
    for f, data in files.items():
        assert (out / f).read_bytes() == data, f
    assert log.count("Cannot write to the WARC archive") == 1, log
    assert f"Cannot write to the WARC archive `{name}': File too large; " \
           "no further records are written.\n" in log
    assert run.returncode == 1, log

    warc = out / name
    records = read_records(warc)  # whole: no record cut short
    check_with_warcio(warc, len(records))
    spans, rest = record_spans(warc)
    assert rest == b"" and len(spans) == len(records)
    types = [h["WARC-Type"] for _, _, h, _ in spans]
    responses = [(h["WARC-Target-URI"], off, length, block)
                 for off, length, h, block in spans if h["WARC-Type"] == "response"]
    # The documents before the failure, in order, each one whole; then at most the request of
    # the one whose response did not fit; nothing after.
    assert 1 <= len(responses) < len(files), types
    assert [uri for uri, *_ in responses] == urls[:len(responses)]
    for (uri, _, _, block), data in zip(responses, files.values()):
        assert split_http(block)[1] == data, uri
    assert types[:1 + 2 * len(responses)] == ["warcinfo"] + ["request", "response"] * len(responses)
    assert types[1 + 2 * len(responses):] in ([], ["request"])
    for _, _, head, block in spans:
        assert head["WARC-Block-Digest"] == sha1_b32(block)
    # The index lists exactly the responses that are in the archive, where they are.
    index = index_entries(out / (name + ".cdxj"))
    assert sorted(index) == sorted((uri, off, length) for uri, off, length, _ in responses)
    # no temporary file (a spool of a big body, a spill of the index) is left behind
    assert sorted(p.name for p in out.iterdir()) == sorted([*files, name, name + ".cdxj"])


def test_archive_whose_spool_fails_stops_there(zubo, tmp_path):
    """A body past the 1 MiB bound is spooled beside the archive; when the spool cannot grow
    (the document does not fit either), the archive stops at the records before it."""
    limit = 1_500_000
    files = {"d1.bin": random_bytes(100_000, 1), "d2.bin": random_bytes(2_000_000, 2),
             "d3.bin": random_bytes(100_000, 3)}
    root = tmp_path / "site"
    write_site(root, files)
    out = tmp_path / "out"
    out.mkdir()
    with Nginx(tmp_path / "nginx", root) as server:
        urls = [server.url + f for f in files]
        run = subprocess.run([str(zubo.binary), "-nv", "--warc-file=run.warc", *urls], cwd=out,
                             env=zubo.env(), capture_output=True, timeout=120,
                             preexec_fn=limited(limit))
    log = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
    assert (out / "d1.bin").read_bytes() == files["d1.bin"]
    assert (out / "d3.bin").read_bytes() == files["d3.bin"]
    assert log.count("Cannot write to the WARC archive") == 1, log
    assert "Cannot write to the WARC archive `run.warc': File too large; " \
           "no further records are written.\n" in log
    assert run.returncode == 1, log
    records = read_records(out / "run.warc")
    check_with_warcio(out / "run.warc", len(records))
    assert [(h["WARC-Type"], h.get("WARC-Target-URI")) for h, _ in records] == [
        ("warcinfo", None), ("request", urls[0]), ("response", urls[0])]
    assert [url for url, _, _ in index_entries(out / "run.warc.cdxj")] == [urls[0]]
    assert not [p.name for p in out.iterdir() if ".zubo-" in p.name]


STALL_BODY = b"the first part of a body that never ends"
STALL = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"
         + STALL_BODY)


def wait_for(condition, what, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting for " + what
        time.sleep(0.05)


@pytest.mark.parametrize("name", ["run.warc", "run.warc.gz"])
@pytest.mark.parametrize("sig,status", [(signal.SIGKILL, -signal.SIGKILL),
                                        (signal.SIGTERM, 3), (signal.SIGINT, 3)])
def test_killed_run_leaves_the_records_it_finished(zubo, name, sig, status):
    docs = [b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"document %d\n" % i * 300
            for i in range(1, 5)]
    with ScriptServer([*docs, Reply(STALL, "hang", hold=30)]) as server:
        urls = [server.url(f"/d{i}") for i in range(1, 5)] + [server.url("/stall")]
        proc = subprocess.Popen([str(zubo.binary), "-nv", "-T", "60", "--warc-file=" + name,
                                 *urls], cwd=zubo.workdir, env=zubo.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The server has the stalled request and zubo has the first part of its body: it
            # now waits for the rest.
            wait_for(lambda: len(server.connections) == 5
                     and b"\r\n\r\n" in server.connections[-1].request, "the stalled request")
            stalled = zubo.workdir / "stall"
            wait_for(lambda: stalled.exists() and stalled.stat().st_size == len(STALL_BODY),
                     "the stalled document's first part")
            proc.send_signal(sig)
            stdout, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=20)
    assert proc.returncode == status
    if sig != signal.SIGKILL:
        assert b"Terminated by signal." in stdout
    warc = zubo.workdir / name
    spans, rest = record_spans(warc)
    # Nothing was being written when the signal came: the archive is whole, the records of the
    # four documents, and no index (it is written when a run ends).
    assert rest == b""
    records = read_records(warc)
    assert [(h["WARC-Type"], h.get("WARC-Target-URI")) for h, _ in records] == [
        ("warcinfo", None)] + [(t, u) for u in urls[:4] for t in ("request", "response")]
    for (head, block), doc in zip(records[2::2], docs):
        assert block == doc and head["WARC-Block-Digest"] == sha1_b32(block)
    check_with_warcio(warc, len(records))
    assert not (zubo.workdir / (name + ".cdxj")).exists()


def test_reader_stops_at_a_record_cut_short(tmp_path):
    """What a kill in the middle of a record's write leaves: whole records, then part of one.
    The reader takes the whole ones and leaves the part, at any cut."""
    for name, gzip in (("a.warc", False), ("a.warc.gz", True)):
        records = []
        for i in range(3):
            text = (f"WARC/1.1\r\nWARC-Type: resource\r\nContent-Length: {100 + i}\r\n\r\n"
                    .encode() + bytes([65 + i]) * (100 + i) + b"\r\n\r\n")
            if gzip:
                z = zlib.compressobj(9, zlib.DEFLATED, 31)
                text = z.compress(text) + z.flush()
            records.append(text)
        whole = b"".join(records[:2])
        for cut in range(len(records[2])):
            path = tmp_path / name
            path.write_bytes(whole + records[2][:cut])
            spans, rest = record_spans(path)
            assert len(spans) == 2 and rest == records[2][:cut], (name, cut)


BIG = 64 << 20  # its record reaches the archive in pieces for some tens of milliseconds


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_signal_while_a_record_is_written(zubo, tmp_path, sig):
    """The signal comes once the big document's record has started to reach the archive, while
    it is written or just after. Interrupted or terminated, zubo cuts a record it was writing
    off before it ends: the archive is whole. Killed, it cannot: the archive may hold part of
    one after its whole records, which the reader leaves."""
    files = {"d1.bin": random_bytes(10_000, 1), "big.bin": random_bytes(BIG, 2)}
    root = tmp_path / "site"
    write_site(root, files)
    out = tmp_path / "out"
    out.mkdir()
    warc = out / "run.warc.gz"
    # A last document that stalls keeps the run alive when the record is written before the
    # signal comes.
    with Nginx(tmp_path / "nginx", root) as server, \
            ScriptServer([Reply(STALL, "hang", hold=60)]) as staller:
        urls = [server.url + f for f in files]
        proc = subprocess.Popen([str(zubo.binary), "-nv", "-T", "90", "--warc-file=run.warc.gz",
                                 *urls, staller.url("/stall")],
                                cwd=out, env=zubo.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            # The document is saved, so its record is being built; it lands in the archive
            # in pieces once compressed: wait for the first MiB of it.
            wait_for(lambda: (out / "big.bin").exists()
                     and (out / "big.bin").stat().st_size == BIG, "the big document", 60)
            base = warc.stat().st_size
            # (or, when it was written already, the run stalling on the last document)
            wait_for(lambda: warc.stat().st_size > base + (1 << 20) or staller.connections,
                     "the big record", 60)
            proc.send_signal(sig)
            stdout, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=20)
    assert proc.returncode == (-sig if sig == signal.SIGKILL else 3)
    spans, rest = record_spans(warc)
    types = [(h["WARC-Type"], h.get("WARC-Target-URI")) for _, _, h, _ in spans]
    assert types[:3] == [("warcinfo", None), ("request", urls[0]), ("response", urls[0])]
    assert types[3:] in ([], [("request", urls[1])], [("request", urls[1]), ("response", urls[1])])
    if sig == signal.SIGKILL:
        assert not rest or rest.startswith(b"\x1f\x8b")  # the big record, cut
        whole = tmp_path / "whole.warc.gz"
        whole.write_bytes(warc.read_bytes()[:len(warc.read_bytes()) - len(rest)])
        check_with_warcio(whole, len(spans))
    else:
        assert b"Terminated by signal." in stdout
        assert rest == b""
        check_with_warcio(warc, len(spans))
    assert not (out / "run.warc.gz.cdxj").exists()
