"""Two documents of one run that the naming rule brings to one local name ("100%25.html" and
"100_.html" are both "100_.html") are both kept: the later one is saved under a numbered name
(NAME.1), the log says so, converted links lead to each document's own copy, and a second run
with -nc or -N finds the same names. Real servers: nginx for HTTP, pyftpdlib for FTP."""
import pytest

from ftp_servers import PyFtpd
from nginx_site import write_site
from test_recursive import serve  # noqa: F401 (a fixture)

LINE = "`{0}' is the local name of another document of this run; saving as `{0}.1'."

# (link of the first document, its file on the server, link of the second, its file, the name)
PAIRS = [
    ("100%25.html", "100%.html", "100_.html", "100_.html", "100_.html"),
    ("p.txt?x=1", "p.txt", "p.txt_3Fx=1", "p.txt_3Fx=1", "p.txt_3Fx=1"),
    ("c%01.txt", "c\x01.txt", "c_01.txt", "c_01.txt", "c_01.txt"),
]


def site_of(pairs):
    files, links = {}, []
    for i, (first, first_file, second, second_file, _) in enumerate(pairs):
        files[first_file] = f"first {i}"
        files[second_file] = f"second {i}"
        links += [f'<a href="{first}">1</a>', f'<a href="{second}">2</a>']
    files["index.html"] = " ".join(links)
    return files


@pytest.fixture
def site(serve):
    return serve(site_of(PAIRS))


@pytest.mark.parametrize("layout", [[], ["-nd"]])
def test_both_documents_are_kept_and_links_lead_to_their_own(zubo, site, layout):
    r = zubo.run("-r", "-k", "-e", "robots=off", *layout, site.url)
    assert r.status == 0, r.stderr
    root = zubo.workdir / ("" if layout else "127.0.0.1")
    prefix = "127.0.0.1/"
    hrefs = []
    for i, (first, _, second, _, name) in enumerate(PAIRS):
        assert (root / name).read_text() == f"first {i}"
        assert (root / f"{name}.1").read_text() == f"second {i}"
        # Flat names are numbered for the first file, on disk by then, as ever.
        assert (LINE.format(prefix + name) in r.stderr) == (not layout)
        hrefs += [f'<a href="{first}">1</a>', f'<a href="{name}.1">2</a>']
    # The relative link to the second document would reach the first one's copy: it is
    # rewritten to the numbered copy; the first document's link stays as the server wrote it.
    assert (root / "index.html").read_text() == " ".join(hrefs)


@pytest.mark.parametrize("again,skipped", [("-nc", "already there, will not retrieve"),
                                           ("-N", "is more recent, not retrieving")])
def test_a_second_run_finds_the_same_names(zubo, site, again, skipped):
    r = zubo.run("-r", "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    root = zubo.workdir / "127.0.0.1"
    r = zubo.run("-r", "-e", "robots=off", again, site.url)
    assert r.status == 0, r.stderr
    for i, (_, _, _, _, name) in enumerate(PAIRS):
        assert (root / name).read_text() == f"first {i}"
        assert (root / f"{name}.1").read_text() == f"second {i}"
        assert not (root / f"{name}.2").exists()
        assert any(f"`127.0.0.1/{name}.1'" in line and skipped in line
                   for line in r.stderr.splitlines()), r.stderr
    assert "saved [" not in r.stderr


def test_a_file_on_disk_before_the_run_is_no_clash(zubo, site):
    # Kept by -nc as ever; the run's second document under the same name is still numbered.
    (zubo.workdir / "127.0.0.1").mkdir()
    (zubo.workdir / "127.0.0.1" / "100_.html").write_text("mine")
    r = zubo.run("-r", "-nc", "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    root = zubo.workdir / "127.0.0.1"
    assert "File `127.0.0.1/100_.html' already there" in r.stderr
    assert (root / "100_.html").read_text() == "mine"
    assert (root / "100_.html.1").read_text() == "second 0"


@pytest.mark.parametrize("layout", [[], ["-nd"]])
def test_ftp_listing_entries_that_share_a_name(zubo, tmp_path_factory, layout):
    root = tmp_path_factory.mktemp("ftp-root")
    write_site(root, {"d/100%.txt": "percent", "d/100_.txt": "underscore",
                      "d/a?b": "question", "d/a_3Fb": "plain"})
    with PyFtpd(root, tmp_path_factory.mktemp("ftp-work")) as ftp:
        r = zubo.run("-r", *layout, ftp.url("/d/"), timeout=60)
        assert r.status == 0, r.stderr
        local = zubo.workdir / ("" if layout else "127.0.0.1/d")
        # The listing gives the names in its own order; each file keeps its own bytes.
        got = {(local / n).read_text() for n in ["100_.txt", "100_.txt.1", "a_3Fb", "a_3Fb.1"]}
        assert got == {"percent", "underscore", "question", "plain"}
        assert ("is the local name of another document of this run" in r.stderr) == (not layout)
        before = {n: (local / n).read_text() for n in ["100_.txt", "100_.txt.1"]}
        if not layout:
            r = zubo.run("-r", "-nc", ftp.url("/d/"), timeout=60)
            assert r.status == 0, r.stderr
            assert {n: (local / n).read_text() for n in before} == before
            assert not (local / "100_.txt.2").exists()
