"""FTP against real servers that no one here wrote (pyftpdlib and vsftpd on loopback): single
files in both modes, resumption, listings, globbing, recursion with times and -N, and local
names that are the same as HTTP's (nginx serving the same tree)."""
import calendar
import os

import pytest

from ftp_servers import PyFtpd, Vsftpd
from http_servers import NginxServer

# 3 February 2001, midnight UTC: old enough for listings to show the date with a year, so the
# listed time is exact (the client runs with TZ=UTC, the servers list in UTC).
OLD = calendar.timegm((2001, 2, 3, 0, 0, 0))


def blob(n, salt=0):
    return bytes((i * 31 + salt + i // 997) & 0xFF for i in range(n))


def build_tree(root):
    files = {
        "pub/big.bin": blob(3 * 1024 * 1024 + 17),
        "pub/a.txt": b"alpha\n",
        "pub/b.txt": b"bravo\n",
        "pub/c.dat": blob(5000, 3),
        "pub/sub/d.txt": b"delta\n",
        "pub/sub/deeper/e.bin": blob(70000, 5),
    }
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (OLD, OLD))
    return files


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def server(request, tmp_path):
    root = tmp_path / "srv"
    root.mkdir()
    files = build_tree(root)
    os.chmod(tmp_path, 0o755)
    for dirpath, dirnames, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    cls = PyFtpd if request.param == "pyftpdlib" else Vsftpd
    if cls is Vsftpd and not Vsftpd.available():
        pytest.fail("vsftpd is not installed (scripts/setup installs it)")
    srv = cls(root, tmp_path)
    srv.files = files
    with srv:
        yield srv


@pytest.fixture
def out(tmp_path):
    path = tmp_path / "out"
    path.mkdir()
    return path


@pytest.mark.parametrize("mode", [[], ["--passive-ftp"]], ids=["active", "passive"])
def test_single_file(zubo, server, out, mode):
    r = zubo.run("-T", "20", *mode, server.url("/pub/big.bin"), cwd=out)
    assert r.status == 0, r.stderr
    assert (out / "big.bin").read_bytes() == server.files["pub/big.bin"]
    if server.name == "vsftpd":  # pyftpdlib does not announce the size
        assert "Length: 3,145,745 (unauthoritative)" in r.stderr


@pytest.mark.parametrize("mode", [[], ["--passive-ftp"]], ids=["active", "passive"])
def test_resume_partial_file(zubo, server, out, mode):
    whole = server.files["pub/big.bin"]
    (out / "big.bin").write_bytes(whole[:1000001])
    r = zubo.run("-T", "20", "-c", *mode, server.url("/pub/big.bin"), cwd=out)
    assert r.status == 0, r.stderr
    assert "==> REST 1000001 ... done." in r.stderr
    assert (out / "big.bin").read_bytes() == whole


def test_directory_index_of_a_real_listing(zubo, server, out):
    r = zubo.run("-T", "20", server.url("/pub/"), cwd=out)
    assert r.status == 0, r.stderr
    page = (out / "index.html").read_text()
    port = server.port
    assert f'File        <a href="ftp://127.0.0.1:{port}/pub/a.txt">a.txt</a>  (6 bytes)' in page
    assert f'Directory   <a href="ftp://127.0.0.1:{port}/pub/sub/">sub/</a>' in page
    assert "  2001 Feb 03        File        " in page
    assert not (out / ".listing").exists()


def test_glob_fetches_only_matches(zubo, server, out):
    r = zubo.run("-T", "20", "--passive-ftp", server.url("/pub/*.txt"), cwd=out)
    assert r.status == 0, r.stderr
    assert sorted(p.name for p in out.iterdir()) == ["a.txt", "b.txt"]
    assert r.stderr.count("Logging in as") == 1


def test_recursive_mirror_with_times_then_timestamping(zubo, server, out):
    r = zubo.run("-T", "20", "-r", "-nH", "--passive-ftp", server.url("/pub/"), cwd=out)
    assert r.status == 0, r.stderr
    for rel, data in server.files.items():
        local = out / rel
        assert local.read_bytes() == data, rel
        assert int(local.stat().st_mtime) == OLD, rel
        assert local.stat().st_mode & 0o777 == 0o644, rel
    assert not list(out.rglob(".listing"))

    again = zubo.run("-T", "20", "-r", "-N", "-nH", "--passive-ftp", server.url("/pub/"),
                     cwd=out)
    assert again.status == 0, again.stderr
    assert again.stderr.count("is more recent, not retrieving.") == len(server.files)
    assert "==> RETR" not in again.stderr


def test_recursion_depth_limit(zubo, server, out):
    r = zubo.run("-T", "20", "-r", "-l", "1", "-nH", server.url("/pub/"), cwd=out)
    assert r.status == 0, r.stderr
    assert (out / "pub/a.txt").exists()
    assert not (out / "pub/sub").exists()


@pytest.fixture
def pyftpd_user(tmp_path):
    root = tmp_path / "srv"
    root.mkdir()
    srv = PyFtpd(root, tmp_path, user="carol:pw9")
    srv.files = build_tree(root)
    with srv:
        yield srv


def test_credentials_from_url_and_netrc(zubo, pyftpd_user, out):
    server = pyftpd_user
    r = zubo.run("-T", "20", server.url("/pub/a.txt", user="carol:pw9"), cwd=out)
    assert r.status == 0, r.stderr
    assert "pw9" not in r.stderr
    (zubo.home / ".netrc").write_text("machine 127.0.0.1 login carol password pw9\n")
    (zubo.home / ".netrc").chmod(0o600)
    r = zubo.run("-T", "20", "-O", "b.txt", "-S", server.url("/pub/b.txt", user="carol"), cwd=out)
    assert r.status == 0, r.stderr
    assert "pw9" not in r.stderr
    assert "--> PASS Bknaon Bwrdg!" in r.stderr
    assert (out / "b.txt").read_bytes() == b"bravo\n"
    bad = zubo.run("-T", "20", "-t", "3", server.url("/pub/a.txt", user="carol:wrong"), cwd=out)
    assert bad.status == 1
    assert "Login incorrect." in bad.stderr


def test_recursion_below_a_login_directory_that_is_not_the_root(zubo, tmp_path, out):
    # The user is logged in to /home/carol; a tree of the same names at the root must not be
    # what the recursion enters.
    root = tmp_path / "srv"
    build_tree(root / "home" / "carol")
    (root / "pub" / "sub").mkdir(parents=True)
    (root / "pub" / "sub" / "d.txt").write_bytes(b"planted at the root\n")
    with PyFtpd(root, tmp_path, user="carol:pw9", home="/home/carol") as server:
        r = zubo.run("-T", "20", "-r", "-nH", "-S", server.url("/pub/", user="carol:pw9"),
                     cwd=out)
    assert r.status == 0, r.stderr
    assert "--> CWD /home/carol/pub/sub\r\n" in r.stderr
    assert (out / "pub/sub/d.txt").read_bytes() == b"delta\n"
    assert (out / "pub/sub/deeper/e.bin").read_bytes() == blob(70000, 5)
    assert (out / "pub/a.txt").read_bytes() == b"alpha\n"


# Remote paths that need escaping (as a URL writes them), and the one local name each gets over
# HTTP and FTP alike. Over HTTP a "?" starts a query (nginx serves "page" for "page?id=1"); over
# FTP it is part of the name.
ESCAPED_PATHS = {
    "/dir%20with%20space/inner.txt": "dir_20with_20space/inner.txt",
    "/dir%20with%20space/50%25.txt": "dir_20with_20space/50_.txt",
    "/dir%20with%20space/page?id=1": "dir_20with_20space/page_3Fid=1",
    "/caf%C3%A9/%C3%A9t%C3%A9.txt": "caf\u00e9/\u00e9t\u00e9.txt",
}
SERVED_FILES = {
    "dir with space/inner.txt": b"inner\n",
    "dir with space/50%.txt": b"fifty\n",
    "dir with space/page": b"page\n",
    "dir with space/page?id=1": b"page\n",
    "caf\u00e9/\u00e9t\u00e9.txt": b"summer\n",
}


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_http_and_ftp_save_one_remote_path_alike(zubo, server, tmp_path):
    for rel, data in SERVED_FILES.items():
        path = server.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.parent.chmod(0o755)
        path.write_bytes(data)
        os.utime(path, (OLD, OLD))
    expected = sorted("127.0.0.1/" + local for local in ESCAPED_PATHS.values())
    nginx = NginxServer(tmp_path / "nginx", server.root)
    try:
        trees = {}
        for proto, url in (("http", nginx.url), ("ftp", server.url)):
            out = tmp_path / proto
            out.mkdir()
            r = zubo.run("-T", "20", "-x", *map(url, ESCAPED_PATHS), cwd=out)
            assert "ERROR" not in r.stderr and r.status == 0, r.stderr
            trees[proto] = out
            assert tree(out) == expected, proto
        for local in ESCAPED_PATHS.values():
            assert (trees["http"] / "127.0.0.1" / local).read_bytes() == \
                (trees["ftp"] / "127.0.0.1" / local).read_bytes(), local
        # What HTTP saved is what FTP finds: no-clobber fetches nothing over FTP.
        r = zubo.run("-T", "20", "-x", "-nc", *map(server.url, ESCAPED_PATHS), cwd=trees["http"])
        assert r.status == 0, r.stderr
        assert r.stderr.count("already there, not retrieving.") == len(ESCAPED_PATHS)
        assert "==> RETR" not in r.stderr
    finally:
        nginx.stop()

    # A recursive FTP mirror of the directory names its files as HTTP does, and time-stamping
    # finds every one of them on the second run.
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    url = server.url("/dir%20with%20space/")
    r = zubo.run("-T", "20", "-r", "--passive-ftp", url, cwd=mirror)
    assert r.status == 0, r.stderr
    names = ["inner.txt", "50_.txt", "page", "page_3Fid=1"]
    assert tree(mirror) == sorted("127.0.0.1/dir_20with_20space/" + n for n in names)
    again = zubo.run("-T", "20", "-r", "-N", "--passive-ftp", url, cwd=mirror)
    assert again.status == 0, again.stderr
    assert again.stderr.count("is more recent, not retrieving.") == len(names)
    assert "==> RETR" not in again.stderr


# A symbolic link is listed with its own size, the length of the target's path ("real.txt" is
# 8 bytes, "sub/d.txt" 9, "../sub/d.txt" 12), never the size of the file behind it, which is
# what RETR through the link delivers.
LINKS = {"pub/links/near.txt": "real.txt", "pub/links/nested.txt": "sub/d.txt",
         "pub/links/far.txt": "../sub/d.txt", "pub/links/twice.txt": "near.txt"}


@pytest.mark.parametrize("how", ["recursive", "direct"])
def test_retr_symlinks_fetches_the_file_behind_a_link_whatever_its_listed_size(
        zubo, server, out, how):
    (server.root / "pub/links/sub").mkdir(parents=True)
    (server.root / "pub/links/real.txt").write_bytes(b"real\n")
    (server.root / "pub/links/sub/d.txt").write_bytes(b"delta\n")
    for dirpath, _, _ in os.walk(server.root / "pub/links"):
        os.chmod(dirpath, 0o755)
    for rel, target in LINKS.items():
        (server.root / rel).symlink_to(target)
    expected = {"near.txt": b"real\n", "nested.txt": b"delta\n", "far.txt": b"delta\n",
                "twice.txt": b"real\n"}
    # With a listing (recursion, also for one file's URL) the link's listed size is at hand.
    if how == "recursive":
        runs = [("-nH", "/pub/links/")]
        saved = out / "pub/links"
    else:
        runs = [("-nd", "/pub/links/" + name) for name in expected]
        saved = out
    for naming, path in runs:
        r = zubo.run("-T", "20", "-t", "2", "-r", naming, "--retr-symlinks", "--passive-ftp",
                     server.url(path), cwd=out)
        assert r.status == 0, r.stderr
        assert "Data connection closed at byte" not in r.stderr
    got = {name: (saved / name).read_bytes() for name in expected}
    assert got == expected
    if how == "recursive":
        # real.txt and the two links that lead to it take its listed size; the links to files
        # of other directories have none (only sub/d.txt itself is listed with 6).
        assert r.stderr.count("Length: 5\n") == 3, r.stderr
        assert r.stderr.count("Length: 6\n") == 1, r.stderr
        assert (out / "pub/links/real.txt").read_bytes() == b"real\n"
        for name in expected:
            assert not (out / "pub/links" / name).is_symlink()
