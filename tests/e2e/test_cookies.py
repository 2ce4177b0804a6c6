"""Cookies end to end: a site behind a login cookie mirrored recursively, and cookie files
exchanged with curl (the reference client) in both directions."""
import shutil
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

SESSION = "OPEN-SESAME-7f3a"  # the login's cookie value; it must never reach the log

PAGES = {
    "/members/index.html": '<html><a href="a.html">a</a> <a href="sub/b.html">b</a></html>',
    "/members/a.html": "<html>page a</html>",
    "/members/sub/b.html": "<html>page b</html>",
}


class CookieSite:
    """A loopback site whose /login sets a session cookie (HttpOnly, path /members) and a
    preference cookie (an hour long) and redirects to /members/; the pages below /members/
    answer 403 without the session cookie. /echo answers with the Cookie header it got."""

    def __init__(self):
        self.cookie_headers = []  # (path, Cookie header or None) of every request

        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                cookie = self.headers.get("Cookie")
                site.cookie_headers.append((self.path, cookie))
                if self.path == "/login":
                    self.send_response(302)
                    self.send_header("Set-Cookie", f"session={SESSION}; Path=/members; HttpOnly")
                    self.send_header("Set-Cookie", "pref=blue; Max-Age=3600; Path=/")
                    self.send_header("Location", "/members/index.html")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/echo" or self.path == "/members/echo":
                    self._answer(200, f"cookie: {cookie}\n", "text/plain")
                    return
                if self.path in PAGES:
                    if f"session={SESSION}" not in (cookie or ""):
                        self._answer(403, "log in first\n", "text/plain")
                    else:
                        self._answer(200, PAGES[self.path], "text/html")
                    return
                self._answer(404, "no\n", "text/plain")

            def _answer(self, code, body, ctype):
                data = body.encode()
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 1
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2},
                                       daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def site():
    s = CookieSite()
    yield s
    s.stop()


def saved_pages(zubo):
    return sorted(p.name for p in zubo.workdir.rglob("*.html"))


def curl():
    path = shutil.which("curl")
    if not path:
        pytest.skip("curl is not installed (scripts/setup installs it)")
    return path


@pytest.mark.parametrize("cookies", [True, False], ids=["cookies", "no-cookies"])
def test_recursive_walk_behind_a_login(zubo, site, cookies):
    args = ["-r", "-l", "3", "-t", "1", site.url("/login")]
    if not cookies:
        args.insert(0, "--no-cookies")
    result = zubo.run(*args)
    assert SESSION not in result.stderr
    if cookies:
        assert result.status == 0, result.stderr
        assert saved_pages(zubo) == ["a.html", "b.html", "index.html"], result.stderr
        sent = dict(site.cookie_headers)
        assert sent["/members/sub/b.html"] == f"session={SESSION}; pref=blue"
        assert sent["/robots.txt"] == "pref=blue"  # the session cookie stays below /members
    else:
        assert saved_pages(zubo) == [], result.stderr
        assert "ERROR 403" in result.stderr
        assert all(cookie is None for _, cookie in site.cookie_headers)


def test_saved_file_is_private_and_curl_reads_it(zubo, site):
    result = zubo.run("--save-cookies", "jar.txt", "--keep-session-cookies", "-t", "1",
                      site.url("/login"), umask=0)
    assert result.status == 0, result.stderr
    jar = zubo.workdir / "jar.txt"
    assert stat.S_IMODE(jar.stat().st_mode) == 0o600
    text = jar.read_text()
    assert text.startswith("# Netscape HTTP Cookie File\n")
    assert f"#HttpOnly_127.0.0.1\tFALSE\t/members\tFALSE\t0\tsession\t{SESSION}\n" in text
    out = subprocess.run([curl(), "-s", "-b", str(jar), site.url("/members/echo")],
                         capture_output=True, timeout=30, text=True)
    assert out.stdout == f"cookie: session={SESSION}; pref=blue\n", out.stderr

    # Without --keep-session-cookies the session cookie stays out of the file.
    result = zubo.run("--save-cookies", "jar2.txt", "-t", "1", site.url("/login"))
    text = (zubo.workdir / "jar2.txt").read_text()
    assert "session" not in text and "\tpref\tblue\n" in text


def test_file_written_by_curl_opens_the_site(zubo, site):
    jar = zubo.workdir / "curl-jar.txt"
    subprocess.run([curl(), "-s", "-o", "/dev/null", "-c", str(jar), site.url("/login")],
                   check=True, timeout=30)
    assert "#HttpOnly_" in jar.read_text()  # curl's mark of an HttpOnly cookie
    result = zubo.run("--load-cookies", str(jar), "-r", "-t", "1",
                      site.url("/members/index.html"))
    assert result.status == 0, result.stderr
    assert saved_pages(zubo) == ["a.html", "b.html", "index.html"], result.stderr
    assert "not a cookie line" not in result.stderr
    assert SESSION not in result.stderr
