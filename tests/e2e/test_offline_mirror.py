"""Offline mirrors: `--page-assets --local-links` make a copy that a browser (headless Chromium)
shows from disk as the site looks, stylesheets, fonts and images included, with every link on a
local file whatever characters its name holds; `--keep-originals` lets a second `-m -k` run
fetch only what changed."""
import os
import re
import struct
import time
import zlib
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urljoin, urlparse

import pytest

import webdriver
from nginx_site import Nginx, write_site

OFFLINE = ("--page-assets", "--local-links", "--keep-originals")
FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")


def png(width: int, height: int) -> bytes:
    """A grey PNG image of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0,
                                                                 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# A site whose look comes from stylesheets (linked with a query, linked by an absolute URL,
# imported, with a font and background images named from CSS), and whose names hold a space,
# "%", "?", "#", non-ASCII letters, two images that clash when saved without directories, and
# images chosen from srcset lists.
SITE = {
    "index.html": """<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="css/main.css?v=2">
<link href="http://127.0.0.1:{PORT}/css/abs.css" rel="stylesheet">
<link rel="icon" href="/icon.png">
<style>#inline { width: 2px; height: 2px; background-image: url("img/inline.png"); }</style>
</head><body>
<div id="attr" style="width: 2px; height: 2px; background-image: url('/img/attr%20x.png?v=3')">
</div><div id="inline"></div>
<h1 id="title">Home</h1><p id="imported">imported</p><p id="font">font</p><div id="bg"></div>
<a href="dir%20with%20space/inner.html">space in a directory</a>
<a href="my%20page.html">space in a name</a>
<a href="100%25.html">percent</a>
<a href="a%23b.html#part">hash</a>
<a href="http://127.0.0.1:{PORT}/a%23b.html">hash, absolute</a>
<a href="caf%C3%A9.html">non-ASCII</a>
<a href="data.txt?id=1">query</a>
<a href="sub/">directory</a>
<img id="q" src="img/logo.png?v=1"> <img src="r%C3%A9sum%C3%A9/photo.png">
<img id="one" src="a/same.png"> <img id="two" src="/b/same.png">
<img id="set" src="img/dot.png" srcset="img/set%201x.png 1x, img/set2x.png?v=2 2x">
<picture><source srcset="/img/pic.png 1x,img/pic%202x.png 2x" type="image/png">
<img id="pic" src="img/dot.png"></picture>
</body></html>""",
    "css/main.css": """@import url("parts/imported.css");
@font-face { font-family: Offline; src: url(../fonts/offline.ttf) format("truetype"); }
h1 { color: rgb(1, 2, 3); }
#font { font-family: Offline, monospace; }
#bg { width: 4px; height: 4px; background-image: url('../img/bg%20image.png'); }
""",
    "css/parts/imported.css": "@import 'deeper.css';\n#imported { color: rgb(4, 5, 6); }\n",
    "css/parts/deeper.css": "@import url(imported.css); /* a cycle */\n"
                            "p { background: url(/img/dot.png) }\n",
    "css/abs.css": "#title { background-color: rgb(7, 8, 9); }\n",
    "dir with space/inner.html": '<a href="../index.html">home</a> '
                                 '<a href="http://127.0.0.1:{PORT}/my%20page.html">page</a>',
    "my page.html": '<a href="/dir%20with%20space/inner.html">inner</a>'
                    '<img src="img/logo.png?v=1">',
    "100%.html": '<a href="caf%C3%A9.html">cafe</a>',
    "a#b.html": '<p id="part">part</p><a href="/100%25.html">percent</a>',
    "café.html": '<link rel="stylesheet" href="/css/abs.css"><h1 id="title">café</h1>'
                 '<a href="http://127.0.0.1:{PORT}/sub/">sub</a>',
    "data.txt": "plain text\n",
    "sub/index.html": '<a href="../a%23b.html">hash</a> <img src="../a/same.png">',
    "img/logo.png": png(1, 1),
    "img/bg image.png": png(4, 4),
    "img/dot.png": png(1, 1),
    "img/inline.png": png(2, 2),
    "img/attr x.png": png(2, 2),
    "résumé/photo.png": png(1, 1),
    "a/same.png": png(1, 1),
    "b/same.png": png(2, 2),
    "img/set 1x.png": png(3, 3),
    "img/set2x.png": png(6, 6),
    "img/pic.png": png(5, 5),
    "img/pic 2x.png": png(10, 10),
    "icon.png": png(1, 1),
    "robots.txt": "",
}

COLLECT = """
const style = id => { const e = document.getElementById(id); return e && getComputedStyle(e); };
return {
  type: document.contentType,
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  images: Array.from(document.images).map(i => [i.id, i.currentSrc || i.src,
                                                 i.complete && i.naturalWidth > 0,
                                                 i.naturalWidth]),
  srcsets: Array.from(document.querySelectorAll('[srcset]')).map(e => e.getAttribute('srcset')),
  sheets: Array.from(document.styleSheets).map(s => [s.href, (() => {
    try { return s.cssRules.length; } catch (e) { return -1; } })()]),
  icons: Array.from(document.querySelectorAll('link[rel~=icon]')).map(l => l.href),
  title: style('title') && [style('title').color, style('title').backgroundColor],
  imported: style('imported') && style('imported').color,
  bg: ['bg', 'inline', 'attr'].map(id => style(id) && style(id).backgroundImage),
  fonts: Array.from(document.fonts).map(f => [f.family, f.status]),
};"""


def disk_path(url: str) -> Path:
    assert url.startswith("file://"), url
    return Path(unquote(urlparse(url).path))


def browse(start: Path, limit=60):
    """Opens `start` and every page it leads to; each link, image, stylesheet and icon must be
    a local file that exists. Returns what each page showed, by its path on disk."""
    pages = {}
    queue = [start.as_uri()]
    with webdriver.Browser() as browser:
        while queue and len(pages) < limit:
            url = queue.pop(0).split("#")[0]
            path = disk_path(url)
            if path in pages:
                continue
            browser.get(url)
            # Web fonts load when text needs them; wait for them, a bounded while.
            for _ in range(50):
                shown = browser.execute(COLLECT)
                if all(status != "loading" for _, status in shown["fonts"]):
                    break
                time.sleep(0.1)
            pages[path] = shown
            for link in shown["links"]:
                assert disk_path(link).is_file(), f"{path} links to missing {link}"
                queue.append(link)
            for _, src, loaded, _ in shown["images"]:
                assert loaded and disk_path(src).is_file(), f"{path}: image {src}"
            # Every candidate of a srcset list, not only the one the browser chose, is local.
            for srcset in shown["srcsets"]:
                for candidate in srcset.split(","):
                    src = urljoin(url, candidate.split()[0])
                    assert disk_path(src).is_file(), f"{path}: srcset candidate {src}"
            for href, rules in shown["sheets"]:
                if href:
                    assert disk_path(href).is_file() and rules > 0, f"{path}: sheet {href}"
            for href in shown["icons"]:
                assert disk_path(href).is_file(), f"{path}: icon {href}"
    return pages


def mirror_site(zubo, tmp_path_factory, *args):
    base = tmp_path_factory.mktemp("offline-site")
    site = Nginx(base / "nginx", base / "site").start()
    files = dict(SITE)
    if FONT.exists():
        files["fonts/offline.ttf"] = FONT.read_bytes()
    write_site(site.root, {k: v.replace("{PORT}", str(site.port)) if isinstance(v, str) else v
                           for k, v in files.items()})
    r = zubo.run("-r", "-l", "0", "-P", "mirror", *args, site.url + "index.html", timeout=120)
    assert r.status == 0, r.stderr
    return site, r


needs_browser = pytest.mark.skipif(not webdriver.available(),
                                   reason="chromium and chromium-driver missing")


@needs_browser
def test_browser_shows_the_offline_mirror_styled_with_every_link_local(zubo, tmp_path_factory):
    site, _ = mirror_site(zubo, tmp_path_factory, "-nH", *OFFLINE)
    try:
        served = len(site.requests())
        mirror = (zubo.workdir / "mirror").resolve()
        pages = browse(mirror / "index.html")
        assert len(site.requests()) == served  # the browser asked the server nothing
    finally:
        site.stop()

    home = pages[mirror / "index.html"]
    assert home["title"] == ["rgb(1, 2, 3)", "rgb(7, 8, 9)"]  # linked with a query, absolute
    assert home["imported"] == "rgb(4, 5, 6)"                 # imported twice over
    for image in home["bg"]:  # named by a stylesheet, a style element and a style attribute
        assert disk_path(re.search(r'url\("(.*)"\)', image).group(1)).is_file(), image
    if FONT.exists():
        assert ["Offline", "loaded"] in home["fonts"]
    assert {i[0]: i[3] for i in home["images"] if i[0]} == \
        {"q": 1, "one": 1, "two": 2, "set": 3, "pic": 5}
    assert (mirror / "img/dot.png").is_file()  # named only by the imported stylesheet's import
    assert pages[mirror / "café.html"]["title"][1] == "rgb(7, 8, 9)"
    shown = {p.relative_to(mirror).as_posix() for p in pages}
    assert {"index.html", "my page.html", "a#b.html", "café.html", "sub/index.html",
            "100_.html", "dir_20with_20space/inner.html"} <= shown
    # Every page and stylesheet kept what the server sent beside its converted copy.
    assert (mirror / "index.html.orig").read_text().startswith("<!DOCTYPE html>")
    assert "css/main.css?v=2" in (mirror / "index.html.orig").read_text()


@needs_browser
def test_browser_follows_links_to_names_made_unique_in_a_flat_mirror(zubo, tmp_path_factory):
    # Without directories the two same.png become same.png and same.png.1 (and sub/index.html
    # becomes index.html.1.html, a page again): links written relative to the site's tree lead
    # to them all the same.
    site, _ = mirror_site(zubo, tmp_path_factory, "-nd", "--page-assets", "--local-links")
    try:
        served = len(site.requests())
        mirror = (zubo.workdir / "mirror").resolve()
        pages = browse(mirror / "index.html")
        assert len(site.requests()) == served
    finally:
        site.stop()
    home = pages[mirror / "index.html"]
    assert {i[0]: i[3] for i in home["images"] if i[0]} == \
        {"q": 1, "one": 1, "two": 2, "set": 3, "pic": 5}
    assert home["title"] == ["rgb(1, 2, 3)", "rgb(7, 8, 9)"]
    assert home["imported"] == "rgb(4, 5, 6)"
    assert (mirror / "same.png.1").is_file()
    assert pages[mirror / "index.html.1.html"]["type"] == "text/html"


def access_log(site):
    """(method, path) of every request nginx served so far."""
    out = []
    for line in site.access_log.read_text(errors="replace").splitlines():
        request = line.split('"')[1].split(" ")
        out.append((request[0], request[1]))
    return out


REFRESH = {
    "index.html": '<link rel="stylesheet" href="/style.css"><a href="http://127.0.0.1:{PORT}/a.html">'
                  'a</a> <a href="/b.html">b</a> <img src="http://127.0.0.1:{PORT}/i.png">',
    "a.html": '<a href="http://127.0.0.1:{PORT}/index.html">home</a>',
    "b.html": '<a href="http://127.0.0.1:{PORT}/a.html">a</a> version 1',
    "style.css": "body { background: url(http://127.0.0.1:{PORT}/i.png) }",
    "i.png": png(1, 1),
    "robots.txt": "",
}


def test_refreshing_a_converted_mirror_fetches_only_what_changed(zubo, tmp_path):
    site = Nginx(tmp_path / "nginx", tmp_path / "site")
    port = str(site.port)
    write_site(site.root, {k: v.replace("{PORT}", port) if isinstance(v, str) else v
                           for k, v in REFRESH.items()})
    with site:
        refresh_twice(zubo, site, port)


def refresh_twice(zubo, site, port):
    args = ("-m", "-k", "-nH", "--page-assets", "--keep-originals", site.url + "index.html")
    r = zubo.run(*args)
    assert r.status == 0, r.stderr
    w = zubo.workdir
    first = access_log(site)
    assert sorted(p for m, p in first if m == "GET") == \
        ["/a.html", "/b.html", "/i.png", "/index.html", "/robots.txt", "/style.css"]
    converted = {n: (w / n).read_text() for n in ("index.html", "a.html", "b.html", "style.css")}
    assert port not in converted["index.html"] and port not in converted["style.css"]
    for name in converted:  # the originals are what the server sent, with its time
        orig = w / (name + ".orig")
        assert orig.read_bytes() == (site.root / name).read_bytes()
        assert orig.stat().st_mtime == int((site.root / name).stat().st_mtime) & ~1

    # b.html changes on the server, a second later.
    changed = site.root / "b.html"
    changed.write_text(REFRESH["b.html"].replace("{PORT}", port).replace("version 1", "version 2"))
    later = changed.stat().st_mtime + 2
    os.utime(changed, (later, later))

    r = zubo.run(*args)
    assert r.status == 0, r.stderr
    second = access_log(site)[len(first):]
    assert [p for m, p in second if m == "GET"] == ["/b.html"], second
    # Everything is converted again, from the originals; the changed page is new.
    for name, text in converted.items():
        if name != "b.html":
            assert (w / name).read_text() == text, name
    assert "version 2" in (w / "b.html").read_text() and port not in (w / "b.html").read_text()
    assert (w / "b.html.orig").read_bytes() == changed.read_bytes()

    # A third run finds nothing new at all.
    r = zubo.run(*args)
    assert r.status == 0, r.stderr
    assert [m for m, _ in access_log(site)[len(first) + len(second):]].count("GET") == 0


# Pages served as HTML under names without an html suffix (a browser shows such a file from disk
# as text), and a document that is no page.
EXTENSIONLESS = {
    "index.html": '<a href="about">about</a> <a href="list.php?page=2">list</a> '
                  '<a href="data">data</a>',
    "about": '<h1 id="t">About</h1><a href="index.html">home</a> <a href="/list.php?page=2">list</a>',
    "list.php": '<p id="t">list</p><a href="about">about</a>',
    "data": "plain bytes\n",
    "robots.txt": "",
}


def test_pages_without_an_html_suffix_are_saved_with_one_and_refreshed(zubo, tmp_path):
    site = Nginx(tmp_path / "nginx", tmp_path / "site",
                 locations='location ~ "^/(about|list\\.php)$" { default_type text/html; }')
    write_site(site.root, EXTENSIONLESS)
    args = ("-m", "-nH", "-P", "mirror", "--local-links", "--keep-originals",
            site.url + "index.html")
    w = zubo.workdir / "mirror"
    with site:
        r = zubo.run(*args)
        assert r.status == 0, r.stderr
        first = access_log(site)
        assert sorted(p for m, p in first if m == "GET") == \
            ["/about", "/data", "/index.html", "/list.php?page=2", "/robots.txt"]
        assert sorted(p.name for p in w.iterdir() if not p.name.endswith(".orig")) == \
            ["about.html", "data", "index.html", "list.php_3Fpage=2.php.html", "robots.txt"]
        assert (w / "data").read_text() == "plain bytes\n"  # no page: its name stays
        assert (w / "index.html").read_text() == \
            '<a href="about.html">about</a> <a href="list.php_3Fpage=2.php.html">list</a> ' \
            '<a href="data">data</a>'
        assert 'href="list.php_3Fpage=2.php.html"' in (w / "about.html").read_text()
        assert 'href="about.html"' in (w / "list.php_3Fpage=2.php.html").read_text()

        # The second run finds the pages under their new names: nothing is fetched again.
        r = zubo.run(*args)
        assert r.status == 0, r.stderr
        assert [p for m, p in access_log(site)[len(first):] if m == "GET"] == []
        assert (w / "index.html").read_text().startswith('<a href="about.html">')

    if webdriver.available():  # from disk, each page is shown as a page, its links followed
        pages = browse(w.resolve() / "index.html")
        assert {p.name: shown["type"] for p, shown in pages.items()} == {
            "index.html": "text/html", "about.html": "text/html",
            "list.php_3Fpage=2.php.html": "text/html", "data": "text/plain"}


# A real documentation site: Debian's Python 3.11 HTML docs (python3.11-doc), served by nginx.
PYDOCS = Path("/usr/share/doc/python3.11/html")


class LinkParser(HTMLParser):
    """The links a browser follows or loads from a page: anchors, images, scripts and the
    stylesheets and icons of link elements."""

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and a.get("href"):
            self.links.append(a["href"])
        elif tag in ("img", "script") and a.get("src"):
            self.links.append(a["src"])
        elif tag == "link" and a.get("href") and \
                set((a.get("rel") or "").lower().split()) & {"stylesheet", "icon"}:
            self.links.append(a["href"])


CSS_URL = re.compile(r"""url\(\s*['"]?([^'")\s]+)|@import\s+['"]([^'"]+)""")


def links_of(path: Path) -> list:
    text = path.read_text(errors="replace")
    if path.suffix == ".css":
        return [m.group(1) or m.group(2) for m in CSS_URL.finditer(text)]
    parser = LinkParser()
    parser.feed(text)
    return parser.links


def broken_links(root: Path, origin: str, files) -> list:
    """(file, link) for each link of `files` under `root` that leads to the server `origin` or
    to no file on disk, as a browser resolves it from the file's location."""
    broken = []
    for path in files:
        base = path.as_uri()
        for link in links_of(path):
            target = urljoin(base, link)
            if target.startswith(origin):
                broken.append((path.relative_to(root).as_posix(), link))
            elif target.startswith("file://") and \
                    not Path(unquote(urlparse(target).path)).exists():
                broken.append((path.relative_to(root).as_posix(), link))
    return broken


STYLE = """
const pick = sel => { const e = document.querySelector(sel); if (!e) return null;
  const s = getComputedStyle(e);
  return [s.fontFamily, s.color, s.backgroundColor, s.backgroundImage.replace(/url\\(.*\\)/, 'url'),
          s.marginLeft, s.fontSize]; };
return ['body', 'div.related', 'div.sphinxsidebar', 'h1', 'div.body', 'a.headerlink']
  .map(pick);"""


@needs_browser
@pytest.mark.skipif(not PYDOCS.is_dir(), reason="python3.11-doc not installed")
def test_python_docs_mirror_renders_styled_from_disk_with_no_broken_link(zubo, tmp_path):
    with Nginx(tmp_path / "nginx", PYDOCS) as site:
        # -nh: the docs link to hosts on the Internet, whose names are not looked up.
        r = zubo.run("-r", "-l", "0", "-np", "-nH", "-nh", "-nv", "-P", "mirror", *OFFLINE,
                     site.url + "index.html", timeout=600)
        assert r.status == 0, r.stderr
        mirror = zubo.workdir / "mirror"
        files = [p for p in mirror.rglob("*") if p.suffix in (".html", ".css") and p.is_file()]
        assert len(files) > 500
        assert (mirror / "_static" / "pydoctheme.css_3F2022.1.css").is_file()

        # Every link leads to a local file, but for those the server itself answers 404.
        missing_on_server = {p for m, p in access_log(site) if m == "GET"} & \
            {line.split('"')[1].split(" ")[1] for line in
             site.access_log.read_text().splitlines() if '" 404 ' in line}
        for page, link in broken_links(mirror, site.url, files):
            server_page = PYDOCS / page
            assert server_page.is_file(), (page, link)
            target = urlparse(urljoin(site.url + page, link)).path
            assert target in missing_on_server or \
                not (PYDOCS / unquote(target).lstrip("/")).exists(), (page, link)

        # A few pages look the same from disk as from the server.
        served = len(site.requests())
        pages = ["index.html", "library/os.html", "tutorial/classes.html", "genindex-A.html"]
        with webdriver.Browser() as browser:
            local = []
            for page in pages:
                browser.get((mirror / page).resolve().as_uri())
                local.append(browser.execute(STYLE))
            assert len(site.requests()) == served  # nothing from the server while on disk
            for page, styles in zip(pages, local):
                browser.get(site.url + page)
                assert styles == browser.execute(STYLE), page
        assert "Lucida Grande" in local[0][0][0], local[0]  # the theme's font applies


# Page assets one level beyond the depth limit: with -l 1 the start page's links are the last
# level; their assets come too (stylesheets through their imports, a cycle among them, a
# redirection), but no further page. Hostile references end harmlessly.
DEPTH = {
    "index.html": '<a href="p2.html">p2</a><img src="i1.png">',
    "p2.html": '<link rel="stylesheet" href="s2.css"><img src="i2.png"><a href="p3.html">p3</a>',
    "s2.css": '@import "s3.css"; body { background: url(b2.png) }',
    "s3.css": '@import "s2.css"; @import url(redirected.css); i { background: url(b3.png) }\n'
              'j { background: url(../../../../../escape.png) } k { background: url(url(url(',
    "moved/real.css": "k { background: url(../b4.png) }",
    "p3.html": '<img src="i3.png">',
    **{name: png(1, 1) for name in ("i1.png", "i2.png", "i3.png", "b2.png", "b3.png", "b4.png",
                                    "escape.png")},
}


@pytest.mark.parametrize("assets, expected", [
    ((), {"index.html", "i1.png", "p2.html"}),
    (("--page-assets",), {"index.html", "i1.png", "p2.html", "i2.png", "s2.css", "s3.css",
                          "b2.png", "b3.png", "escape.png", "moved/real.css", "b4.png"}),
])
def test_page_assets_come_one_level_beyond_the_depth_limit(zubo, tmp_path_factory, assets,
                                                          expected):
    base = tmp_path_factory.mktemp("depth-site")
    with Nginx(base / "nginx", base / "site",
               "location = /redirected.css { return 301 /moved/real.css; }") as site:
        write_site(site.root, DEPTH)
        r = zubo.run("-r", "-l", "1", "-nH", "-P", "mirror", "-k", "-e", "robots=off", *assets,
                     site.url + "index.html")
        assert r.status == 0, r.stderr
    mirror = zubo.workdir / "mirror"
    got = {p.relative_to(mirror).as_posix() for p in mirror.rglob("*") if p.is_file()}
    assert got == expected
    # Nothing was written beside the mirror.
    assert {p.name for p in zubo.workdir.iterdir()} <= {"mirror", "home"}
    if assets:
        assert "url(../b4.png)" in (mirror / "moved/real.css").read_text()
        assert 'href="s2.css"' in (mirror / "p2.html").read_text()


# Page assets pass the file and directory rules like any other file: a stylesheet that -R, -A,
# -X or -np refuses is never requested (nor what it would have brought), the others come.
RULED = {
    "top/index.html": '<link rel="stylesheet" href="no.css"><link rel="stylesheet" href="yes.css">'
                      '<link rel="stylesheet" href="styles/x.css">'
                      '<link rel="stylesheet" href="../up.css"><img src="pic.png">'
                      '<a href="page.html">page</a>',
    "top/page.html": '<link rel="stylesheet" href="no.css">',
    "top/no.css": "a { background: url(from-no.png) }",
    "top/yes.css": "b { background: url(from-yes.png) }",
    "top/styles/x.css": "c { background: url(../from-x.png) }",
    "up.css": "d { background: url(top/from-up.png) }",
    **{f"top/{name}.png": png(1, 1) for name in ("pic", "from-no", "from-yes", "from-x",
                                                 "from-up")},
}
SHEETS = {"/top/no.css", "/top/yes.css", "/top/styles/x.css", "/up.css"}
BROUGHT = {"/top/no.css": "/top/from-no.png", "/top/yes.css": "/top/from-yes.png",
           "/top/styles/x.css": "/top/from-x.png", "/up.css": "/top/from-up.png"}


@pytest.mark.parametrize("rules, refused", [
    (("-R", "no.css"), {"/top/no.css"}),
    (("-R", "*no*"), {"/top/no.css"}),
    (("-A", "html,png"), SHEETS),
    (("-A", "*.html,*.png,yes.css"), SHEETS - {"/top/yes.css"}),
    (("-X", "/top/styles"), {"/top/styles/x.css"}),
    (("-I", "/top"), {"/up.css"}),
    (("-np",), {"/up.css"}),
])
def test_page_assets_refused_by_the_rules_are_never_requested(zubo, tmp_path, rules, refused):
    with Nginx(tmp_path / "nginx", tmp_path / "site") as site:
        write_site(site.root, RULED)
        r = zubo.run("-r", "-nH", "-P", "mirror", "-e", "robots=off", "--page-assets", *rules,
                     site.url + "top/index.html")
        assert r.status == 0, r.stderr
        requested = set(site.requests())
    not_brought = refused | {BROUGHT[sheet] for sheet in refused}
    assert not requested & not_brought
    fetched = {"/top/index.html", "/top/page.html", "/top/pic.png"} | SHEETS | set(
        BROUGHT.values())
    assert requested == fetched - not_brought
    mirror = zubo.workdir / "mirror"
    for sheet in SHEETS - refused:
        assert (mirror / sheet.lstrip("/")).is_file(), sheet
