"""HTTPS and IPv6 against real servers on loopback: nginx over TLS with certificates made by
the fixtures (good, expired, for another name, self-signed), plain nginx for redirections
between the schemes, and small hostile TLS peers (silence, a body cut short)."""
import socket
import ssl
import threading

import pytest

from http_servers import NginxServer
from tls_servers import TlsNginx, make_certificates

FAST = ["-t", "1", "-T", "10"]
BODY = b"secure bytes\n" * 1000


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return d, make_certificates(d)


@pytest.fixture(scope="module")
def tls(tmp_path_factory, certs):
    root = tmp_path_factory.mktemp("root")
    (root / "f.txt").write_bytes(BODY)
    (root / "back").write_bytes(b"came back\n")
    server = TlsNginx(tmp_path_factory.mktemp("nginx"), root, certs[1], True,
                      extra="location ~ ^/r2/(\\d+)$ { return 302 http://127.0.0.1:$1/back; }\n"
                      "location ~ ^/r3/(\\d+)$ { return 302 http://127.0.0.1:$1/secret; }")
    yield server
    server.stop()


def ca_option(certs):
    return f"--ca-certificate={certs[0] / 'ca.pem'}"


@pytest.mark.parametrize("name,host", [
    ("good", "127.0.0.1"),
    ("good", "localhost"),
    pytest.param("good", "[::1]"),
])
def test_fetch_over_tls(zubo, certs, tls, name, host):
    r = zubo.run(*FAST, ca_option(certs), tls.url(name, "/f.txt", host))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "f.txt").read_bytes() == BODY
    assert f"https://{host}:{tls.ports[name]}/f.txt" in r.stderr
    assert "WARNING" not in r.stderr


@pytest.mark.parametrize("name,trust,reason", [
    ("good", False, "unable to get local issuer certificate"),
    ("expired", True, "certificate has expired"),
    ("other", True, "IP address mismatch"),
    ("self", True, "self-signed certificate"),
])
def test_certificate_faults(zubo, certs, tls, name, trust, reason):
    args = [*FAST, tls.url(name, "/f.txt")]
    if trust:
        args.insert(0, ca_option(certs))
    r = zubo.run(*args, "-t", "3")
    assert r.status == 1
    assert f"TLS connection to 127.0.0.1:{tls.ports[name]} failed: {reason}.\n" in r.stderr
    assert r.stderr.count("Connecting to") == 1  # not a fault another try can mend
    assert not (zubo.workdir / "f.txt").exists()


def _hashed_dir(path, *pems):
    """A certificate directory as `openssl rehash` leaves it: each certificate also under its
    subject hash."""
    import shutil
    import subprocess
    path.mkdir(exist_ok=True)
    for pem in pems:
        shutil.copy(pem, path)
    subprocess.run(["/usr/bin/openssl", "rehash", str(path)], check=True, capture_output=True,
                   timeout=30)
    return path


@pytest.mark.parametrize("where,ok", [
    ("env-dir", True),           # SSL_CERT_DIR: the system store's directory, looked up by hash
    ("env-dir-other", False),    # ... that does not hold the test CA
    ("env-file", True),          # SSL_CERT_FILE: a bundle is read whole, beside the directory
    ("env-file-plain-dir", True),  # a directory without hashes: OpenSSL's own defaults
    ("option-dir", True),        # --ca-directory
])
def test_trust_store_locations(zubo, certs, tls, tmp_path, where, ok):
    d = certs[0]
    ca, other = d / "ca.pem", d / "self.pem"
    plain_dir = tmp_path / "plain"
    plain_dir.mkdir()
    env, args = {}, []
    if where == "env-dir":
        env["SSL_CERT_DIR"] = str(_hashed_dir(tmp_path / "h", ca))
    elif where == "env-dir-other":
        env["SSL_CERT_DIR"] = str(_hashed_dir(tmp_path / "h", other))
    elif where == "env-file":
        env = {"SSL_CERT_DIR": str(_hashed_dir(tmp_path / "h", other)), "SSL_CERT_FILE": str(ca)}
    elif where == "env-file-plain-dir":
        env = {"SSL_CERT_DIR": str(plain_dir), "SSL_CERT_FILE": str(ca)}
    else:
        args = [f"--ca-directory={_hashed_dir(tmp_path / 'h', ca)}"]
    r = zubo.run(*FAST, *args, "-O", "-", tls.url("good", "/f.txt"), env=env)
    if ok:
        assert r.status == 0 and r.stdout_bytes == BODY, r.stderr
    else:
        assert r.status == 1
        assert "failed: unable to get local issuer certificate.\n" in r.stderr, r.stderr


def test_wrong_host_name(zubo, certs, tls):
    r = zubo.run(*FAST, ca_option(certs), tls.url("other", "/f.txt", "localhost"))
    assert r.status == 1
    assert "failed: hostname mismatch.\n" in r.stderr.lower()
    assert not (zubo.workdir / "f.txt").exists()


def test_no_check_certificate_warns_on_every_connection(zubo, tls):
    r = zubo.run(*FAST, "--no-check-certificate", tls.url("self", "/f.txt"),
                 tls.url("expired", "/f.txt"))
    assert r.status == 0, r.stderr
    assert r.stderr.count("WARNING: not checking the certificate of 127.0.0.1:") == 2
    assert (zubo.workdir / "f.txt.1").read_bytes() == BODY


def test_startup_commands(zubo, certs, tls):
    (zubo.home / ".zuborc").write_text(f"cacertificate = {certs[0] / 'ca.pem'}\n")
    r = zubo.run(*FAST, tls.url("good", "/f.txt"))
    assert r.status == 0, r.stderr
    r = zubo.run(*FAST, "-e", "checkcertificate=off", "-O", "-", tls.url("self", "/f.txt"))
    assert r.status == 0 and r.stdout_bytes == BODY


def test_plain_http_answer_on_the_tls_port(zubo, tmp_path):
    root = tmp_path / "plain"
    root.mkdir()
    (root / "f.txt").write_text("plain")
    plain = NginxServer(tmp_path / "nginx", root)
    try:
        r = zubo.run(*FAST, f"https://127.0.0.1:{plain.port}/f.txt")
    finally:
        plain.stop()
    assert r.status == 1
    assert f"TLS connection to 127.0.0.1:{plain.port} failed: " in r.stderr
    assert not (zubo.workdir / "f.txt").exists()


def _listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(20)
    return s


def test_handshake_that_stalls_honours_timeout(zubo):
    s = _listener()
    held = []
    t = threading.Thread(target=lambda: held.append(s.accept()[0]), daemon=True)
    t.start()
    try:
        r = zubo.run("-t", "1", "-T", "2", f"https://127.0.0.1:{s.getsockname()[1]}/f",
                     timeout=30)
    finally:
        t.join(timeout=20)
        for c in held:
            c.close()
        s.close()
    assert r.status == 1
    assert "failed: Connection timed out.\n" in r.stderr


def test_body_cut_short_without_close_notify(zubo, certs):
    d, files = certs
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*map(str, files["good"]))
    s = _listener()

    def serve():
        for _ in range(2):
            try:
                raw, _ = s.accept()
            except OSError:
                return
            conn = ctx.wrap_socket(raw, server_side=True)
            conn.recv(4096)
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
            conn.shutdown(socket.SHUT_RDWR)  # the TCP stream ends, no close_notify
            conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        r = zubo.run("-t", "2", "-T", "10", ca_option(certs),
                     f"https://127.0.0.1:{s.getsockname()[1]}/cut", timeout=60)
    finally:
        s.close()
        t.join(timeout=20)
    assert r.status == 1
    assert "saved" not in r.stderr
    assert r.stderr.count("Connection closed at byte 10. Retrying.") == 1, r.stderr


def _old_tls_context(files, kind):
    """A server context that shares nothing with a client of TLS 1.2 or newer: only TLS 1.0,
    only TLS 1.1 (Debian's OpenSSL allows them at security level 0), or TLS 1.2 with only a
    cipher that encrypts nothing."""
    import warnings
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*map(str, files["good"]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if kind == "cipher":
            ctx.set_ciphers("NULL-SHA256:@SECLEVEL=0")
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            version = getattr(ssl.TLSVersion, kind)
            ctx.minimum_version = version
            ctx.maximum_version = version
    return ctx


@pytest.mark.parametrize("kind,reason", [
    ("TLSv1", "no TLS version in common (TLS 1.2 or newer is required)"),
    ("TLSv1_1", "no TLS version in common (TLS 1.2 or newer is required)"),
    ("cipher", "the server refused the handshake (no cipher or other parameter in common)"),
])
def test_no_shared_protocol(zubo, certs, kind, reason):
    ctx = _old_tls_context(certs[1], kind)
    s = _listener()
    outcome = []

    def serve():
        try:
            raw, _ = s.accept()
        except OSError:
            return
        with raw:
            try:
                ctx.wrap_socket(raw, server_side=True)
                outcome.append("handshake made")
            except (ssl.SSLError, OSError) as e:
                outcome.append(str(e))

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    port = s.getsockname()[1]
    try:
        r = zubo.run("-t", "3", "-T", "10", ca_option(certs), f"https://127.0.0.1:{port}/f.txt",
                     timeout=60)
    finally:
        t.join(timeout=20)
        s.close()
    assert r.status == 1
    assert f"TLS connection to 127.0.0.1:{port} failed: {reason}.\n" in r.stderr, r.stderr
    assert r.stderr.count("Connecting to") == 1  # no other try can agree either
    assert outcome and outcome[0] != "handshake made", outcome
    assert not (zubo.workdir / "f.txt").exists()


def test_resume_over_tls(zubo, certs, tls):
    (zubo.workdir / "f.txt").write_bytes(BODY[:5000])
    r = zubo.run(*FAST, "-c", ca_option(certs), tls.url("good", "/f.txt"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "f.txt").read_bytes() == BODY
    assert "206" in r.stderr or "Partial" in r.stderr


def test_redirections_between_the_schemes(zubo, certs, tls, tmp_path):
    root = tmp_path / "plain"
    root.mkdir()
    (root / "back").write_bytes(b"plain again\n")
    plain = NginxServer(tmp_path / "nginx", root, extra=(
        "location = /start { return 302 "
        f"https://127.0.0.1:{tls.ports['good']}/r2/$server_port; }}"))
    try:
        r = zubo.run(*FAST, ca_option(certs), f"http://127.0.0.1:{plain.port}/start")
    finally:
        plain.stop()
    assert r.status == 0, r.stderr
    # Saved under the name of the URL the user gave, whatever the redirections said.
    assert (zubo.workdir / "start").read_bytes() == b"plain again\n"
    assert f"Location: https://127.0.0.1:{tls.ports['good']}/r2/{plain.port} [following]" in r.stderr
    assert f"Location: http://127.0.0.1:{plain.port}/back [following]" in r.stderr


def test_ipv6_literal_host_header_and_directory(zubo, certs, tls):
    r = zubo.run(*FAST, "-x", ca_option(certs), tls.url("good", "/f.txt", "[::1]"))
    assert r.status == 0, r.stderr
    assert f"[::1]:{tls.ports['good']} GET /f.txt" in tls.access_log()
    # The host directory is the host as the URL writes it, as for FTP.
    saved = [p.relative_to(zubo.workdir).as_posix() for p in zubo.workdir.rglob("f.txt")]
    assert saved == ["[::1]/f.txt"]
    assert (zubo.workdir / "[::1]" / "f.txt").read_bytes() == BODY


@pytest.mark.parametrize("option,host,ok", [
    ("-4", "127.0.0.1", True),
    pytest.param("-6", "127.0.0.1", False),
    pytest.param("-6", "[::1]", True),
    pytest.param("-4", "[::1]", False),
])
def test_address_family_options(zubo, certs, tls, option, host, ok):
    r = zubo.run(*FAST, option, ca_option(certs), "-O", "-", tls.url("good", "/f.txt", host))
    assert (r.status == 0) == ok, r.stderr
    if not ok:
        assert "Host not found." in r.stderr


@pytest.mark.parametrize("how", ["environment", "command"])
def test_through_a_connect_proxy(zubo, certs, tls, tmp_path, how):
    from http_servers import Tinyproxy
    proxy = Tinyproxy(tmp_path / "proxy", user="pu", password="pp")
    try:
        env, args = {}, []
        url = f"http://pu:pp@127.0.0.1:{proxy.port}/"
        if how == "environment":
            env["https_proxy"] = url
        else:
            args = ["-e", f"httpsproxy={url}"]
        r = zubo.run(*FAST, "-d", *args, ca_option(certs), tls.url("good", "/f.txt"), env=env)
        # no_proxy applies: the same URL is then fetched directly.
        r2 = zubo.run(*FAST, "-d", *args, ca_option(certs), "-O", "-",
                      tls.url("good", "/f.txt"), env={**env, "no_proxy": "127.0.0.1"})
    finally:
        proxy.stop()
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "f.txt").read_bytes() == BODY
    target = f"127.0.0.1:{tls.ports['good']}"
    assert (f"---request begin---\nCONNECT {target} HTTP/1.0\r\nHost: {target}\r\n"
            "Proxy-Authorization: Basic xxxxxxxx\r\n\r\n---request end---\n") in r.stderr
    assert "GET /f.txt HTTP/1.1\r\n" in r.stderr  # the origin's request, inside the tunnel
    assert r2.status == 0 and r2.stdout_bytes == BODY
    assert "CONNECT" not in r2.stderr


def test_proxy_refusing_the_tunnel(zubo, certs, tls, tmp_path):
    from http_servers import Tinyproxy
    proxy = Tinyproxy(tmp_path / "proxy", user="pu", password="pp")
    try:
        r = zubo.run(*FAST, ca_option(certs), tls.url("good", "/f.txt"),
                     env={"https_proxy": f"http://127.0.0.1:{proxy.port}/"})
    finally:
        proxy.stop()
    assert r.status == 1
    assert f"Proxy refused the tunnel to 127.0.0.1:{tls.ports['good']}: HTTP/1.0 407 " in r.stderr
    assert not (zubo.workdir / "f.txt").exists()


def test_credentials_stay_off_plain_http_after_a_redirection(zubo, certs, tls):
    from url_servers import ScriptedHttpServer
    plain = ScriptedHttpServer()
    try:
        plain.route("/secret", 401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no\n")
        plain.route("/open", 401, {"WWW-Authenticate": 'Basic realm="r"'}, b"no\n")
        # The TLS server sends the client on to the plain one, which asks for credentials.
        r = zubo.run(*FAST, ca_option(certs), "--http-user=u", "--http-passwd=TopSecret",
                     tls.url("good", f"/r3/{plain.port}"))
        direct = zubo.run(*FAST, "--http-user=u", "--http-passwd=TopSecret", plain.url("/open"))
    finally:
        plain.close()
    assert r.status == 1
    assert plain.requests[0] == "/secret"
    assert plain.authorizations[0] is None
    assert "Authorization failed." in r.stderr or "401" in r.stderr
    # The same settings on a plain-HTTP start are used as before.
    assert plain.authorizations[-1] is not None
    assert direct.status == 1


def test_recursive_mirror_across_schemes_converted(zubo, certs, tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    plain = NginxServer(tmp_path / "plain", root)
    secure = TlsNginx(tmp_path / "tls", root, {"good": certs[1]["good"]}, False)
    s_port, p_port = secure.ports["good"], plain.port
    (root / "index.html").write_text(
        f'<html><a href="https://127.0.0.1:{s_port}/sec/page.html">s</a></html>')
    (root / "sec").mkdir()
    (root / "sec" / "page.html").write_text(
        f'<html><a href="http://127.0.0.1:{p_port}/plain.html">p</a>'
        '<img src="pic.txt"></html>')
    (root / "sec" / "pic.txt").write_text("picture")
    (root / "plain.html").write_text("<html>back on plain HTTP</html>")
    (root / "robots.txt").write_text("")
    try:
        r = zubo.run(*FAST, "-r", "-l", "3", "-k", ca_option(certs),
                     f"http://127.0.0.1:{p_port}/index.html", timeout=60)
    finally:
        plain.stop()
        secure.stop()
    assert r.status == 0, r.stderr
    out = zubo.workdir / "127.0.0.1"
    assert (out / "sec" / "pic.txt").read_text() == "picture"
    assert (out / "plain.html").read_text() == "<html>back on plain HTTP</html>"
    assert 'href="sec/page.html"' in (out / "index.html").read_text()
    assert 'href="../plain.html"' in (out / "sec" / "page.html").read_text()


def _paths(log_text):
    """The request paths of an nginx access log (default or "host request" format)."""
    return [line.split('"')[1].split()[1] if '"' in line else line.split()[2]
            for line in log_text.splitlines() if line.strip()]


def test_robots_rules_per_scheme_host_and_port(zubo, certs, tmp_path):
    # Three sites on one host name: plain HTTP on two ports and HTTPS on a third, each with a
    # robots.txt that forbids one of its own pages; rules of one site never govern another.
    roots = {name: tmp_path / name for name in ("a", "b", "s")}
    for name, root in roots.items():
        root.mkdir()
        (root / "robots.txt").write_text(f"User-agent: *\nDisallow: /{name}-no\n")
        for page in ("ok", "no"):
            (root / f"{name}-{page}.html").write_text(f"{name} {page}")
    a = NginxServer(tmp_path / "nginx-a", roots["a"])
    b = NginxServer(tmp_path / "nginx-b", roots["b"])
    s = TlsNginx(tmp_path / "nginx-s", roots["s"], {"good": certs[1]["good"]}, False)
    host = "127.0.0.1"
    links = ["a-no.html", f"http://{host}:{b.port}/b-no.html", f"http://{host}:{b.port}/b-ok.html",
             f"https://{host}:{s.ports['good']}/s-no.html",
             f"https://{host}:{s.ports['good']}/s-ok.html", "a-ok.html"]
    (roots["a"] / "index.html").write_text(
        "<html>" + "".join(f'<a href="{link}">x</a>' for link in links) + "</html>")
    try:
        r = zubo.run(*FAST, "-r", "-l", "1", ca_option(certs), a.url("/index.html"), timeout=60)
        logs = {"a": a.access_log(4), "b": b.access_log(2), "s": s.access_log()}
        saved = {p.name for p in (zubo.workdir / host).iterdir()}
    finally:
        a.stop()
        b.stop()
        s.stop()
    assert r.status == 0, r.stderr
    requested = {name: _paths(text) for name, text in logs.items()}
    # One site at a time: going back to the first site loads its rules again.
    assert requested["a"] == ["/index.html", "/robots.txt", "/robots.txt", "/a-ok.html"]
    assert requested["b"] == ["/robots.txt", "/b-ok.html"]
    assert requested["s"] == ["/robots.txt", "/s-ok.html"]
    assert r.stderr.count("Loading robots.txt; please ignore errors.") == 4
    # The sites share one local tree: each robots.txt keeps its own name, numbered in the order
    # the sites were met, rather than overwriting another site's.
    assert saved == {"index.html", "robots.txt", "robots.txt.1", "robots.txt.2", "a-ok.html",
                     "b-ok.html", "s-ok.html"}
    assert [(zubo.workdir / host / name).read_text().splitlines()[1]
            for name in ("robots.txt", "robots.txt.1", "robots.txt.2")] == \
        ["Disallow: /a-no", "Disallow: /b-no", "Disallow: /s-no"]


def _served(server, count):
    """The access log lines of the first `count` requests."""
    return server.access_log(count).splitlines()[:count]


def test_tls_mirror_on_one_connection(zubo, certs, tmp_path):
    # Persistent connections are on for https:// by default: robots.txt (missing), a
    # redirection, the pages and an image share one TLS connection. --no-keep-alive makes one
    # per request, and the two mirrors are the same.
    root = tmp_path / "site"
    (root / "d").mkdir(parents=True)
    (root / "index.html").write_text('<a href="one.html">1</a> <a href="d">d</a> '
                                     '<a href="gone.html">gone</a>')
    (root / "one.html").write_text('<img src="d/pic.bin"> <a href="index.html">back</a>')
    (root / "d" / "index.html").write_text('<a href="../one.html">1</a>')
    (root / "d" / "pic.bin").write_bytes(bytes(range(256)) * 400)
    secure = TlsNginx(tmp_path / "tls", root, {"good": certs[1]["good"]}, False)
    try:
        r = zubo.run(*FAST, "-r", "-l", "0", "-P", "kept", ca_option(certs),
                     secure.url("good", "/"))
        kept = _served(secure, 8)
        off = zubo.run(*FAST, "-r", "-l", "0", "-P", "off", "--no-keep-alive",
                       ca_option(certs), secure.url("good", "/"))
        fresh = _served(secure, 16)[8:]
    finally:
        secure.stop()
    assert r.status == 0 and off.status == 0, r.stderr + off.stderr
    paths = [line.split(" ")[2] for line in kept]
    assert sorted(paths) == ["/", "/d", "/d/", "/d/pic.bin", "/gone.html", "/index.html",
                             "/one.html", "/robots.txt"], kept
    assert len({line.rsplit(" ", 1)[1] for line in kept}) == 1, kept
    assert r.stderr.count("Connecting to") == 1 and r.stderr.count("Reusing connection") == 7
    assert len({line.rsplit(" ", 1)[1] for line in fresh}) == 8, fresh
    assert "Reusing" not in off.stderr
    a, b = zubo.workdir / "kept", zubo.workdir / "off"
    names = sorted(str(p.relative_to(a)) for p in a.rglob("*") if p.is_file())
    assert names == sorted(str(p.relative_to(b)) for p in b.rglob("*") if p.is_file())
    for name in names:
        assert (a / name).read_bytes() == (b / name).read_bytes(), name


def test_tls_connection_closed_while_idle(zubo, certs, tmp_path):
    # The server drops the idle connection (keepalive_timeout 1s; zubo waits 2 s between
    # retrievals): the closed session is noticed, and the next document comes on a new
    # connection without a failed try.
    root = tmp_path / "site"
    root.mkdir()
    (root / "a.txt").write_text("first\n")
    (root / "b.txt").write_text("second\n")
    secure = TlsNginx(tmp_path / "tls", root, {"good": certs[1]["good"]}, False,
                      extra="keepalive_timeout 1s;")
    try:
        r = zubo.run("-t", "1", "-T", "10", "-w", "2", "-d", ca_option(certs),
                     secure.url("good", "/a.txt"), secure.url("good", "/b.txt"))
    finally:
        secure.stop()
    assert r.status == 0, r.stderr
    assert "over TLS: the server has closed it.\n" in r.stderr
    assert r.stderr.count("Connecting to") == 2 and "Retrying" not in r.stderr
    assert (zubo.workdir / "a.txt").read_text() == "first\n"
    assert (zubo.workdir / "b.txt").read_text() == "second\n"


def test_connect_tunnel_is_kept_for_the_next_document(zubo, certs, tls, tmp_path):
    from http_servers import Tinyproxy
    proxy = Tinyproxy(tmp_path / "proxy")
    try:
        r = zubo.run(*FAST, "-d", ca_option(certs), tls.url("good", "/f.txt"),
                     tls.url("good", "/back"),
                     env={"https_proxy": f"http://127.0.0.1:{proxy.port}/"})
    finally:
        proxy.stop()
    assert r.status == 0, r.stderr
    assert r.stderr.count("\r\n---request end---") == 3  # one CONNECT, two GETs through it
    assert r.stderr.count("CONNECT 127.0.0.1") == 1
    assert f"Reusing connection to 127.0.0.1:{proxy.port}.\n" in r.stderr
    assert (zubo.workdir / "f.txt").read_bytes() == BODY
    assert (zubo.workdir / "back").read_bytes() == b"came back\n"
