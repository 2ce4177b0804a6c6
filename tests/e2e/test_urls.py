"""End-to-end tests of URL handling in the dispatcher: the messages for URLs that do not parse,
unusable proxy settings, and how redirections are followed and bounded."""
import pytest

from url_servers import ScriptedHttpServer

FAST = ["-t", "1", "-T", "10"]


@pytest.fixture
def server():
    s = ScriptedHttpServer()
    yield s
    s.close()


@pytest.mark.parametrize("url,reason", [
    ("shttp://h/x", "Unknown/unsupported protocol"),
    ("mailto:a@b", "Unknown/unsupported protocol"),
    ("http:/h", "Unknown/unsupported protocol"),
    ("http://h:8x/", "Invalid port specification"),
    ("http://h:0/", "Invalid port specification"),
    ("http://h:65536/", "Invalid port specification"),
    ("ftp://h:/x", "Invalid port specification"),
    ("http://:80/", "Invalid host name"),
    # Brackets hold an IPv6 address, without a zone, and are closed.
    ("http://[::1/x", "Invalid host name"),
    ("http://[127.0.0.1]/", "Invalid host name"),
    ("http://[fe80::1%25lo]/", "Invalid host name"),
    ("http://a%2Fb/x", "Invalid host name"),
    ("http://h%0D%0AX-Injected%3A%201/", "Invalid host name"),
])
def test_unparsable_url_is_reported_and_fails(zubo, url, reason):
    r = zubo.run(*FAST, url, timeout=30)
    assert r.status == 1
    assert r.stderr == f"{url}: {reason}.\n"
    assert list(zubo.workdir.iterdir()) == [zubo.home]


def test_password_of_an_unparsable_url_is_masked(zubo):
    r = zubo.run(*FAST, "http://user:hunter2@h:8x/", timeout=30)
    assert r.status == 1
    assert r.stderr == "http://user:xxxxxxx@h:8x/: Invalid port specification.\n"


@pytest.mark.parametrize("args,env,message", [
    ([], {"http_proxy": "ftp://p/"}, "Proxy ftp://p/: Must be HTTP.\n"),
    (["-e", "http_proxy=gopher://p/"], {}, "Proxy gopher://p/: Must be HTTP.\n"),
    (["-e", "http_proxy=http://:3128/"], {}, "Proxy http://:3128/: Invalid host name.\n"),
    (["-e", "http_proxy=p:31x"], {}, "Proxy p:31x: Invalid port specification.\n"),
    ([], {"http_proxy": "http://u:pw@p:0/"}, "Proxy http://u:xx@p:0/: Invalid port specification.\n"),
])
def test_unusable_proxy_fails(zubo, server, args, env, message):
    server.route("/f", body=b"data")
    r = zubo.run(*FAST, *args, server.url("/f"), env=env, timeout=30)
    assert r.status == 1
    assert r.stderr.endswith(message)
    assert server.requests == []


@pytest.mark.parametrize("args,env", [
    ([], {"http_proxy": "ftp://broken/", "no_proxy": "0.0.1"}),
    (["-e", "no_proxy=other.example,127.0.0.1"], {"http_proxy": "ftp://broken/"}),
    (["-Y", "off"], {"http_proxy": "ftp://broken/"}),
])
def test_unused_proxy_does_not_matter(zubo, server, args, env):
    server.route("/f", body=b"data")
    r = zubo.run(*FAST, *args, server.url("/f"), env=env, timeout=30)
    assert r.status == 0, r.stderr
    assert "Proxy" not in r.stderr
    assert (zubo.workdir / "f").read_bytes() == b"data"


def test_cycle_of_redirections_ends(zubo, server):
    server.redirect("/a", server.url("/b"))
    server.redirect("/b", server.url("/a"))
    r = zubo.run(*FAST, server.url("/a"), timeout=60)
    assert r.status == 1
    # Twenty redirections are followed; the one asked for by the 21st answer is refused.
    assert server.requests == ["/a", "/b"] * 10 + ["/a"]
    assert r.stderr.endswith(f"{server.url('/a')}: Too many redirections; giving up.\n")


@pytest.mark.parametrize("hops,retrieved", [(20, True), (21, False)])
def test_long_chain_of_redirections(zubo, server, hops, retrieved):
    for i in range(hops):
        server.redirect(f"/r{i}", server.url(f"/r{i + 1}"), status=301 if i % 2 else 302)
    server.route(f"/r{hops}", body=b"end")
    r = zubo.run(*FAST, server.url("/r0"), timeout=60)
    if retrieved:
        assert r.status == 0, r.stderr
        assert (zubo.workdir / "r0").read_bytes() == b"end"  # the name asked for
        assert len(server.requests) == hops + 1
    else:
        assert r.status == 1
        assert len(server.requests) == 21
        assert r.stderr.endswith(f"{server.url('/r20')}: Too many redirections; giving up.\n")
        assert not (zubo.workdir / f"r{hops}").exists()
        assert not (zubo.workdir / "r0").exists()


def test_redirection_to_itself(zubo, server):
    # The same resource written differently is still the same URL.
    server.redirect("/self", f"http://127.0.0.1:{server.port}/x/../self")
    r = zubo.run(*FAST, server.url("/self"), timeout=30)
    assert r.status == 1
    assert server.requests == ["/self"]
    assert r.stderr.endswith(
        f"http://127.0.0.1:{server.port}/x/../self: Redirection to itself.\n")


@pytest.mark.parametrize("location,reason", [
    # Accepted on the command line, but a location must name its protocol.
    ("127.0.0.1:{port}/f", "Unknown/unsupported protocol"),
    ("shttp://127.0.0.1:{port}/f", "Unknown/unsupported protocol"),
    ("http://127.0.0.1:{port}x/f", "Invalid port specification"),
])
def test_unparsable_location(zubo, server, location, reason):
    location = location.format(port=server.port)
    server.redirect("/go", location)
    server.route("/f", body=b"data")
    r = zubo.run(*FAST, server.url("/go"), timeout=30)
    assert r.status == 1
    assert server.requests == ["/go"]
    assert r.stderr.endswith(f"{location}: {reason}.\n")


def test_scheme_less_url_on_the_command_line(zubo, server):
    server.route("/f", body=b"data")
    r = zubo.run(*FAST, f"127.0.0.1:{server.port}/f", timeout=30)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "f").read_bytes() == b"data"


def test_redirected_file_keeps_the_name_asked_for(zubo, server):
    server.redirect("/old/name", server.url("/new/place.html"))
    server.route("/new/place.html", headers={"Content-Type": "text/html"}, body=b"<p>hi</p>")
    r = zubo.run(*FAST, server.url("/old/name"), timeout=30)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "name").read_bytes() == b"<p>hi</p>"
    assert not (zubo.workdir / "place.html").exists()


def test_encoded_paths_stay_in_the_download_tree(zubo, server):
    escapes = ["/%2E%2E/%2E%2E/up", "/..%2F..%2Fup", "/a/%2e%2e/%2e%2e/%2e%2e/up"]
    server.route("/up", body=b"x")
    work = zubo.workdir / "deep" / "er"
    work.mkdir(parents=True)
    for path in escapes:
        r = zubo.run(*FAST, "-x", server.url(path), cwd=work, timeout=30)
        assert r.status == 0, r.stderr
    assert (work / "127.0.0.1" / "up").read_bytes() == b"x"
    assert not (zubo.workdir / "deep" / "up").exists()
    assert not (zubo.workdir / "up").exists()
    assert sorted(p.name for p in work.iterdir()) == ["127.0.0.1"]


def test_input_file_of_urls(zubo, server):
    server.route("/1", body=b"one")
    server.route("/2", body=b"two")
    listing = zubo.workdir / "list.txt"
    listing.write_text(f"first {server.url('/1')}, then\n\"{server.url('/2')}\" and shttp://h/3\n")
    r = zubo.run(*FAST, "-i", listing, timeout=30)
    assert (zubo.workdir / "1").read_bytes() == b"one"
    assert (zubo.workdir / "2").read_bytes() == b"two"
    assert "shttp://h/3: Unknown/unsupported protocol.\n" in r.stderr
    assert r.status == 1
    assert server.requests == ["/1", "/2"]


def test_ftp_url_through_an_http_proxy(zubo, server):
    # The proxy is asked for the whole FTP URL over HTTP; the file is named after that URL.
    target = "ftp://files.invalid/pub/data.txt"
    server.route("ftp://files.invalid:21/pub/data.txt", body=b"via proxy")
    r = zubo.run(*FAST, target, env={"ftp_proxy": server.url("/")}, timeout=30)
    assert r.status == 0, r.stderr
    assert server.requests == ["ftp://files.invalid:21/pub/data.txt"]
    assert (zubo.workdir / "data.txt").read_bytes() == b"via proxy"


def test_quota_stops_an_input_file(zubo, server):
    for name in ("1", "2", "3"):
        server.route(f"/{name}", body=b"0123456789")
    listing = zubo.workdir / "list.txt"
    listing.write_text("\n".join(server.url(f"/{n}") for n in ("1", "2", "3")) + "\n")
    r = zubo.run(*FAST, "-Q", "5", "-i", listing, timeout=30)
    assert server.requests == ["/1"]
    assert (zubo.workdir / "1").exists()
    assert not (zubo.workdir / "2").exists()
    assert r.status == 1


def test_redirection_to_an_ftp_html_page_is_scanned_for_links(zubo, server, tmp_path):
    # The FTP server gives no content type, so the ".HTM" name alone makes the page HTML after
    # a redirection; its links are then followed by the recursion.
    from ftp_servers import PyFtpd

    root = tmp_path / "ftproot"
    root.mkdir()
    (root / "page.HTM").write_text(f'<a href="{server.url("/linked.txt")}">x</a>\n')
    server.route("/linked.txt", body=b"found")
    with PyFtpd(root, tmp_path / "ftpd") as ftpd:
        server.redirect("/go", ftpd.url("/page.HTM"))
        r = zubo.run(*FAST, "-r", "-l", "2", "-nd", server.url("/go"), timeout=60)
    assert "/linked.txt" in server.requests, r.stderr
    assert (zubo.workdir / "page.HTM").exists()
    assert (zubo.workdir / "linked.txt").read_bytes() == b"found"


def test_html_input_on_standard_input(zubo, server):
    # The whole page is read from the pipe, so the link after a large stretch of text counts too.
    server.route("/dir/a.html", body=b"a")
    server.route("/c.html", body=b"c")
    page = b'<a href="a.html">a</a>' + b"<p>filler</p>" * 20000 + b'<a href="/c.html">c</a>'
    r = zubo.run(*FAST, "-i", "-", "-F", f"--base={server.url('/dir/')}", input=page, timeout=60)
    assert r.status == 0, r.stderr
    assert server.requests == ["/dir/a.html", "/c.html"]
    assert (zubo.workdir / "a.html").read_bytes() == b"a"
    assert (zubo.workdir / "c.html").read_bytes() == b"c"


@pytest.mark.parametrize("args,stderr", [
    ([], "Error (-): Link a.html without a base provided.\n"
         "Error (-): Link /c.html without a base provided.\n"),
    (["-q"], ""),
])
def test_html_input_without_a_base(zubo, server, args, stderr):
    page = f'<a href="a.html">a</a><a href="/c.html">c</a><a href="{server.url("/abs")}">x</a>'
    server.route("/abs", body=b"abs")
    r = zubo.run(*FAST, *args, "-nv", "-i", "-", "-F", input=page.encode(), timeout=30)
    assert server.requests == ["/abs"]
    assert (zubo.workdir / "abs").read_bytes() == b"abs"
    assert r.stderr.startswith(stderr), r.stderr
    if args:
        assert r.stderr == ""


def test_redirection_to_an_ftp_directory_is_not_mirrored(zubo, server, tmp_path):
    # After a redirection the FTP retrieval runs without recursion: the directory is written as
    # an index page instead of being descended into, and FTP links of that page are not followed.
    from ftp_servers import PyFtpd

    root = tmp_path / "ftproot"
    (root / "dir").mkdir(parents=True)
    (root / "dir" / "inside.txt").write_text("inside\n")
    with PyFtpd(root, tmp_path / "ftpd") as ftpd:
        server.redirect("/go", ftpd.url("/dir/"))
        r = zubo.run(*FAST, "-r", "-l", "3", "-nd", server.url("/go"), timeout=60)
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "index.html").exists(), r.stderr
    assert "inside.txt" in (zubo.workdir / "index.html").read_text()
    assert not (zubo.workdir / "inside.txt").exists()
