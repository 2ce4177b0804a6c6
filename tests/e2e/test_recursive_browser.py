"""What -k is for: after `zubo -r -k`, a real browser (headless Chromium) opens the mirror from
disk and follows every link: each lands on a local file that exists, every image loads, and
no request reaches the server."""
import base64
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

import webdriver
from nginx_site import Nginx, write_site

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


@pytest.mark.skipif(not webdriver.available(), reason="chromium and chromium-driver missing")
def test_browser_follows_every_converted_link_locally(zubo, tmp_path_factory):
    base = tmp_path_factory.mktemp("browser-site")
    with Nginx(base / "nginx", base / "site") as site:
        write_site(site.root, {k: v.replace("{PORT}", str(site.port)) if isinstance(v, str)
                               else v for k, v in SITE.items()})
        r = zubo.run("-r", "-k", "-l", "0", "-P", "mirror", site.url + "index.html")
        assert r.status == 0, r.stderr
        served = len(site.requests())
        mirror = (zubo.workdir / "mirror" / "127.0.0.1").resolve()

        seen, images = set(), set()
        queue = [(mirror / "index.html").as_uri()]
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

        assert {Path(unquote(urlparse(p).path)).relative_to(mirror).as_posix() for p in seen} \
            == {"index.html", "about.html", "docs/guide.html", "docs/api/ref.html"}
        assert len(images) == 2
        assert len(site.requests()) == served  # browsing the mirror asked the server nothing
