"""The HTTP client against servers no one here wrote: nginx serving real files (its own
Last-Modified, Content-Length and Range answers) and tinyproxy in front of it. Every test also
checks that the password it used reached no log: zubo's output, its log file, nginx's access
log (Referer included) and the proxy's log."""
import os
import random
import re

import pytest

from http_servers import NginxServer, PythonHttpServer, Tinyproxy
from servers.http_script import Reply, ScriptServer

SECRET = "Zs3cr3tPw"


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    rnd = random.Random(7)
    big = bytes(rnd.getrandbits(8) for _ in range(300_000))
    (root / "big.bin").write_bytes(big)
    (root / "index.html").write_text('<html><a href="sub/page.html">p</a></html>')
    (root / "sub").mkdir()
    (root / "sub" / "page.html").write_text("<html>leaf</html>")
    (root / "robots.txt").write_text("")
    server = NginxServer(tmp_path / "nginx", root)
    logs = []
    yield server, root, big, logs
    server.stop()
    texts = [server.access_log(), (server.dir / "error.log").read_text()] + logs
    for path in (tmp_path / "work").rglob("*.log") if (tmp_path / "work").exists() else []:
        texts.append(path.read_text(errors="replace"))
    for t in texts:
        assert SECRET not in t, "a password reached a log"


def run(zubo, logs, *args, **kw):
    r = zubo.run(*args, **kw)
    logs.extend([r.stdout, r.stderr])
    return r


def test_download_is_byte_exact_with_dots(zubo, site):
    server, root, big, logs = site
    r = run(zubo, logs, server.url("/big.bin"))
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == big
    assert "Length: 300,000 [application/octet-stream]" in r.stderr
    # Five full rows of 50 KiB, then the last row ends at 100%.
    assert "\n    0K -> .......... .......... .......... .......... .......... [ 17%]" in r.stderr
    assert re.search(r"\n  250K -> [. ]+\[100%\]\n\n", r.stderr), r.stderr
    assert "`big.bin' saved [300000/300000]" in r.stderr


def test_timestamping_head_then_get_only_when_newer(zubo, site):
    server, root, big, logs = site
    remote = root / "big.bin"
    os.utime(remote, (1_000_000_001, 1_000_000_001))  # an odd second
    r = run(zubo, logs, "-N", server.url("/big.bin"))
    assert r.status == 0, r.stderr
    local = zubo.workdir / "big.bin"
    assert local.stat().st_mtime == 1_000_000_000  # the server's time, made even

    before = server.access_log(1).count("\n")
    r = run(zubo, logs, "-N", server.url("/big.bin"))
    assert r.status == 0
    assert "Local file `big.bin' is more recent, not retrieving." in r.stderr
    new = server.access_log(before + 1).splitlines()[before:]
    assert len(new) == 1 and '"HEAD /big.bin' in new[0], new

    os.utime(remote, (1_000_000_100, 1_000_000_100))
    r = run(zubo, logs, "-N", server.url("/big.bin"))
    assert "Remote file is newer, retrieving." in r.stderr
    assert local.stat().st_mtime == 1_000_000_100
    new = server.access_log(before + 3).splitlines()[before + 1:]
    assert ['HEAD' in l for l in new] == [True, False], new


def test_timestamping_same_time_other_size_fetches(zubo, site):
    server, root, big, logs = site
    os.utime(root / "big.bin", (1_000_000_000, 1_000_000_000))
    local = zubo.workdir / "big.bin"
    local.write_bytes(b"short")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    r = run(zubo, logs, "-N", server.url("/big.bin"))
    assert "The sizes do not match (local 5), retrieving." in r.stderr
    assert local.read_bytes() == big


def test_continue_completes_a_partial_file(zubo, site):
    server, root, big, logs = site
    local = zubo.workdir / "big.bin"
    local.write_bytes(big[:123_456])
    r = run(zubo, logs, "-c", server.url("/big.bin"))
    assert r.status == 0, r.stderr
    assert local.read_bytes() == big
    assert "Length: 300,000 (176,544 to go)" in r.stderr
    assert "[ skipping 100K ]" in r.stderr
    assert '"GET /big.bin HTTP/1.0" 206 ' in server.access_log(1)


def test_file_left_by_a_broken_transfer_is_resumable(zubo, site):
    server, root, big, logs = site
    # A server that stops after 100,000 bytes of the 300,000 it announced.
    broken = ScriptServer([Reply(b"HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n"
                                 + big[:100_000])])
    try:
        r = run(zubo, logs, "-t", "1", broken.url("/big.bin"))
    finally:
        broken.stop()
    assert r.status == 1
    assert "Connection closed at byte 100000. Giving up." in r.stderr
    local = zubo.workdir / "big.bin"
    assert local.read_bytes() == big[:100_000]
    r = run(zubo, logs, "-c", server.url("/big.bin"))
    assert r.status == 0, r.stderr
    assert local.read_bytes() == big


def test_not_found_and_html_flag(zubo, site):
    server, root, big, logs = site
    r = run(zubo, logs, server.url("/nothing.html"))
    assert r.status == 1
    assert "ERROR 404: Not Found." in r.stderr
    assert not (zubo.workdir / "nothing.html").exists()


def test_recursion_referer_carries_no_credentials(zubo, site):
    server, root, big, logs = site
    url = server.url("/index.html").replace("http://", f"http://anna:{SECRET}@")
    r = run(zubo, logs, "-r", "-l", "1", "-o", "run.log", url)
    assert r.status == 0, (zubo.workdir / "run.log").read_text()
    host = f"127.0.0.1:{server.port}"
    page = zubo.workdir / "127.0.0.1" / "sub" / "page.html"
    assert page.read_text() == "<html>leaf</html>"
    lines = [l for l in server.access_log().splitlines() if "/sub/page.html" in l]
    assert lines and f'"http://{host}/index.html"' in lines[0], lines
    logs.append((zubo.workdir / "run.log").read_text())


# Servers that answer a directory URL without its slash with a relative "Location: /docs/":
# Python's http.server always, nginx with absolute_redirect off.
RELATIVE_REDIRECTORS = {
    "http.server": lambda tmp, root: PythonHttpServer(root),
    "nginx": lambda tmp, root: NginxServer(tmp / "nginx", root,
                                           "absolute_redirect off; autoindex on;"),
}


@pytest.fixture(params=sorted(RELATIVE_REDIRECTORS))
def redirector(request, tmp_path):
    root = tmp_path / "root"
    (root / "docs").mkdir(parents=True)
    (root / "docs" / "a.txt").write_text("alpha\n")
    server = RELATIVE_REDIRECTORS[request.param](tmp_path, root)
    yield server
    server.stop()


def test_relative_redirection_to_a_directory(zubo, redirector):
    r = zubo.run(redirector.url("/docs"))
    assert r.status == 0, r.stderr
    assert "Location: /docs/ [following]\n" in r.stderr
    # The document is saved under the name of the URL the user gave, wherever it led.
    assert 'href="a.txt"' in (zubo.workdir / "docs").read_text()


def test_relative_redirection_in_recursion(zubo, redirector):
    r = zubo.run("-r", "-l", "1", "-nH", redirector.url("/docs"))
    assert r.status == 0, r.stderr
    assert "Location: /docs/ [following]\n" in r.stderr
    assert (zubo.workdir / "docs" / "a.txt").read_text() == "alpha\n"
    assert (zubo.workdir / "docs" / "index.html").exists()


@pytest.fixture
def proxy(tmp_path):
    started = []

    def start(**kw):
        p = Tinyproxy(tmp_path / f"proxy{len(started)}", **kw)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
        assert SECRET not in p.log_text()


def test_through_tinyproxy(zubo, site, proxy):
    server, root, big, logs = site
    p = proxy()
    r = run(zubo, logs, server.url("/big.bin"), env={"http_proxy": p.url()})
    assert r.status == 0, r.stderr
    assert "Proxy request sent, awaiting response... 200 OK" in r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == big
    # no_proxy naming the host: straight to nginx.
    r = run(zubo, logs, "-O", "direct.bin", server.url("/big.bin"),
            env={"http_proxy": p.url(), "no_proxy": "127.0.0.1"})
    assert "HTTP request sent" in r.stderr and "Proxy request" not in r.stderr


def test_tinyproxy_basic_authentication(zubo, site, proxy):
    server, root, big, logs = site
    p = proxy(user="pu", password=SECRET)
    env = {"http_proxy": p.url()}
    r = run(zubo, logs, "-t", "1", "--proxy-user=pu", "--proxy-passwd=wrong",
            server.url("/big.bin"), env=env)
    assert r.status == 1
    # tinyproxy answers an HTTP/1.0 client with 401 and a challenge: one more try, then no.
    assert "401 Unauthorized\nAuthorization failed." in r.stderr
    r = run(zubo, logs, "--proxy-user=pu", f"--proxy-passwd={SECRET}", "-d",
            server.url("/big.bin"), env=env)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == big
    # The password can also come with the proxy's own URL.
    url = p.url().replace("http://", f"http://pu:{SECRET}@")
    r = run(zubo, logs, "-O", "again.bin", server.url("/big.bin"), env={"http_proxy": url})
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "again.bin").read_bytes() == big
