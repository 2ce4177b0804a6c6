"""HTTP/1.1 and compressed bodies: chunked bodies on a kept connection, interim answers, the
transfer codings refused, bodies that break their framing or their coding (never saved, tried
again), a compression bomb bounded by the quota, and nginx with gzip on (plain HTTP with
--http11, and HTTPS where it is the default): files equal to the originals, fewer bytes on
the wire, a -N rerun that fetches nothing."""
import gzip
import os
import random
import re
import subprocess
import time
import zlib

import pytest

from http_servers import NginxServer
from servers.http_script import Reply, ScriptServer
from tls_servers import TlsNginx, make_certificates

try:
    import brotli
except ImportError:  # python3-brotli (scripts/setup installs it)
    brotli = None

FAST = ["-t", "1", "-T", "10"]


def agent_of(zubo) -> str:
    return "Zubo/" + zubo.run("--version").stdout.split("\n")[0].split()[-1]


def head(status="200 OK", *lines) -> bytes:
    return ("HTTP/1.1 " + status + "\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode()


def chunked(*pieces, tail=b"0\r\n\r\n") -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + tail


def zstd_compress(data: bytes) -> bytes:
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True, timeout=30).stdout


def coded(coding: str, data: bytes) -> bytes:
    if coding == "gzip":
        return gzip.compress(data, mtime=0)
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "br":
        if brotli is None:
            pytest.skip("python3-brotli is not installed")
        return brotli.compress(data)
    return zstd_compress(data)


TEXT = b"".join(b"line %d of a text that compresses well enough\n" % i for i in range(4000))


def test_chunked_bodies_on_one_kept_connection(zubo):
    """Extensions and trailers are dropped; the last chunk ends each body, so the second
    document comes over the same connection; the requests are HTTP/1.1 ones."""
    first = head("200 OK", "Transfer-Encoding: chunked") + chunked(
        b"hello ", b"world", tail=b"0;note=x\r\nX-Trailer: t\r\n\r\n").replace(
        b"6\r\n", b"6;name=value\r\n", 1)
    second = head("200 OK", "Transfer-Encoding: chunked", "Content-Length: 3") + chunked(
        b"second body")
    with ScriptServer([Reply(first, "keep"), Reply(second, "keep")]) as server:
        r = zubo.run(*FAST, "--http11", "--keep-alive", "-d", server.url("/a"), server.url("/b"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "a").read_bytes() == b"hello world"
    assert (zubo.workdir / "b").read_bytes() == b"second body"
    assert len(server.requests) == 1, r.stderr
    assert "Reusing connection to 127.0.0.1" in r.stderr
    agent = agent_of(zubo)
    want = "".join(
        f"GET /{p} HTTP/1.1\r\nUser-Agent: {agent}\r\nHost: 127.0.0.1:{server.port}\r\n"
        "Accept: */*\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n" for p in "ab")
    assert server.requests[0] == want.encode()


@pytest.mark.parametrize("args,close_line,connections", [
    (["--keep-alive"], False, 1),          # HTTP/1.1 keeps it: no Connection line
    (["--no-keep-alive"], True, 2),        # not wanted: "Connection: close"
    (["--ignore-length"], True, 2),        # a body that ends with the connection
])
def test_connection_line(zubo, args, close_line, connections):
    reply = Reply(head("200 OK", "Transfer-Encoding: chunked") + chunked(b"x"), "keep")
    with ScriptServer([reply]) as server:
        r = zubo.run(*FAST, "--http11", *args, server.url("/a"), server.url("/b"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "b").read_bytes() == b"x"  # chunks decoded with --ignore-length too
    assert len(server.requests) == connections, r.stderr
    assert all((b"Connection: close\r\n" in q) == close_line for q in server.requests)
    assert not any(b"Keep-Alive" in q for q in server.requests)


def test_chunked_error_page_is_read_past_on_a_kept_connection(zubo):
    """The chunks of a body that is not saved are decoded and dropped, so the next document
    comes over the same connection; a longer one than is worth reading closes it."""
    error_page = head("404 Not Found", "Transfer-Encoding: chunked") + chunked(b"<p>no</p>" * 50)
    big_page = head("404 Not Found", "Transfer-Encoding: chunked") + chunked(*[b"x" * 4000] * 20)
    ok = head("200 OK", "Content-Length: 2") + b"ok"
    with ScriptServer([Reply(error_page, "keep"), Reply(ok, "keep")]) as server:
        r = zubo.run(*FAST, "--http11", "--keep-alive", server.url("/gone"), server.url("/b"))
    assert (zubo.workdir / "b").read_bytes() == b"ok", r.stderr
    assert len(server.requests) == 1, r.stderr
    with ScriptServer([Reply(big_page, "keep"), Reply(ok, "keep")]) as server:
        r = zubo.run(*FAST, "--http11", "--keep-alive", "-d", server.url("/gone"),
                     server.url("/c"))
    assert (zubo.workdir / "c").read_bytes() == b"ok", r.stderr
    assert len(server.requests) == 2, r.stderr
    assert "Not keeping the connection: the body is too long to read past." in r.stderr


def test_connection_close_is_respected(zubo):
    reply = Reply(head("200 OK", "Connection: close", "Content-Length: 1") + b"a", "keep")
    with ScriptServer([reply]) as server:
        r = zubo.run(*FAST, "--http11", "--keep-alive", "-d", server.url("/a"), server.url("/b"))
    assert r.status == 0, r.stderr
    assert len(server.requests) == 2
    assert "Not keeping the connection: the server closes it." in r.stderr


def test_interim_answers_are_read_past(zubo):
    answer = (head("100 Continue") + head("102 Processing") +
              head("103 Early Hints", "Link: </s.css>; rel=preload") +
              head("200 OK", "Content-Length: 2") + b"ok")
    with ScriptServer([Reply(answer, "keep"), Reply(answer, "keep")]) as server:
        r = zubo.run(*FAST, "--http11", "--keep-alive", "-S", server.url("/a"), server.url("/b"))
        quiet = zubo.run(*FAST, "--http11", server.url("/c"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "a").read_bytes() == b"ok"
    assert (zubo.workdir / "b").read_bytes() == b"ok"
    assert len(server.requests) == 2, r.stderr  # two runs, the first on one connection
    # With -S each head shows as it came, in order.
    shown = re.findall(r"(?m)(?:awaiting response\.\.\. |^)(\d{3} [A-Za-z ]+)$", r.stderr)
    assert shown[:4] == ["100 Continue", "102 Processing", "103 Early Hints", "200 OK"], r.stderr
    assert "2 Link: </s.css>; rel=preload" in r.stderr
    assert "awaiting response... 200 OK\n" in quiet.stderr, quiet.stderr
    assert (zubo.workdir / "c").read_bytes() == b"ok"


@pytest.mark.parametrize("answer,message", [
    (head("100 Continue") * 17 + head("200 OK", "Content-Length: 2") + b"ok",
     "More than 16 interim responses; giving up."),
    (head("101 Switching Protocols", "Upgrade: h2c"), "ERROR 101: Switching Protocols."),
], ids=["17 interim heads", "101"])
def test_interim_answers_that_fail(zubo, answer, message):
    with ScriptServer([answer]) as server:
        r = zubo.run(*FAST, "--http11", server.url("/a"))
    assert r.status != 0
    assert message in r.stderr, r.stderr
    assert "saved" not in r.stderr


@pytest.mark.parametrize("coding", ["gzip, chunked", "chunked, gzip", "x-mine"])
def test_transfer_codings_not_read_are_refused_without_more_tries(zubo, coding):
    answer = head("200 OK", "Transfer-Encoding: " + coding) + chunked(b"data")
    with ScriptServer([answer]) as server:
        r = zubo.run("-t", "3", "-T", "10", "--http11", server.url("/a"))
    name = [c.strip() for c in coding.split(",") if c.strip() != "chunked"][0]
    assert f"Unsupported transfer coding `{name}'." in r.stderr, r.stderr
    assert r.status != 0
    assert len(server.requests) == 1  # another try would get the same
    assert not (zubo.workdir / "a").exists() or (zubo.workdir / "a").read_bytes() == b""


def _cut(data: bytes) -> bytes:
    return data[: len(data) // 2]


def _bad_bodies():
    """(id, answer, message in the log): bodies whose framing or coding is broken."""
    te = head("200 OK", "Transfer-Encoding: chunked")
    cases = [
        ("size overflows", te + b"1" + b"0" * 20 + b"\r\nabc\r\n0\r\n\r\n",
         "The chunked body is malformed (Chunk size too large)."),
        ("size too small", te + b"3\r\nabcdef\r\n0\r\n\r\n",
         "The chunked body is malformed (Chunk not ended by CRLF)."),
        ("size too large", te + b"14\r\nabc\r\n0\r\n\r\n", "The chunked body was cut short."),
        ("no size line", te + b"xyz\r\n0\r\n\r\n",
         "The chunked body is malformed (Invalid chunk size)."),
        ("cut before the last chunk", te + b"5\r\nabcde\r\n", "The chunked body was cut short."),
    ]
    for coding in ("gzip", "br", "zstd"):
        ce = "Content-Encoding: " + coding
        cases.append((f"corrupt {coding}", "corrupt", coding, f"The {coding} data is corrupt ("))
        cases.append((f"cut {coding} (length)", "cut-length", coding,
                      f"The {coding} body was cut short."))
        cases.append((f"cut {coding} (chunked)", "cut-chunked", coding,
                      f"The {coding} body was cut short."))
    return cases


def _coded_answer(kind, coding):
    ce = "Content-Encoding: " + coding
    data = coded(coding, TEXT)
    if kind == "corrupt":
        bad = data[:20] + bytes(b ^ 0x5A for b in data[20:60]) + data[60:]
        return head("200 OK", ce, f"Content-Length: {len(bad)}") + bad
    if kind == "cut-length":  # the wire body ends as announced; the coded data does not
        part = _cut(data)
        return head("200 OK", ce, f"Content-Length: {len(part)}") + part
    return head("200 OK", ce, "Transfer-Encoding: chunked") + chunked(_cut(data))


@pytest.mark.parametrize("case", _bad_bodies(), ids=lambda c: c[0])
def test_bad_bodies_are_incomplete_tries(zubo, case):
    """Never "saved", never a complete file: the try fails with a clear line and the next one
    resumes from what was written, asking for the document's own bytes."""
    if len(case) == 3:
        _, answer, message = case
    else:
        _, kind, coding, message = case
        answer = _coded_answer(kind, coding)
    # The second try is refused, so that only the first one's outcome is judged here.
    busy = head("503 Busy", "Content-Length: 0")
    with ScriptServer([answer, busy]) as server:
        r = zubo.run("-t", "2", "-T", "10", "--http11", server.url("/doc"))
    assert message in r.stderr, r.stderr
    assert "saved" not in r.stderr
    assert r.status != 0
    assert len(server.requests) == 2, r.stderr  # tried again
    local = zubo.workdir / "doc"
    written = local.stat().st_size if local.exists() else 0
    second = server.requests[1]
    if written:
        assert f"Range: bytes={written}-\r\n".encode() in second, second
        assert b"Accept-Encoding: identity\r\n" in second
    if len(case) == 4 and local.exists():  # what was decoded is the document's beginning
        assert TEXT.startswith(local.read_bytes())


@pytest.mark.parametrize("coding", ["gzip", "x-gzip", "deflate", "br", "zstd"])
def test_coded_bodies_are_decoded(zubo, coding):
    data = coded("gzip" if coding == "x-gzip" else coding, TEXT)
    answer = head("200 OK", "Content-Encoding: " + coding.upper(), "Content-Type: text/plain",
                  f"Content-Length: {len(data)}") + data
    with ScriptServer([answer]) as server:
        r = zubo.run(*FAST, "--http11", server.url("/doc"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "doc").read_bytes() == TEXT
    assert f"Length: {len(data):,} ({coding}) [text/plain]" in r.stderr, r.stderr
    assert f"{coding}: {len(data):,} bytes received for {len(TEXT):,} written." in r.stderr
    assert f"`doc' saved [{len(TEXT)}]" in r.stderr


@pytest.mark.parametrize("answer", [
    head("200 OK", "Content-Encoding: gzip", "Content-Length: 0"),
    head("204 No Content", "Content-Encoding: gzip"),
], ids=["200", "204"])
def test_empty_coded_body_is_an_empty_document(zubo, answer):
    with ScriptServer([answer]) as server:
        r = zubo.run(*FAST, "--http11", server.url("/doc"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "doc").read_bytes() == b""
    assert "`doc' saved [0]" in r.stderr


@pytest.mark.parametrize("args,coding,ctype", [
    (["--no-compression"], "gzip", "text/plain"),    # not asked for
    ([], "gzip, br", "text/plain"),                   # several codings
    ([], "compress", "text/plain"),                   # a coding nobody decodes here
    ([], None, "application/gzip"),                   # a .tar.gz as it is stored
])
def test_bodies_saved_as_sent(zubo, args, coding, ctype):
    data = gzip.compress(TEXT, mtime=0)
    lines = [f"Content-Type: {ctype}", f"Content-Length: {len(data)}"]
    if coding:
        lines.append("Content-Encoding: " + coding)
    with ScriptServer([head("200 OK", *lines) + data]) as server:
        r = zubo.run(*FAST, "--http11", *args, server.url("/a.tar.gz"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "a.tar.gz").read_bytes() == data
    assert f"saved [{len(data)}/{len(data)}]" in r.stderr
    asked = b"Accept-Encoding: gzip" in server.requests[0]
    assert asked == ("--no-compression" not in args)


def test_continue_asks_for_identity(zubo):
    (zubo.workdir / "doc").write_bytes(TEXT[:1000])
    rest = TEXT[1000:]
    answer = head("206 Partial Content", f"Content-Range: bytes 1000-{len(TEXT) - 1}/{len(TEXT)}",
                  f"Content-Length: {len(rest)}") + rest
    with ScriptServer([answer]) as server:
        r = zubo.run(*FAST, "--http11", "-c", server.url("/doc"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "doc").read_bytes() == TEXT
    req = server.requests[0]
    assert b"Range: bytes=1000-\r\n" in req and b"Accept-Encoding: identity\r\n" in req, req


def _run_measured(zubo, *args):
    """Runs zubo to its end; (its log, its peak resident memory in KiB). The peak counts from
    the fork, so it is compared with that of another run made the same way."""
    proc = subprocess.Popen([str(zubo.binary), *map(str, args)], cwd=zubo.workdir,
                            env=zubo.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode("latin-1")  # until zubo ends (its time-out bounds it)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)  # the resources of this child alone
        if pid:
            proc.returncode = 0  # reaped here; keeps Popen from waiting again
            return err, usage.ru_maxrss
        time.sleep(0.05)
    proc.kill()
    pytest.fail("zubo did not end")


@pytest.mark.parametrize("coding,verdict", [
    (None, "The sizes do not match (local 5), retrieving."),
    ("gzip", "Local file `doc' is more recent, not retrieving."),  # time only
])
def test_timestamping_head_compares_sizes_only_without_a_coding(zubo, coding, verdict):
    local = zubo.workdir / "doc"
    local.write_bytes(b"12345")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    lines = ["Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT", "Content-Length: 999"]
    if coding:
        lines.append("Content-Encoding: " + coding)
    fresh = head("200 OK", "Content-Length: 3") + b"new"
    with ScriptServer([head("200 OK", *lines), fresh]) as server:
        r = zubo.run(*FAST, "--http11", "-N", server.url("/doc"))
    assert r.status == 0, r.stderr
    assert verdict in r.stderr, r.stderr
    assert server.requests[0].startswith(b"HEAD /doc HTTP/1.1\r\n")
    assert b"Accept-Encoding: identity\r\n" in server.requests[0]


def test_compression_bomb_stops_at_the_quota_in_little_memory(zubo):
    """256 MiB of zeros in about 256 KB of gzip: the body is written a bounded piece at a
    time and stops just past the quota; the process never holds the body in memory."""
    size = 256 << 20
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    bomb = b"".join(comp.compress(block) for _ in range(size >> 20)) + comp.flush()
    answer = head("200 OK", "Content-Encoding: gzip", f"Content-Length: {len(bomb)}") + bomb
    _, baseline = _run_measured(zubo, "--version")
    with ScriptServer([answer]) as server:
        err, peak = _run_measured(zubo, *FAST, "--http11", "-Q", "10m", server.url("/bomb"))
    assert "The decoded body passed the download quota (10,485,760 bytes)." in err, err
    written = (zubo.workdir / "bomb").stat().st_size
    assert 10 << 20 < written <= (10 << 20) + (1 << 20)
    assert (zubo.workdir / "bomb").read_bytes() == bytes(written)
    assert peak < baseline + 32 * 1024, (peak, baseline)  # KiB: far below the 256 MiB body
    assert len(server.requests) == 1  # no further try
    assert "saved" not in err


# ---- nginx with gzip on ---------------------------------------------------------------------

GZIP_ON = ("gzip on; gzip_min_length 1; gzip_comp_level 6; "
           "gzip_types text/plain application/octet-stream;")


@pytest.fixture
def gzip_site(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    rnd = random.Random(11)
    files = {
        "page.html": b"<html><body>" + TEXT + b"</body></html>",
        "notes.txt": TEXT * 3,
        "noise.bin": bytes(rnd.getrandbits(8) for _ in range(50_000)),
        "pack.tar.gz": gzip.compress(TEXT, mtime=0),
    }
    for name, data in files.items():
        (root / name).write_bytes(data)
        os.utime(root / name, (1_000_000_000, 1_000_000_000))
    return root, files


def _bytes_sent(log: str, path: str) -> list:
    """The body bytes nginx sent for each GET of `path` (the combined log's $body_bytes_sent)."""
    return [int(m.group(1)) for m in re.finditer(
        r'"GET ' + re.escape(path) + r' HTTP/1\.[01]" \d+ (\d+)', log)]


def test_nginx_gzip_over_plain_http(zubo, tmp_path, gzip_site):
    root, files = gzip_site
    server = NginxServer(tmp_path / "nginx", root, extra=GZIP_ON)
    try:
        urls = [server.url("/" + name) for name in files]
        r = zubo.run(*FAST, "--http11", "--compression", "--keep-alive", "-N", *urls)
        assert r.status == 0, r.stderr
        for name, data in files.items():
            assert (zubo.workdir / name).read_bytes() == data, name
        log = server.access_log(len(files))
        for name in ("page.html", "notes.txt"):
            sent = _bytes_sent(log, "/" + name)
            assert sent and sent[0] < len(files[name]) // 3, (name, sent)
        assert "gzip: " in r.stderr and " bytes received for " in r.stderr
        # A -N rerun: every HEAD asks for identity, sizes and times match, nothing is fetched.
        before = log.count("\n")
        again = zubo.run(*FAST, "--http11", "--compression", "--keep-alive", "-N", *urls)
        assert again.status == 0, again.stderr
        new = server.access_log(before + len(files)).splitlines()[before:]
        assert all('"HEAD ' in line for line in new), new
        assert again.stderr.count("is more recent, not retrieving.") == len(files), again.stderr
    finally:
        server.stop()


def test_nginx_gzip_over_https_by_default(zubo, tmp_path, gzip_site):
    root, files = gzip_site
    certs = make_certificates(tmp_path / "certs")
    server = TlsNginx(tmp_path / "nginx", root, {"good": certs["good"]}, False, extra=GZIP_ON)
    try:
        urls = [server.url("good", "/" + name) for name in files]
        r = zubo.run(*FAST, f"--ca-certificate={tmp_path / 'certs' / 'ca.pem'}", "-N", *urls)
        assert r.status == 0, r.stderr
        for name, data in files.items():
            assert (zubo.workdir / name).read_bytes() == data, name
        assert "gzip: " in r.stderr
        assert "Reusing connection" in r.stderr  # the chunked gzip bodies kept the connection
        log = server.access_log(len(files))
        assert log.count("GET /") == len(files) and "HTTP/1.1" in log
    finally:
        server.stop()
