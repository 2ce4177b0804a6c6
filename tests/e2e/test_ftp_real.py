"""FTP against real servers that no one here wrote (pyftpdlib and vsftpd on loopback): single
files in both modes, resumption, listings, globbing, recursion with times and -N."""
import calendar
import os

import pytest

from ftp_servers import PyFtpd, Vsftpd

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
