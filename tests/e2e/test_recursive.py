"""Recursive retrieval end to end: the real binary mirrors generated sites served by nginx on
127.0.0.1 (depth, order, filters, robots.txt, redirections, two host names, link conversion,
delete-after, quota, HTML input files, hostile pages)."""
import resource
import subprocess
import time
from pathlib import Path

import pytest

from ftp_servers import PyFtpd
from nginx_site import Nginx, write_site


@pytest.fixture
def serve(tmp_path_factory):
    """serve(files, locations="", other_hosts=None) -> a started Nginx; `files` may contain
    "{PORT}", replaced by the port."""
    started = []
    base = tmp_path_factory.mktemp("servers")

    def start(files, locations="", other_hosts=None):
        n = Nginx(base / f"nginx{len(started)}", base / f"site{len(started)}", locations,
                  other_hosts)
        write_site(n.root, {k: v.replace("{PORT}", str(n.port)) if isinstance(v, str) else v
                            for k, v in files.items()})
        started.append(n)
        return n.start()

    yield start
    for n in started:
        n.stop()


def tree(root: Path) -> set:
    return {str(p.relative_to(root)) for p in root.rglob("*")
            if p.is_file() and p.relative_to(root).parts[0] != "home"}


CHAIN = {
    "index.html": '<a href="a.html">a</a> <a href="b.html">b</a> <a href="index.html">me</a>',
    "a.html": '<a href="a2.html">a2</a> <a href="index.html">back</a> <a href="b.html">b</a>',
    "a2.html": '<a href="a3.html">a3</a>',
    "a3.html": '<a href="a4.html">a4</a>',
    "a4.html": "end",
    "b.html": '<a href="a.html">a</a>',
}


@pytest.mark.parametrize("level,expected", [
    ("1", ["/", "/robots.txt", "/a.html", "/b.html", "/index.html"]),
    ("2", ["/", "/robots.txt", "/a.html", "/a2.html", "/index.html", "/b.html"]),
    ("0", ["/", "/robots.txt", "/a.html", "/a2.html", "/a3.html", "/a4.html", "/index.html",
           "/b.html"]),
])
def test_depth_first_in_document_order_each_url_once(zubo, serve, level, expected):
    site = serve(CHAIN)
    r = zubo.run("-r", "-l", level, site.url)
    assert r.status == 0, r.stderr
    # Depth-first: a.html's links come before b.html; nothing is requested twice.
    assert site.requests() == expected
    assert tree(zubo.workdir / "127.0.0.1") == \
        {p.lstrip("/") or "index.html" for p in expected} - {"robots.txt"}


def test_unbounded_chain_does_not_exhaust_the_stack(zubo, serve):
    # A chain of 3000 pages without a depth limit, walked with a 512 KB stack.
    pages = {f"p{i}.html": f'<a href="p{i + 1}.html">next</a>' for i in range(3000)}
    site = serve(pages)

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, 512 * 1024))

    proc = subprocess.run([str(zubo.binary), "-q", "-r", "-l", "0", "-e", "robots=off",
                           site.url + "p0.html"], cwd=zubo.workdir, env=zubo.env(),
                          preexec_fn=small_stack, capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert len(site.requests()) == 3001


FILTER_SITE = {
    "top/index.html": """
        <a href="page.html">same dir</a> <img src="pic.gif"> <a href="doc.txt">text</a>
        <a href="/top/sub/deep.html">root-relative</a>
        <a href="http://127.0.0.1:{PORT}/top/abs.html">absolute</a>
        <a href="/other/out.html">other dir</a> <a href="/topper/t.html">char prefix</a>
        <a href="ftp://127.0.0.1:1/f.txt">ftp</a>""",
    "top/page.html": "p", "top/pic.gif": "GIF89a", "top/doc.txt": "t", "top/abs.html": "a",
    "top/sub/deep.html": '<img src="deep.gif">', "top/sub/deep.gif": "GIF89a",
    "other/out.html": "o", "topper/t.html": "t",
}
ALL_FILTERED = {"top/index.html", "top/page.html", "top/pic.gif", "top/doc.txt", "top/abs.html",
                "top/sub/deep.html", "top/sub/deep.gif", "other/out.html", "topper/t.html"}


@pytest.mark.parametrize("args,missing", [
    ([], set()),
    # Accept list: HTML is fetched, scanned, then removed; images stay.
    # (The start page was not fetched by the walk and stays.)
    (["-A", "gif"], {"top/page.html", "top/doc.txt", "top/abs.html",
                     "top/sub/deep.html", "other/out.html", "topper/t.html"}),
    (["-R", "gif,txt"], {"top/pic.gif", "top/sub/deep.gif", "top/doc.txt"}),
    (["-np"], {"other/out.html"}),  # "topper" begins with "top": compared by characters
    (["-L"], {"top/sub/deep.html", "top/sub/deep.gif", "top/abs.html", "other/out.html",
              "topper/t.html"}),
    (["-X", "/top/sub,/other"], {"top/sub/deep.html", "top/sub/deep.gif", "other/out.html"}),
    (["-I", "/top"], {"other/out.html"}),
    (["-l", "1"], {"top/sub/deep.gif"}),
])
def test_filters(zubo, serve, args, missing):
    site = serve(FILTER_SITE)
    r = zubo.run("-r", "-nH", *args, site.url + "top/index.html")
    assert r.status == 0, r.stderr
    got = tree(zubo.workdir) - {"robots.txt"}
    assert got == ALL_FILTERED - missing
    if args[:1] == ["-A"]:
        assert "Removing top/page.html since it should be rejected.\n" in r.stderr
        assert "Removing top/pic.gif" not in r.stderr
    # Every refused link was never requested (the FTP one was never followed either).
    requested = set(site.requests())
    for m in missing:
        if m != "top/index.html" and not args[:1] == ["-A"]:
            assert "/" + m not in requested


def test_robots_txt_is_loaded_once_and_obeyed(zubo, serve):
    site = serve({
        "robots.txt": "User-agent: *\nDisallow: /private/\n\nUser-agent: zubo\nDisallow: /nozubo\n",
        "index.html": '<a href="private/p.html">p</a> <a href="nozubo.html">n</a> '
                      '<a href="ok.html">ok</a>',
        "ok.html": '<a href="private/q.html">q</a>', "private/p.html": "p",
        "private/q.html": "q", "nozubo.html": "n",
    })
    r = zubo.run("-r", "-nH", site.url)
    assert r.status == 0
    assert tree(zubo.workdir) == {"index.html", "robots.txt", "ok.html"}
    assert site.requests().count("/robots.txt") == 1
    assert "Loading robots.txt; please ignore errors." in r.stderr

    r = zubo.run("-r", "-nH", "-e", "robots=off", "-P", "all", site.url)
    assert tree(zubo.workdir / "all") == {"index.html", "ok.html", "private/p.html",
                                          "private/q.html", "nozubo.html"}


ROBOTS = "User-agent: *\nDisallow: /secret\n"
OLD_ROBOTS = "User-agent: *\nDisallow:\n"  # allows everything


# The rules are read from the robots.txt this run fetched, whatever name it was saved under:
# without directories it lands beside the pages, as robots.txt.1 when an old robots.txt is
# there (which is left alone); served as HTML with local links, it takes an html suffix.
@pytest.mark.parametrize("naming, as_html, saved_fresh, saved_beside_old", [
    (("-nH",), False, "robots.txt", "robots.txt"),
    (("-nd",), False, "robots.txt", "robots.txt.1"),
    (("-nd", "--local-links", "-k"), False, "robots.txt", "robots.txt.1"),
    (("-nd", "--local-links"), True, "robots.txt.html", "robots.txt.1.html"),
    (("-nH", "--local-links"), True, "robots.txt.html", "robots.txt.html"),
])
@pytest.mark.parametrize("old", [False, True], ids=["fresh", "old-robots-txt"])
def test_robots_txt_is_obeyed_whatever_name_it_is_saved_under(zubo, serve, naming, as_html,
                                                              saved_fresh, saved_beside_old, old):
    site = serve({"robots.txt": ROBOTS, "index.html": '<a href="secret.html">s</a> '
                  '<a href="ok.html">ok</a>', "ok.html": '<a href="secret/x.html">x</a>',
                  "secret.html": "s", "secret/x.html": "x"},
                 "location = /robots.txt { types { } default_type text/html; }" if as_html else "")
    if old:
        (zubo.workdir / "robots.txt").write_text(OLD_ROBOTS)
    r = zubo.run("-r", *naming, site.url)
    assert r.status == 0, r.stderr
    requested = site.requests()
    assert requested.count("/robots.txt") == 1
    assert not [p for p in requested if p.startswith("/secret")], requested
    assert "/ok.html" in requested
    saved = saved_beside_old if old else saved_fresh
    assert (zubo.workdir / saved).read_text() == ROBOTS
    if old and saved != "robots.txt":
        assert (zubo.workdir / "robots.txt").read_text() == OLD_ROBOTS


def test_missing_robots_txt_allows_everything(zubo, serve):
    site = serve({"index.html": '<a href="x.html">x</a>', "x.html": "x"})
    r = zubo.run("-r", "-nH", site.url)
    assert r.status == 0
    assert tree(zubo.workdir) == {"index.html", "x.html"}


def test_redirection_is_recorded_under_the_final_url(zubo, serve):
    site = serve({
        "index.html": '<a href="/old/">old</a>',
        "new/page.html": '<a href="sub.html">relative to the final URL</a>',
        "new/sub.html": "s",
    }, locations="location = /old/ { return 301 /new/page.html; }")
    r = zubo.run("-r", "-nH", "-k", site.url)
    assert r.status == 0, r.stderr
    assert tree(zubo.workdir) == {"index.html", "new/page.html", "new/sub.html"}


def test_two_host_names_and_span_hosts(zubo, serve, tmp_path_factory):
    other = tmp_path_factory.mktemp("other-root")
    write_site(other, {"there.html": "other host"})
    files = {"index.html": '<a href="http://localhost:{PORT}/there.html">x</a>',
             "there.html": "same host"}
    site = serve(files, other_hosts={"localhost": other})
    # localhost has the address of 127.0.0.1, so it counts as the same host: the link is
    # rewritten to the canonical name and fetched from there ...
    r = zubo.run("-r", "-P", "plain", site.url)
    assert r.status == 0
    assert tree(zubo.workdir / "plain") == {"127.0.0.1/index.html", "127.0.0.1/there.html"}
    assert (zubo.workdir / "plain/127.0.0.1/there.html").read_text() == "same host"
    # ... unless host names are compared as written; then only -H follows it.
    r = zubo.run("-r", "-nh", "-P", "simple", site.url)
    assert tree(zubo.workdir / "simple") == {"127.0.0.1/index.html"}
    r = zubo.run("-r", "-nh", "-H", "-P", "span", site.url)
    assert tree(zubo.workdir / "span") == {"127.0.0.1/index.html", "localhost/there.html"}
    r = zubo.run("-r", "-nh", "-H", "--exclude-domains", "localhost", "-P", "excl", site.url)
    assert tree(zubo.workdir / "excl") == {"127.0.0.1/index.html"}
    r = zubo.run("-r", "-nh", "-H", "-D", "localhost", "-P", "dom", site.url + "index.html")
    assert tree(zubo.workdir / "dom") == {"127.0.0.1/index.html", "localhost/there.html"}


CONVERT_SITE = {
    "index.html": """<a href="http://127.0.0.1:{PORT}/d/e.html#part">abs</a>
<a href='/d/f.html'>root</a> <a href="d/g.html">rel</a> <img src="/img/p.gif">
<a href="http://127.0.0.1:{PORT}/skip/no.html">excluded</a>""",
    "d/e.html": '<a href="http://127.0.0.1:{PORT}/index.html">home</a> '
                '<a href="http://127.0.0.1:{PORT}/d/f.html">sibling</a>',
    "d/f.html": "f", "d/g.html": "g", "img/p.gif": "GIF89a", "skip/no.html": "no",
}


def test_convert_links_during_the_walk_and_in_the_final_pass(zubo, serve):
    site = serve(CONVERT_SITE)
    r = zubo.run("-r", "-k", "-X", "/skip", site.url + "index.html")
    assert r.status == 0, r.stderr
    root = zubo.workdir / "127.0.0.1"
    port = site.port
    assert (root / "index.html").read_text() == f"""<a href="d/e.html#part">abs</a>
<a href='d/f.html'>root</a> <a href="d/g.html">rel</a> <img src="img/p.gif">
<a href="http://127.0.0.1:{port}/skip/no.html">excluded</a>"""
    # index.html was already in the list when e.html linked back to it, and f.html was fetched
    # from index.html later: only the final pass can rewrite those two.
    assert (root / "d/e.html").read_text() == \
        '<a href="../index.html">home</a> <a href="f.html">sibling</a>'


def test_delete_after_leaves_nothing_and_converts_nothing(zubo, serve):
    site = serve(CONVERT_SITE)
    r = zubo.run("-r", "-k", "--delete-after", site.url + "index.html")
    assert r.status == 0, r.stderr
    # Only the start page, which the walk did not fetch, stays.
    assert tree(zubo.workdir) == {"127.0.0.1/index.html"}
    assert "Removing 127.0.0.1/d/e.html." in r.stderr
    assert "No such file or directory" in r.stderr  # the final pass finds the pages gone


# Pages deleted after their links were followed are no local copies: the final pass leaves the
# start page's links to them as they were, and converts only those to files that stayed.
# (arguments, the start page's image link afterwards)
DELETED_PAGES = [
    (["--delete-after"], '"/img/p.gif"'),
    (["-A", "gif"], '"img/p.gif"'),
]


@pytest.mark.parametrize("args,image", DELETED_PAGES, ids=[" ".join(a) for a, _ in DELETED_PAGES])
def test_links_to_deleted_pages_are_not_converted(zubo, serve, args, image):
    site = serve(CONVERT_SITE)
    r = zubo.run("-r", "-k", *args, site.url + "index.html")
    assert r.status == 0, r.stderr
    assert "Removing 127.0.0.1/d/e.html" in r.stderr
    root = zubo.workdir / "127.0.0.1"
    assert not any((root / "d").iterdir())
    original = CONVERT_SITE["index.html"].replace("{PORT}", str(site.port))
    assert (root / "index.html").read_text() == original.replace('"/img/p.gif"', image)


def test_quota_stops_every_level(zubo, serve):
    big = "x" * 6000
    files = {"index.html": "".join(f'<a href="p{i}.html">{i}</a>' for i in range(10))}
    files.update({f"p{i}.html": f'<a href="q{i}.html">q</a>{big}' for i in range(10)})
    files.update({f"q{i}.html": big for i in range(10)})
    site = serve(files)
    r = zubo.run("-r", "-nH", "-Q", "10k", "-e", "robots=off", site.url)
    assert r.status == 1
    # 10k are exceeded after the second 6 KB page; nothing is fetched after that.
    assert site.requests() == ["/", "/p0.html", "/q0.html"]


def test_links_cannot_write_outside_the_directory_prefix(zubo, serve):
    site = serve({
        "index.html": '<a href="../../../../escape1.html">1</a> '
                      '<a href="/../../escape2.html">2</a> <a href="%2e%2e/%2e%2e/escape3.html">3'
                      '</a> <a href="a/../../../escape4.html">4</a>',
    })
    r = zubo.run("-r", "-P", "mirror/in", site.url, timeout=60)
    outside = {p for p in tree(zubo.workdir) if not p.startswith("mirror/in/")}
    assert outside == set()
    assert r.stderr


def test_hostile_page(zubo, serve):
    garbage = bytes((i * 7919) % 256 for i in range(200000))
    many = "<a href=same.html>" * 50000
    site = serve({
        "index.html": many + "<a href=\"unterminated" + "x" * 100000,
        "same.html": garbage + b"<img alt=x " + b"y=1 " * 100000 + b"src=g.gif",
        "g.gif": "GIF89a",
    })
    r = zubo.run("-r", "-nH", site.url, timeout=120)
    assert r.status == 0
    assert site.requests().count("/same.html") == 1
    assert tree(zubo.workdir) == {"index.html", "same.html"}


def test_html_input_file_with_base(zubo, serve):
    site = serve({"dir/a.html": '<a href="b.html">b</a>', "dir/b.html": "b", "c.html": "c"})
    (zubo.workdir / "links.html").write_text(
        '<a href="a.html">a</a> <a href="/c.html">c</a> <a href="#only-a-fragment">x</a>')
    r = zubo.run("-i", "links.html", "-F", f"--base={site.url}dir/", "-r", "-nH", "-P", "out")
    assert r.status == 0, r.stderr
    assert tree(zubo.workdir / "out") == {"dir/a.html", "dir/b.html", "c.html"}

    r = zubo.run("-i", "links.html", "-F", "-P", "nobase")
    assert "without a base provided" in r.stderr
    assert not (zubo.workdir / "nobase").exists()


def test_a_refused_link_is_considered_once(zubo, serve):
    site = serve({
        "index.html": '<a href="x/a.html">1</a> <a href="b.html">b</a> <a href="x/a.html">2</a>',
        "b.html": '<a href="x/a.html">3</a>', "x/a.html": "a",
    })
    r = zubo.run("-d", "-r", "-nH", "-X", "/x", "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    refused = f"http://127.0.0.1:{site.port}/x/a.html"
    # The directory filter speaks once; every later sighting is only "already in list".
    assert r.stderr.count(f"{refused} (x) is excluded/not-included.\n") == 1
    assert r.stderr.count(f"{refused} already in list, so we don't load.\n") == 3
    assert "/x/a.html" not in site.requests()


def test_no_parent_lets_a_redirected_page_reach_its_own_directory(zubo, serve):
    site = serve({
        "top/index.html": '<a href="go.html">go</a>',
        "elsewhere/page.html": '<a href="sib.html">sibling</a> <a href="/other/x.html">x</a>',
        "elsewhere/sib.html": "s", "other/x.html": "x",
    }, locations="location = /top/go.html { return 301 /elsewhere/page.html; }")
    r = zubo.run("-r", "-nH", "-np", "-e", "robots=off", site.url + "top/index.html")
    assert r.status == 0, r.stderr
    # The page outside top/ may still link into its own directory, but not elsewhere.
    assert tree(zubo.workdir) == {"top/index.html", "elsewhere/page.html", "elsewhere/sib.html"}


def test_robots_rules_are_kept_for_one_host_at_a_time(zubo, serve, tmp_path_factory):
    other = tmp_path_factory.mktemp("other-root")
    write_site(other, {"robots.txt": "User-agent: *\nDisallow: /b2\n", "b1.html": "b1",
                       "b2.html": "b2"})
    site = serve({
        "robots.txt": "User-agent: *\nDisallow: /a1\n",
        "index.html": '<a href="http://localhost:{PORT}/b1.html">b1</a> <a href="a1.html">a1</a>'
                      ' <a href="a2.html">a2</a> <a href="http://localhost:{PORT}/b2.html">b2</a>',
        "a1.html": "a1", "a2.html": "a2",
    }, other_hosts={"localhost": other})
    r = zubo.run("-r", "-nh", "-H", site.url)
    assert r.status == 0, r.stderr
    # Each change of host loads the rules of the new host, also for a host seen before.
    assert site.requests() == ["/", "/robots.txt", "/b1.html", "/robots.txt", "/a2.html",
                               "/robots.txt"]
    assert tree(zubo.workdir) == {"127.0.0.1/index.html", "127.0.0.1/robots.txt",
                                  "127.0.0.1/a2.html", "localhost/robots.txt",
                                  "localhost/b1.html"}


def test_absolute_directory_prefix_converts_to_absolute_names(zubo, serve, tmp_path):
    site = serve({"index.html": '<a href="/d/e.html">e</a> <a href="d/f.html">f</a>',
                  "d/e.html": "e", "d/f.html": "f"})
    out = tmp_path / "abs"
    r = zubo.run("-r", "-k", "-nH", "-P", str(out), "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    assert (out / "index.html").read_text() == \
        f'<a href="{out}/d/e.html">e</a> <a href="d/f.html">f</a>'


@pytest.mark.parametrize("args,expected", [
    ([], {"127.0.0.1/index.html"}),
    # Followed, an FTP directory is written as an index page and not descended into; the
    # relative-only filter does not apply to FTP links.
    (["--follow-ftp"], {"127.0.0.1/index.html", "127.0.0.1/top.txt", "127.0.0.1/pub/index.html"}),
    (["--follow-ftp", "-L"], {"127.0.0.1/index.html", "127.0.0.1/top.txt",
                              "127.0.0.1/pub/index.html"}),
])
def test_ftp_links_in_a_web_page(zubo, serve, tmp_path_factory, args, expected):
    root = tmp_path_factory.mktemp("ftp-root")
    write_site(root, {"pub/file.txt": "f", "pub/sub/deep.txt": "d", "top.txt": "t"})
    with PyFtpd(root, tmp_path_factory.mktemp("ftp-work")) as ftp:
        site = serve({"index.html": f'<a href="{ftp.url("/top.txt")}">t</a> '
                                    f'<a href="{ftp.url("/pub/")}">pub</a>'})
        r = zubo.run("-r", "-e", "robots=off", *args, site.url, timeout=60)
    assert r.status == 0, r.stderr
    assert tree(zubo.workdir) == expected


def test_links_are_fetched_with_the_page_as_referer_without_credentials(zubo, serve):
    site = serve({"index.html": '<a href="a.html">a</a>', "a.html": '<a href="b.html">b</a>',
                  "b.html": "b"})
    r = zubo.run("-d", "-r", "-nH", "-e", "robots=off",
                 f"http://carol:secret@127.0.0.1:{site.port}/index.html")
    assert r.status == 0, r.stderr
    log = site.access_log.read_text()
    referers = {line.split('"')[1].split()[1]: line.split('"')[3] for line in log.splitlines()}
    assert referers["/a.html"] == f"http://127.0.0.1:{site.port}/index.html"
    assert referers["/b.html"] == f"http://127.0.0.1:{site.port}/a.html"
    # The retrieval's own trace (its parse of the link) follows the decision on the same line.
    for page in ("a.html", "b.html"):
        assert (f"I've decided to load it -> parseurl (\"http://carol:xxxxxx@127.0.0.1:"
                f"{site.port}/{page}\")") in r.stderr
    assert "secret" not in r.stderr


def test_depth_limit_and_non_html_documents_in_the_trace(zubo, serve):
    site = serve({"index.html": '<a href="a.html">a</a> <img src="i.gif">',
                  "a.html": '<a href="b.html">b</a>', "i.gif": "GIF89a", "b.html": "b"})
    r = zubo.run("-d", "-r", "-l", "1", "-nH", "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    # a.html is fetched but not scanned; the image is not chased.
    assert r.stderr.count("Recursion depth 2 exceeded max. depth 1.\n") == 1
    assert "i.gif is not text/html so we don't chase.\n" in r.stderr
    assert "/b.html" not in site.requests()


def test_one_run_spans_every_command_line_url(zubo, serve):
    site = serve({"one.html": '<a href="x.html">x</a>',
                  "two.html": '<a href="two.html">me</a> <a href="x.html">x</a>', "x.html": "x"})
    r = zubo.run("-r", "-nH", "-e", "robots=off", site.url + "one.html", site.url + "two.html")
    assert r.status == 0, r.stderr
    # x.html is known from the first URL's walk; the second top-level page is not in the list
    # of the run, so its link to itself fetches it once more.
    assert site.requests() == ["/one.html", "/x.html", "/two.html", "/two.html"]


def served_connections(site, count):
    """The connection of each of the first `count` requests; nginx may write its log line just
    after the client has the answer, so this waits (up to five seconds) for all of them."""
    deadline = time.monotonic() + 5
    while len(site.connections()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return site.connections()[:count]


def test_keep_alive_carries_a_whole_run_on_one_connection(zubo, serve):
    # robots.txt (missing: a 404 with a body), the pages, a link that is not there and a
    # directory without its slash (a redirection) all go over one connection with --keep-alive;
    # without it every request has its own. The two mirrors are the same, byte for byte.
    files = dict(CHAIN)
    files["index.html"] += ' <a href="gone.html">gone</a> <a href="sub">sub</a>'
    files["sub/index.html"] = '<a href="../b.html">b</a> <img src="pic.gif">'
    files["sub/pic.gif"] = b"GIF89a" + bytes(range(256)) * 40
    site = serve(files)
    r = zubo.run("-r", "-l", "0", "-d", "--keep-alive", "-P", "kept", site.url)
    assert "Reusing connection to" in r.stderr
    count = 12  # the seven of CHAIN ("/" and index.html), robots.txt, gone.html, sub, sub/, pic.gif
    assert {"/", "/robots.txt", "/gone.html", "/sub", "/sub/", "/sub/pic.gif"} <= set(
        site.requests())
    assert len(set(served_connections(site, count))) == 1, r.stderr

    plain = zubo.run("-r", "-l", "0", "-P", "plain", site.url)
    assert "Reusing" not in plain.stderr
    fresh_connections = served_connections(site, 2 * count)[count:]
    assert len(set(fresh_connections)) == len(fresh_connections) == count

    kept, fresh = zubo.workdir / "kept", zubo.workdir / "plain"
    assert tree(kept) == tree(fresh)
    for name in tree(kept):
        assert (kept / name).read_bytes() == (fresh / name).read_bytes(), name
    assert (kept / "127.0.0.1" / "sub" / "pic.gif").read_bytes() == files["sub/pic.gif"]


# A chain of pages whose links mix every form conversion treats differently: absolute, from the
# root, relative, to a page fetched deeper, to one the walk refuses, to an image, and a page
# with more links than a short list holds. Links that name the host "localhost" are converted
# only by the walk (the final pass looks URLs up as written, and the walk saved them under
# 127.0.0.1), so they show the walk's own conversion.
MARKED_SITE = {
    "index.html": '<a href="http://127.0.0.1:{PORT}/c/1.html">one</a> <img src="/img/p.gif">'
                  ' <a href="/skip/no.html">excluded</a> <a href="wide.html">wide</a>',
    "c/1.html": '<a href="/c/2.html">two</a> <a href="http://127.0.0.1:{PORT}/index.html">up</a>',
    "c/2.html": '<img src="../img/q.gif"> <a href="http://localhost:{PORT}/c/3.html#end">3</a>',
    "c/3.html": '<a href="/img/p.gif">p</a> <a href="http://localhost:{PORT}/img/r.gif">r</a>'
                ' <a href="/c/1.html">back</a> <a href="http://localhost:{PORT}/c/4.html">4</a>',
    "c/4.html": "end",
    "wide.html": "".join(f'<a href="/w/{i}.html">{i}</a> ' for i in range(100)),
    "img/p.gif": "GIF89a", "img/q.gif": "GIF89a", "img/r.gif": "GIF89a",
    "skip/no.html": "no",
}
MARKED_SITE.update({f"w/{i}.html": f'<a href="/c/{i % 5}.html">c</a>' for i in range(100)})


@pytest.mark.parametrize("args", [["-k"], ["-k", "-l", "3"], ["--local-links", "--page-assets"],
                                  ["-k", "--keep-originals"]], ids=" ".join)
def test_conversion_is_the_same_with_and_without_debug_output(zubo, serve, args):
    # The walk lets go of an open page's links once they are walked and keeps only those to
    # rewrite; with -d it keeps every link to log it. Both must convert every page alike.
    site = serve(MARKED_SITE)
    trees = []
    for extra in ([], ["-d"]):
        out = zubo.workdir / ("debug" if extra else "plain")
        out.mkdir()
        r = zubo.run("-r", "-nH", "-X", "/skip", *args, *extra, site.url + "index.html", cwd=out)
        assert r.status == 0, r.stderr
        trees.append({str(p.relative_to(out)): p.read_bytes() for p in out.rglob("*")
                      if p.is_file()})
    plain, debug = trees
    assert plain == debug
    assert b'href="c/1.html"' in plain["index.html"]
    if args in (["-k"], ["--local-links", "--page-assets"]):  # the whole chain, converted twice
        assert plain["c/2.html"].startswith(b'<img src="../img/q.gif"> <a href="3.html#end">')
        assert b'href="../img/r.gif"' in plain["c/3.html"]
        assert plain["c/3.html"].endswith(b'<a href="4.html">4</a>')
