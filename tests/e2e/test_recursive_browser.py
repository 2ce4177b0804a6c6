"""What -k is for: after `zubo -r -k`, a real browser (headless Chromium) opens the mirror from
disk and follows every link: each lands on a local file that exists, every image loads, and
no request reaches the server. Also for a site whose links cross between http:// and https://."""
import base64
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

import webdriver
from http_servers import NginxServer
from nginx_site import Nginx, write_site
from tls_servers import TlsNginx, make_certificates

GIF = base64.b64decode("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7")

SITE = {
    "index.html": """<html><body><h1>Home</h1>
<a href="http://127.0.0.1:{PORT}/docs/guide.html">guide (absolute)</a>
<a href="/docs/api/ref.html">reference (from the root)</a>
<a href="about.html">about (relative)</a>
<img src="http://127.0.0.1:{PORT}/img/logo.gif"> <img src="/img/deep/photo.gif">
</body></html>""",
    "about.html": '<a href="http://127.0.0.1:{PORT}/index.html#top">home</a>'
                  '<img src="img/logo.gif">',
    "docs/guide.html": '<a href="/index.html">home</a> <a href="api/ref.html">ref</a> '
                       '<a href="http://127.0.0.1:{PORT}/about.html">about</a>',
    "docs/api/ref.html": '<a href="http://127.0.0.1:{PORT}/docs/guide.html">guide</a> '
                         '<a href="../../about.html">about</a> <img src="/img/logo.gif">',
    "img/logo.gif": GIF,
    "img/deep/photo.gif": GIF,
}

COLLECT = """
return {
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  images: Array.from(document.images).map(i => [i.src, i.complete && i.naturalWidth > 0]),
};"""


def browse(index):
    """Opens `index` in the browser and follows every link breadth-first; each link and image
    must be a local file that exists (and an image must load). Returns the pages and images."""
    seen, images = set(), set()
    queue = [index.as_uri()]
    with webdriver.Browser() as browser:
        while queue and len(seen) < 50:
            page = queue.pop(0).split("#")[0]
            if page in seen:
                continue
            seen.add(page)
            browser.get(page)
            found = browser.execute(COLLECT)
            for link in found["links"]:
                assert link.startswith("file://"), f"{page} links to {link}"
                target = Path(unquote(urlparse(link).path))
                assert target.is_file(), f"{page} links to missing {target}"
                queue.append(link)
            for src, loaded in found["images"]:
                assert src.startswith("file://") and loaded, f"{page}: image {src}"
                images.add(src)
    return seen, images


def relative(pages, root):
    return {Path(unquote(urlparse(p).path)).relative_to(root).as_posix() for p in pages}


needs_browser = pytest.mark.skipif(not webdriver.available(),
                                   reason="chromium and chromium-driver missing")


@needs_browser
def test_browser_follows_every_converted_link_locally(zubo, tmp_path_factory):
    base = tmp_path_factory.mktemp("browser-site")
    with Nginx(base / "nginx", base / "site") as site:
        write_site(site.root, {k: v.replace("{PORT}", str(site.port)) if isinstance(v, str)
                               else v for k, v in SITE.items()})
        r = zubo.run("-r", "-k", "-l", "0", "-P", "mirror", site.url + "index.html")
        assert r.status == 0, r.stderr
        served = len(site.requests())
        mirror = (zubo.workdir / "mirror" / "127.0.0.1").resolve()

        seen, images = browse(mirror / "index.html")

        assert relative(seen, mirror) == \
            {"index.html", "about.html", "docs/guide.html", "docs/api/ref.html"}
        assert len(images) == 2
        assert len(site.requests()) == served  # browsing the mirror asked the server nothing


# One site served twice, over plain HTTP ({P}) and over TLS ({S}), with links that cross
# between the schemes every way a page writes them.
MIXED = {
    "index.html": '<a href="https://127.0.0.1:{S}/sec/page.html">secure page</a>'
                  '<img src="https://127.0.0.1:{S}/img/logo.gif">',
    "sec/page.html": '<a href="http://127.0.0.1:{P}/plain.html">plain</a> '
                     '<a href="/sec/other.html">from the root</a> <img src="pic.gif">',
    "sec/other.html": '<a href="https://127.0.0.1:{S}/sec/page.html">back</a> '
                      '<a href="http://127.0.0.1:{P}/index.html#top">home</a>',
    "plain.html": '<a href="https://127.0.0.1:{S}/sec/other.html">other</a>',
    "sec/pic.gif": GIF,
    "img/logo.gif": GIF,
    "robots.txt": "",
}


@needs_browser
def test_browser_follows_links_across_schemes_locally(zubo, tmp_path_factory):
    base = tmp_path_factory.mktemp("mixed-site")
    certs = make_certificates(base / "certs")
    root = base / "site"
    plain = NginxServer(base / "plain", root)
    secure = TlsNginx(base / "tls", root, {"good": certs["good"]}, False)
    try:
        ports = {"{P}": str(plain.port), "{S}": str(secure.ports["good"])}

        def fill(v):
            if isinstance(v, bytes):
                return v
            for key, port in ports.items():
                v = v.replace(key, port)
            return v

        write_site(root, {k: fill(v) for k, v in MIXED.items()})
        r = zubo.run("-r", "-k", "-l", "0", "-P", "mirror",
                     f"--ca-certificate={base / 'certs' / 'ca.pem'}",
                     plain.url("/index.html"), timeout=60)
        assert r.status == 0, r.stderr
        # Each document once: the start page, robots.txt and the plain page over HTTP; the
        # rest over TLS, with robots.txt twice (the walk comes back to TLS from plain.html).
        served = (plain.access_log(3).count("\n"), secure.access_log(6).count("\n"))
        assert served == (3, 6)
        mirror = (zubo.workdir / "mirror" / "127.0.0.1").resolve()

        seen, images = browse(mirror / "index.html")

        assert relative(seen, mirror) == \
            {"index.html", "sec/page.html", "sec/other.html", "plain.html"}
        assert relative(images, mirror) == {"img/logo.gif", "sec/pic.gif"}
        # Browsing the mirror asked neither server anything.
        assert (plain.access_log().count("\n"), secure.access_log().count("\n")) == served
    finally:
        plain.stop()
        secure.stop()
