"""FTP trees over several control connections (--connections): the files of a listing are
fetched by other transfer slots, each logged in on its own session, while the walk goes on
listing. The mirror, its times, the totals and the exit status are those of one connection;
the server never sees more sessions at once than the per-host cap, and a server that takes
fewer still gives every file."""
import calendar
import os
import re
import time

import pytest

from ftp_servers import PyFtpd, Vsftpd

# Early 2001, UTC: listings show these dates with a year, so the listed times are exact.
BASE = calendar.timegm((2001, 2, 3, 0, 0, 0))


def build_tree(root):
    """Four directories (two deep), 32 files of assorted sizes, each with a time of its own."""
    files = {}
    dirs = ["pub", "pub/alpha", "pub/alpha/deep", "pub/beta"]
    n = 0
    for d in dirs:
        for i in range(8):
            size = (n * 7919) % 90000 + (n % 3) * 300000
            files[f"{d}/f{i:02d}.bin"] = bytes((j * 13 + n) & 0xFF for j in range(size))
            n += 1
    for i, (rel, data) in enumerate(files.items()):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        when = BASE + i * 86400
        os.utime(path, (when, when))
    for dirpath, _, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
    return files


def snapshot(top):
    """Every regular file under `top`: its bytes and modification time."""
    out = {}
    for dirpath, _, names in os.walk(top):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = (f.read(), int(os.stat(path).st_mtime))
    return out


def totals(stderr):
    m = re.search(r"^Downloaded: .*$", stderr, re.M)
    return m.group(0) if m else None


def most_at_once(log_path):
    """The most sessions the server had open at once, from its "+"/"-" log."""
    level = peak = 0
    for line in log_path.read_text().split():
        level += 1 if line == "+" else -1
        peak = max(peak, level)
    return peak, log_path.read_text().count("+")


def quiet_log(log_path):
    """Waits (bounded) until the start-up probe's session has closed, then empties the log."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        text = log_path.read_text() if log_path.exists() else ""
        if text.count("-") >= text.count("+"):
            break
        time.sleep(0.05)
    log_path.write_text("")


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "srv"
    root.mkdir()
    os.chmod(tmp_path, 0o755)
    return root, build_tree(root)


def mirror(zubo, tmp_path, url, name, *extra):
    out = tmp_path / name
    out.mkdir()
    r = zubo.run("-T", "20", "-r", "-nH", "--passive-ftp", *extra, url, cwd=out, timeout=120)
    return r, out


@pytest.mark.parametrize("kind", ["pyftpdlib", "vsftpd"])
def test_tree_over_several_sessions_is_the_tree_of_one(zubo, tmp_path, tree, kind):
    root, files = tree
    log = tmp_path / "sessions.log"
    if kind == "vsftpd":
        if not Vsftpd.available():
            pytest.fail("vsftpd is not installed (scripts/setup installs it)")
        srv = Vsftpd(root, tmp_path)
    else:
        srv = PyFtpd(root, tmp_path, sessions=log)
    with srv:
        one, one_dir = mirror(zubo, tmp_path, srv.url("/pub/"), "one", "--connections=1")
        if kind == "pyftpdlib":
            quiet_log(log)
        four, four_dir = mirror(zubo, tmp_path, srv.url("/pub/"), "four", "--connections=4",
                                "--host-connections=3")
        if kind == "pyftpdlib":
            peak, sessions = most_at_once(log)
        again = zubo.run("-T", "20", "-r", "-N", "-nH", "--passive-ftp", "--connections=4",
                         srv.url("/pub/"), cwd=four_dir, timeout=120)

    assert one.status == 0 and four.status == 0, four.stderr
    wanted = {rel: data for rel, data in files.items()}
    got_one, got_four = snapshot(one_dir), snapshot(four_dir)
    assert {k: v[0] for k, v in got_one.items()} == wanted
    assert got_four == got_one
    assert totals(four.stderr) == totals(one.stderr) is not None
    if kind == "pyftpdlib":
        # The walk's own session counts: never more than three at once, and more than one.
        assert 1 < peak <= 3, (peak, sessions)
    assert again.status == 0, again.stderr
    assert "saved [" not in again.stderr.replace(".listing' saved", "")
    assert snapshot(four_dir) == got_four


@pytest.mark.parametrize("kind", ["pyftpdlib", "vsftpd"])
def test_server_that_takes_two_sessions_still_gives_every_file(zubo, tmp_path, tree, kind):
    root, files = tree
    if kind == "vsftpd":
        if not Vsftpd.available():
            pytest.fail("vsftpd is not installed (scripts/setup installs it)")
        srv = Vsftpd(root, tmp_path, max_per_ip=2)
    else:
        srv = PyFtpd(root, tmp_path, max_cons_per_ip=2)
    with srv:
        time.sleep(0.2)  # the start-up probe's session ends before the client's begin
        r, out = mirror(zubo, tmp_path, srv.url("/pub/"), "out", "--connections=4")
    assert r.status == 0, r.stderr
    assert {k: v[0] for k, v in snapshot(out).items()} == files
    assert totals(r.stderr) == f"Downloaded: {sum(map(len, files.values())):,} bytes in 32 files" \
        or "in 32 files" in totals(r.stderr)
