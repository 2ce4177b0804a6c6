"""FTP over IPv6 against pyftpdlib listening on ::1: the data connection is negotiated with EPSV
(passive) or EPRT (active), since PASV and PORT cannot carry an IPv6 address, with the same
fallback from passive to active as over IPv4; single files, recursion, globbing, the index
page, and the names the log and the local tree give an IPv6 host."""
import pytest

from ftp_servers import PyFtpd
from test_ftp_real import build_tree


def start(tmp_path, epsv=None):
    root = tmp_path / "srv"
    root.mkdir()
    files = build_tree(root)
    server = PyFtpd(root, tmp_path, host="::1", epsv=epsv).start()
    server.files = files
    return server


@pytest.fixture
def out(tmp_path):
    path = tmp_path / "out"
    path.mkdir()
    return path


# (mode options, how the server answers EPSV, announcements in order, words never sent)
MODES = {
    "passive": (["--passive-ftp"], None, ["==> EPSV ... done."], ["PASV", "EPRT", "PORT"]),
    "active": ([], None, ["==> EPRT ... done."], ["PASV", "EPSV", "PORT"]),
    "epsv-refused": (["--passive-ftp"], "refused",
                     ["==> EPSV ... \nCannot initiate EPSV transfer.\n", "==> EPRT ... done."],
                     ["PASV", "PORT"]),
    "epsv-garbled": (["--passive-ftp"], "garbled",
                     ["==> EPSV ... \nCannot parse EPSV response.\n", "==> EPRT ... done."],
                     ["PASV", "PORT"]),
}


@pytest.mark.parametrize("mode", MODES)
def test_single_file(zubo, tmp_path, out, mode):
    options, epsv, announced, never = MODES[mode]
    server = start(tmp_path, epsv)
    try:
        r = zubo.run("-T", "20", *options, server.url("/pub/big.bin"), cwd=out)
        traced = zubo.run("-T", "20", "-S", "-O", "-", *options, server.url("/pub/a.txt"),
                          cwd=out)
    finally:
        server.stop()
    assert r.status == 0, r.stderr
    assert (out / "big.bin").read_bytes() == server.files["pub/big.bin"]
    assert f"Connecting to [::1]:{server.port}... connected!\n" in r.stderr
    pos = 0
    for text in announced:
        found = r.stderr.find(text, pos)
        assert found >= 0, f"{text!r} not in order:\n{r.stderr}"
        pos = found + len(text)
    assert traced.status == 0 and traced.stdout_bytes == b"alpha\n", traced.stderr
    sent = [line[4:] for line in traced.stderr.splitlines() if line.startswith("--> ")]
    for word in never:
        assert not any(c.startswith(word) for c in sent), sent


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_recursive_tree_under_the_bracketed_host(zubo, tmp_path, out, mode):
    options = MODES[mode][0]
    server = start(tmp_path)
    try:
        r = zubo.run("-T", "20", "-r", *options, server.url("/pub/"), cwd=out)
    finally:
        server.stop()
    assert r.status == 0, r.stderr
    host_dir = out / "[::1]"
    for rel, data in server.files.items():
        assert (host_dir / rel).read_bytes() == data, rel
    assert sorted(p.name for p in out.iterdir()) == ["[::1]"]


def test_glob_and_index_page(zubo, tmp_path, out):
    server = start(tmp_path)
    try:
        r = zubo.run("-T", "20", server.url("/pub/*.txt"), cwd=out)
        index = zubo.run("-T", "20", "-O", "-", server.url("/pub/"), cwd=out)
    finally:
        server.stop()
    assert r.status == 0, r.stderr
    assert sorted(p.name for p in out.iterdir() if not p.name.startswith(".")) == \
        ["a.txt", "b.txt"]
    assert (out / "a.txt").read_bytes() == b"alpha\n"
    assert index.status == 0, index.stderr
    page = index.stdout
    assert f"Index of /pub on [::1]:{server.port}" in page
    assert f'<a href="ftp://[::1]:{server.port}/pub/a.txt">a.txt</a>' in page
