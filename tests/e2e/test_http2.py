"""HTTP/2 against a real server: nginx over TLS with `listen ... ssl http2`. A mirror goes over
one connection, its requests as streams (several at once with --connections), and its files
are those of the site byte for byte; --no-http2 and --no-keep-alive keep to HTTP/1; -S, -s and
-d show the HTTP/2 answers in HTTP/1 form and say which protocol a connection speaks."""
import pytest

from tls_servers import TlsNginx, make_certificates

FAST = ["-t", "1", "-T", "10"]
# What the access log says of each request: the request line, the connection it came on, the
# protocol, when it ended, how long it took and the bytes it sent.
LOG_FORMAT = "$request $connection $server_protocol $msec $request_time $bytes_sent"
SLOW = 512 * 1024  # bytes per second of the files under /slow/, so that transfers overlap


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return d, make_certificates(d)


def write_tree(root):
    """A small site: pages that link each other, files of several sizes (one larger than a
    stream's window), and files that nginx sends slowly."""
    (root / "d").mkdir(parents=True)
    (root / "slow").mkdir()
    bins = {f"d/f{i}.bin": bytes([i]) * (70000 * i + 13) for i in range(1, 6)}
    bins["d/big.bin"] = bytes(range(251)) * 12000  # about 3 MiB
    slow = {f"slow/s{i}.bin": bytes([100 + i]) * 150000 for i in range(4)}
    links = "".join(f'<a href="/{name}">{name}</a>\n' for name in [*bins, *slow])
    (root / "index.html").write_text(f'<html><body><a href="d/page.html">page</a>\n{links}'
                                     "</body></html>\n")
    (root / "d" / "page.html").write_text('<html><a href="../index.html">up</a>'
                                          '<img src="f1.bin"></html>\n')
    for name, data in {**bins, **slow}.items():
        (root / name).write_bytes(data)
    return root


@pytest.fixture(scope="module")
def h2(tmp_path_factory, certs):
    root = write_tree(tmp_path_factory.mktemp("site"))
    server = TlsNginx(tmp_path_factory.mktemp("nginx"), root, {"good": certs[1]["good"]}, False,
                      extra="gzip on; gzip_min_length 1; gzip_types application/octet-stream;\n"
                      f"location /slow/ {{ limit_rate {SLOW}; gzip off; }}\n"
                      "location /missing/ { error_page 404 /d/big.bin; }", http2=True,
                      log_format=LOG_FORMAT)
    server.root = root
    yield server
    server.stop()


def ca_option(certs):
    return f"--ca-certificate={certs[0] / 'ca.pem'}"


class Served:
    """One access log line."""

    def __init__(self, line):
        method, path, _, self.connection, self.protocol, end, took, sent = line.split()
        self.sent = int(sent)
        self.path = path
        self.end = float(end)
        self.start = self.end - float(took)


def served_since(server, before):
    """The requests logged after the first `before` lines."""
    lines = server.access_log().splitlines()
    return [Served(line) for line in lines[before:] if line.strip()]


def log_length(server):
    return len(server.access_log().splitlines())


def site_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


@pytest.mark.parametrize("connections", [1, 4])
def test_mirror_over_one_http2_connection(zubo, certs, h2, connections):
    before = log_length(h2)
    r = zubo.run(*FAST, "-r", "-nH", "-P", "m", f"--connections={connections}", ca_option(certs),
                 h2.url("good", "/index.html"), timeout=120)
    assert r.status == 0, r.stderr
    out = zubo.workdir / "m"
    assert set(site_files(out)) - {"robots.txt"} == set(site_files(h2.root))
    for name in site_files(h2.root):
        assert (out / name).read_bytes() == (h2.root / name).read_bytes(), name
    served = served_since(h2, before)
    assert {s.path for s in served} >= {"/index.html", "/d/big.bin", "/slow/s3.bin"}
    assert {s.protocol for s in served} == {"HTTP/2.0"}
    assert len({s.connection for s in served}) == 1, [s.connection for s in served]
    assert r.stderr.count("Connecting to") == 1
    # nginx compressed the pages and the files outside /slow/ (bytes that repeat): far fewer
    # bytes crossed the wire than the files hold, and each file still has its own bytes.
    packed = [s for s in served if not s.path.startswith("/slow/") and s.path != "/robots.txt"]
    assert sum(s.sent for s in packed) * 10 < sum((h2.root / s.path[1:]).stat().st_size
                                                  for s in packed)
    if connections > 1:
        # Streams of the one connection ran at the same time: some request began before
        # another one ended.
        slow = sorted((s for s in served if s.path.startswith("/slow/")), key=lambda s: s.start)
        assert any(b.start < a.end for a, b in zip(slow, slow[1:])), \
            [(s.path, s.start, s.end) for s in slow]


@pytest.mark.parametrize("args", [["--no-http2"], ["--no-keep-alive"], ["-e", "http2 = off"]])
def test_http1_when_http2_is_off_or_the_connection_would_not_be_kept(zubo, certs, h2, args):
    before = log_length(h2)
    r = zubo.run(*FAST, "-d", *args, ca_option(certs), h2.url("good", "/d/f2.bin"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "f2.bin").read_bytes() == (h2.root / "d" / "f2.bin").read_bytes()
    served = served_since(h2, before)
    assert [s.protocol for s in served] == ["HTTP/1.1"]  # the default for https without HTTP/2
    assert "speaks" not in r.stderr  # no protocol offered, none chosen


def test_answers_shown_in_http1_form(zubo, certs, h2):
    r = zubo.run(*FAST, "-S", "-s", ca_option(certs), h2.url("good", "/d/page.html"))
    assert r.status == 0, r.stderr
    # -S numbers the header lines from 2 as for HTTP/1, the status being shown after the
    # request; the saved head (-s) starts with the status line in HTTP/1 form.
    assert "HTTP request sent, awaiting response... 200 OK\n2 server: nginx" in r.stderr
    assert "\n4 content-type: text/html\n" in r.stderr
    saved = (zubo.workdir / "page.html").read_bytes()
    head, _, body = saved.partition(b"\n\n")
    assert head.startswith(b"HTTP/2 200 OK\nserver: nginx")
    assert body == (h2.root / "d" / "page.html").read_bytes()


def test_debug_says_which_protocol_a_connection_speaks(zubo, certs, h2, tmp_path):
    port = h2.ports["good"]
    r = zubo.run(*FAST, "-d", ca_option(certs), h2.url("good", "/d/f1.bin"))
    assert r.status == 0, r.stderr
    assert f"Connection to 127.0.0.1:{port} speaks HTTP/2.\n" in r.stderr
    assert "HTTP/2 200 OK\n" in r.stderr  # the head as read, in the debug trace
    # A server without HTTP/2 chooses HTTP/1.1 among the protocols offered.
    plain = TlsNginx(tmp_path / "plain", h2.root, {"good": certs[1]["good"]}, False)
    try:
        r = zubo.run(*FAST, "-d", ca_option(certs), plain.url("good", "/d/f1.bin"))
    finally:
        plain.stop()
    assert r.status == 0, r.stderr
    assert f"Connection to 127.0.0.1:{plain.ports['good']} speaks HTTP/1.1.\n" in r.stderr


def test_partial_file_continued_over_http2(zubo, certs, h2):
    whole = (h2.root / "d" / "big.bin").read_bytes()
    (zubo.workdir / "big.bin").write_bytes(whole[:1000000])
    before = log_length(h2)
    r = zubo.run(*FAST, "-c", ca_option(certs), h2.url("good", "/d/big.bin"))
    assert r.status == 0, r.stderr
    assert "206 Partial Content" in r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == whole
    assert [s.protocol for s in served_since(h2, before)] == ["HTTP/2.0"]


def test_bodies_left_unread_give_their_window_back(zubo, certs, h2):
    # Each 404 carries a body of 3 MiB that is not read: its stream is reset, and what the
    # server had sent of it goes back to the connection's window. Otherwise the document that
    # follows on the same connection would wait for a window that never reopens.
    big = (h2.root / "d" / "big.bin").read_bytes()
    before = log_length(h2)
    urls = [h2.url("good", f"/missing/{name}") for name in ("a", "b", "c")]
    r = zubo.run("-t", "1", "-T", "5", ca_option(certs), *urls, h2.url("good", "/d/big.bin"),
                 timeout=60)
    assert r.stderr.count("404 Not Found") == 3, r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == big
    served = served_since(h2, before)
    assert len(served) == 4 and len({s.connection for s in served}) == 1


def test_http2_inside_a_proxy_tunnel(zubo, certs, h2, tmp_path):
    # Through a CONNECT tunnel the handshake with the origin chooses HTTP/2 all the same, and
    # the tunnel carries both documents as streams of one connection.
    from http_servers import Tinyproxy
    proxy = Tinyproxy(tmp_path / "proxy")
    before = log_length(h2)
    try:
        r = zubo.run(*FAST, "-d", ca_option(certs), h2.url("good", "/d/f1.bin"),
                     h2.url("good", "/d/page.html"),
                     env={"https_proxy": f"http://127.0.0.1:{proxy.port}/"})
    finally:
        proxy.stop()
    assert r.status == 0, r.stderr
    assert r.stderr.count("CONNECT 127.0.0.1") == 1
    assert f"Connection to 127.0.0.1:{h2.ports['good']} speaks HTTP/2.\n" in r.stderr
    assert f"Reusing connection to 127.0.0.1:{proxy.port}.\n" in r.stderr
    assert (zubo.workdir / "f1.bin").read_bytes() == (h2.root / "d" / "f1.bin").read_bytes()
    served = served_since(h2, before)
    assert [s.protocol for s in served] == ["HTTP/2.0"] * 2
    assert len({s.connection for s in served}) == 1
