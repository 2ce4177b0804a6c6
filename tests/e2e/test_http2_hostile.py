"""HTTP/2 against a scripted server that misbehaves (servers/h2_script.py): streams reset or
refused, bodies and windows that stall, GOAWAY in the middle of a mirror, header blocks that
decode to megabytes, and bytes that are no HTTP/2 after ALPN chose h2. Whatever the server does,
zubo ends within its time-outs, never reports a broken document saved, leaves only prefixes of
the real body on disk, and keeps its memory bounded."""
import functools
import re
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import Result
from servers.h2_script import GARBAGE_HTTP1, GARBAGE_RANDOM, H2Server, Page
from tls_servers import make_certificates

FAST = ["-T", "3", "-t", "2"]
BODY = bytes(range(256)) * 256  # 64 KiB: several DATA frames
BIG = bytes(range(251)) * 4200  # 1 MiB: more than a window, reopened as the body is written
CUT = 10000  # body bytes sent before a reset or a stall
LEAN = 32 << 20  # peak resident size allowed (zubo needs about 10 MiB for one HTTP/2 transfer)


@functools.cache
def sanitized(binary) -> bool:
    """A sanitizer build (scripts/test runs the suite against one) keeps shadow memory and a
    quarantine of freed blocks: its resident size says nothing of zubo's own."""
    data = Path(binary).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def assert_lean(zubo, peak):
    if not sanitized(zubo.binary):
        assert peak < LEAN, f"peak resident size {peak >> 20} MiB"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return d, make_certificates(d)


def serve(certs, site, **kw) -> H2Server:
    cert, key = certs[1]["good"]
    return H2Server(site, cert, key, **kw)


def ca_option(certs):
    return f"--ca-certificate={certs[0] / 'ca.pem'}"


def saved(name):
    return f"`{name}' saved ["


def assert_prefix(path, body, nonempty=False, strict=True):
    """A broken download leaves nothing, or a prefix of the real body (a strict one, unless
    the real body is longer than `body`)."""
    if not path.exists():
        assert not nonempty, f"{path.name}: the bytes that arrived were not kept"
        return
    data = path.read_bytes()
    assert body.startswith(data) and (len(data) < len(body) or not strict), \
        f"{path.name}: {len(data)} bytes that are not a prefix of the body"
    assert data or not nonempty, f"{path.name}: the bytes that arrived were not kept"


# --- a well-behaved server first: what every hostile case departs from ----------------------

def test_documents_over_one_connection(zubo, certs):
    site = {"/a.bin": Page(body=BIG),
            "/b.txt": Page(body=b"plain text, sent compressed when asked\n" * 200, gzip=True)}
    with serve(certs, site) as server:
        r = zubo.run("-S", *FAST, ca_option(certs), server.url("/a.bin"), server.url("/b.txt"),
                     timeout=60)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "a.bin").read_bytes() == BIG
    assert (zubo.workdir / "b.txt").read_bytes() == site["/b.txt"].body
    # -S shows the head in HTTP/1 form: the status after the request, then numbered lines.
    assert "awaiting response... 200 OK\n2 " in r.stderr
    assert re.search(rf"(?m)^\d+ content-length: {len(BIG)}$", r.stderr), r.stderr
    assert [c.protocol for c in server.connections] == ["h2"]
    conn = server.connections[0]
    assert conn.error is None
    assert conn.paths("answered") == ["/a.bin", "/b.txt"]
    head = dict(conn.requests[0].headers)
    assert (head[":method"], head[":scheme"], head[":authority"]) == \
        ("GET", "https", f"127.0.0.1:{server.port}")
    assert not {"host", "connection", "keep-alive"} & set(head)


@pytest.mark.parametrize("args", [[], ["--no-http2"]], ids=["offered", "off"])
def test_server_that_only_speaks_http1(zubo, certs, args):
    site = {"/a.bin": Page(body=BODY)}
    with serve(certs, site, mode="http1") as server:
        r = zubo.run(*args, *FAST, ca_option(certs), server.url("/a.bin"), timeout=60)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "a.bin").read_bytes() == BODY
    assert len(server.connections) == 1
    assert server.connections[0].protocol in (None, "http/1.1")
    if args:  # HTTP/2 off: the handshake offers no ALPN at all
        assert server.connections[0].protocol is None


# --- one document, one hostile behaviour ------------------------------------------------------

@dataclass
class Case:
    id: str
    page: Page | None = None  # served as /f.bin; None for a whole-server mode
    server: dict = field(default_factory=dict)
    status: int = 1
    file: str = "absent"  # absent, prefix (a nonempty strict prefix), short (any prefix), whole
    asks: tuple = (2, 2)  # the fewest and the most requests of /f.bin the server sees
    connections: int | None = None  # connections the server sees (None: not checked)
    second_range: str | None = None  # the Range header of the second request
    log: tuple = ()  # texts the log must contain
    log_not: tuple = ()  # texts the log must not contain


FAILED = ("(try: 2)", "Giving up.")
BROKEN_AT_CUT = f"Read error at byte {CUT}/{len(BODY)} ("  # the bytes kept, the length announced
CASES = [
    # RST_STREAM INTERNAL_ERROR mid-body: an incomplete try, retried with a Range, each try
    # keeping what arrived.
    Case("reset-mid-body", Page(body=BODY, mode="reset", cut=CUT), file="prefix",
         log=(BROKEN_AT_CUT, *FAILED)),
    Case("reset-once-then-resumed", Page(body=BODY, mode="reset", cut=CUT, times=1), status=0,
         file="whole", log=(BROKEN_AT_CUT, "(try: 2)", saved("f.bin")),
         second_range=f"bytes={CUT}-"),
    # REFUSED_STREAM: the server did nothing with the request; asking again is no failed try.
    Case("refused-once", Page(body=BODY, mode="refuse", times=1), status=0, file="whole",
         log=(saved("f.bin"),), log_not=("(try: 2)", "Retrying.")),
    # ... but a server that refuses every time is given up on, after a bounded number of asks.
    Case("refused-always", Page(body=BODY, mode="refuse"), asks=(2, 20)),
    # GOAWAY (last stream 0) to the first request: it was never processed, and goes again on
    # a new connection as the same try.
    Case("goaway-before-any-answer", Page(body=BODY), server={"goaway_after": 0}, status=0,
         file="whole", connections=2, log=(saved("f.bin"),), log_not=("(try: 2)", "Retrying.")),
    # Odd but lawful: a 103 Early Hints head before the answer, and trailers (a HEADERS frame
    # with END_STREAM) after its body. The answer is the 200; the body ends with the trailers.
    Case("early-hints-first", Page(body=BODY, interim=[[(":status", "103"),
                                                        ("link", "</s.css>; rel=preload")]]),
         status=0, file="whole", asks=(1, 1), log=("200 OK", saved("f.bin"))),
    Case("trailers-end-the-body", Page(body=BODY, trailers=[("x-checksum", "0123abcd")]),
         status=0, file="whole", asks=(1, 1), log=(saved("f.bin"),)),
    # The connection ends mid-body without a word: a broken try like any other.
    Case("connection-dropped-mid-body", Page(body=BODY, mode="drop", cut=CUT), file="prefix",
         connections=2, log=FAILED),
    # Silence after the head, and in the middle of the body: -T ends each try, with the
    # messages of a silent HTTP/1 server.
    Case("stall-after-head", Page(body=BODY, mode="stall", cut=0),
         log=(f"Read error at byte 0/{len(BODY)} (Connection timed out).", *FAILED)),
    Case("stall-mid-body", Page(body=BODY, mode="stall", cut=CUT), file="prefix",
         log=(f"{BROKEN_AT_CUT}Connection timed out).", *FAILED)),
    # The server's SETTINGS close every window and it never answers.
    Case("window-zero-never-answers", Page(body=BODY), server={"mode": "window0"},
         log=("Read error (Connection timed out) in headers.", *FAILED)),
    # END_STREAM before the announced length: the body ends there, incomplete; what came is
    # all of BODY, itself a prefix of the document announced.
    Case("end-stream-before-length",
         Page(body=BODY, headers=[("content-length", str(len(BODY) + 5000))]), file="short",
         log=FAILED),
    # ALPN said h2, then bytes that are no HTTP/2: a connection error, named as one (the
    # server neither reset nor closed anything), a failed try per connection, no wait for
    # the time-out, and never a document made of them.
    Case("garbage-after-alpn", Page(body=BODY), asks=(0, 0), connections=2,
         server={"mode": "garbage", "garbage": GARBAGE_RANDOM},
         log=("(Protocol error)", *FAILED), log_not=("timed out", "reset by peer")),
    Case("http1-answer-after-alpn", Page(body=BODY), asks=(0, 0), connections=2,
         server={"mode": "garbage", "garbage": GARBAGE_HTTP1},
         log=("(Protocol error)", *FAILED), log_not=("200 OK", "timed out", "reset by peer")),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_hostile_document(zubo, certs, case):
    with serve(certs, {"/f.bin": case.page}, **case.server) as server:
        r = zubo.run(*FAST, ca_option(certs), server.url("/f.bin"), timeout=90)
    assert r.status == case.status, r.stderr
    path = zubo.workdir / "f.bin"
    if case.file == "whole":
        assert path.read_bytes() == BODY
    else:
        assert_prefix(path, BODY, nonempty=case.file == "prefix", strict=case.file != "short")
        assert saved("f.bin") not in r.stderr
    assert server.connections and all(c.protocol == "h2" for c in server.connections)
    for text in case.log:
        assert text in r.stderr, r.stderr
    for text in case.log_not:
        assert text not in r.stderr, r.stderr
    asked = server.requests_for("/f.bin")
    assert case.asks[0] <= len(asked) <= case.asks[1], [(q.stream_id, q.outcome) for q in asked]
    if case.connections is not None:  # one per try, when the server broke the first
        assert len(server.connections) == case.connections
    if case.second_range:  # every byte that arrived was kept: the second try asks the rest
        assert asked[1].header("range") == case.second_range


# --- GOAWAY in the middle of a recursive mirror -----------------------------------------------

def mirror_site():
    pages = [f"/d/p{i}.html" for i in range(1, 7)]
    index = "".join(f'<a href="{p}">{p}</a>\n' for p in pages).encode()
    site = {"/robots.txt": Page(body=b"User-agent: *\nDisallow:\n",
                                headers=[("content-type", "text/plain")]),
            "/index.html": Page(body=b"<html><body>\n" + index + b"</body></html>\n")}
    for i, p in enumerate(pages, 1):
        site[p] = Page(body=(f'<html><body><p>page {i}</p><img src="/img/{i}.bin">'
                             f'<a href="/index.html">up</a></body></html>\n').encode())
        site[f"/img/{i}.bin"] = Page(body=bytes([i]) * (3000 * i))
    return site


@pytest.mark.parametrize("connections", [1, 4])
def test_goaway_midway_through_a_mirror(zubo, certs, connections):
    site = mirror_site()
    with serve(certs, site, goaway_after=5) as server:
        r = zubo.run("-r", "-nH", f"--connections={connections}", *FAST, ca_option(certs),
                     server.url("/index.html"), timeout=120)
    assert r.status == 0, r.stderr
    for path, page in site.items():
        assert (zubo.workdir / path[1:]).read_bytes() == page.body, path
        assert saved(path[1:]) in r.stderr
    # The requests the first connection left unanswered were made again, on a second
    # connection, as the same try: no failed try is counted.
    assert "(try: 2)" not in r.stderr and "Retrying." not in r.stderr, r.stderr
    first = server.connections[0]
    assert first.goaway_last_stream is not None
    assert len(first.paths("answered")) == 5
    left = first.paths("ignored")
    assert left, "the client had no request in flight when the server went away"
    assert len(server.connections) == 2
    again = server.connections[1].paths("answered")
    assert set(left) <= set(again)
    answered = [p for c in server.connections for p in c.paths("answered")]
    assert sorted(answered) == sorted(site), "a document fetched twice, or not at all"
    assert all(c.error is None for c in server.connections)


def test_mirror_within_the_servers_stream_limit(zubo, certs):
    # Four transfers at once, two streams allowed: the others wait their turn on the one
    # connection (a stream beyond the limit is a protocol error that the server records).
    # The pages that the index links to are answered late, so that the transfers that fetch
    # them meet at the limit.
    site = mirror_site()
    for path, page in site.items():
        page.delay = 0.5 if path.startswith("/d/") else 0.0
    with serve(certs, site, max_streams=2) as server:
        r = zubo.run("-r", "-nH", "--connections=4", *FAST, ca_option(certs),
                     server.url("/index.html"), timeout=120)
    assert r.status == 0, r.stderr
    for path, page in site.items():
        assert (zubo.workdir / path[1:]).read_bytes() == page.body, path
    assert len(server.connections) == 1
    assert server.connections[0].error is None
    assert sorted(server.connections[0].paths("answered")) == sorted(site)
    assert server.connections[0].most_open == 2  # streams at once, up to the limit
    assert "(try: 2)" not in r.stderr


# --- a header block of megabytes --------------------------------------------------------------

def _peak_of(pid, name):
    """The high-water mark of the resident size (VmHWM) of process `pid` once it runs `name`,
    in bytes; None before its exec (until then the figure is the test process's own) or
    after its end. The mark only grows, so the last reading is the peak but for the final
    moment."""
    try:
        status = open(f"/proc/{pid}/status").read()
    except OSError:
        return None
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    if fields.get("Name", "").strip() != name[:15] or "VmHWM" not in fields:
        return None
    return int(fields["VmHWM"].split()[0]) * 1024


def run_measured(zubo, *args, timeout=90) -> tuple[Result, int]:
    """Runs zubo like zubo.run and also returns its peak resident size in bytes. (The
    rusage of a child is no measure here: it counts the test process's size at the fork.)"""
    out, err = zubo.workdir / "stdout.bin", zubo.workdir / "stderr.bin"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([str(zubo.binary), *map(str, args)], cwd=zubo.workdir,
                                env=zubo.env(), stdout=o, stderr=e, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    peak = 0
    while True:
        peak = max(peak, _peak_of(proc.pid, zubo.binary.name) or 0)
        if proc.poll() is not None:
            break
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait(timeout=30)
            pytest.fail(f"zubo still ran after {timeout} s")
        time.sleep(0.01)
    so, se = out.read_bytes(), err.read_bytes()
    out.unlink()
    err.unlink()
    assert peak, "no reading of zubo's resident size"
    return Result(proc.returncode, so.decode("latin-1"), se.decode("latin-1"), so, se), peak


@pytest.mark.parametrize("kind,size", [("bomb", 64 << 20), ("wide", 16 << 20)])
def test_huge_header_block(zubo, certs, kind, size):
    site = {"/huge.bin": Page(body=BODY, mode="huge", huge=kind, huge_size=size),
            "/after.bin": Page(body=BODY)}
    with serve(certs, site) as server:
        r, peak = run_measured(zubo, "-T", "10", "-t", "1", ca_option(certs),
                               server.url("/huge.bin"), server.url("/after.bin"))
    assert not (zubo.workdir / "huge.bin").exists()
    assert saved("huge.bin") not in r.stderr
    # The next document of the same server is fetched as if nothing had happened.
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "after.bin").read_bytes() == BODY
    assert_lean(zubo, peak)
    if kind == "bomb":  # the block really was small on the wire and huge once decoded
        assert server.connections[0].sent < 1 << 20
    # A clear message about the header block between the two documents' banners.
    between = r.stderr[r.stderr.index("huge.bin"):r.stderr.index("after.bin")]
    assert re.search(r"(?i)header", between), r.stderr


def test_fast_server_slow_reader(zubo, certs):
    # The server sends as fast as the windows let it; zubo writes at 16 MiB/s. What has
    # arrived and is not yet written is bounded by the stream's window, not by the document.
    huge = bytes(range(256)) * (256 << 10)  # 64 MiB
    with serve(certs, {"/big.bin": Page(body=huge)}) as server:
        r, peak = run_measured(zubo, "--limit-rate=16m", "-T", "10", "-t", "1",
                               ca_option(certs), server.url("/big.bin"), timeout=120)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == huge
    assert [c.protocol for c in server.connections] == ["h2"]
    assert_lean(zubo, peak)
