"""The limits a user puts on a run: --limit-rate against nginx serving a large file, and
--deadline against servers that trickle their answer (body or head) or never finish a
connection, where the idle time-out -T never fires. Bad values of either option stop the run
before anything is fetched."""
import os
import re
import socket
import time

import pytest

from http_servers import NginxServer
from servers.http_script import PAUSE, Reply, ScriptServer


def test_rate_limit_holds_for_a_large_file(zubo, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    body = os.urandom(4 << 20)
    (root / "big.bin").write_bytes(body)
    server = NginxServer(tmp_path / "nginx", root)
    try:
        start = time.monotonic()
        r = zubo.run("--limit-rate=1m", server.url("/big.bin"), timeout=60)
        seconds = time.monotonic() - start
    finally:
        server.stop()
    assert r.status == 0, r.stderr
    assert (zubo.workdir / "big.bin").read_bytes() == body
    # The whole run at 1 MiB/s, within 15 %: never faster (a loaded machine only slows it).
    limit = 1 << 20
    assert len(body) / seconds <= limit * 1.15, seconds
    assert len(body) / seconds >= limit * 0.85, seconds
    # The result line shows the limited rate.
    shown = re.search(r"\(([\d.]+) (KB|MB)/s\) - `big.bin' saved", r.stderr)
    assert shown, r.stderr
    rate = float(shown.group(1)) * (1024 if shown.group(2) == "KB" else 1 << 20)
    assert limit * 0.85 <= rate <= limit * 1.15, shown.group(0)


def trickled(data: bytes) -> bytes:
    """`data` sent one byte every PAUSE seconds."""
    return b"{pause}".join(data[i:i + 1] for i in range(len(data)))


HEAD = b"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n"
BODY = b"0123456789abcdefghijklmnopqrstuvwxyzABCD"


def test_deadline_ends_a_trickling_body_and_the_next_try_resumes(zubo):
    with ScriptServer([Reply(HEAD + trickled(BODY))]) as server:
        r = zubo.run("--deadline=2", "-t", "2", server.url("/slow.bin"), timeout=60)
        requests = server.requests
    assert r.status == 1, r.stderr
    ends = re.findall(r"- Deadline of 2 seconds reached at byte (\d+)/40\. ", r.stderr)
    assert len(ends) == 2, r.stderr
    assert "(try: 2)" in r.stderr and r.stderr.rstrip().endswith("Giving up.")
    assert len(requests) == 2
    first = int(ends[0])
    assert 0 < first < 40
    assert b"Range: bytes=%d-" % first in requests[1]
    # The partial file stays, ready for another run.
    kept = (zubo.workdir / "slow.bin").read_bytes()
    assert 0 < len(kept) < 40 and BODY.startswith(kept)


def test_deadline_with_continue_asks_a_range_on_every_try(zubo):
    (zubo.workdir / "slow.bin").write_bytes(b"0123")
    with ScriptServer([Reply(HEAD + trickled(BODY))]) as server:
        r = zubo.run("-c", "--deadline=1", "-t", "2", server.url("/slow.bin"), timeout=60)
        requests = server.requests
    assert r.status == 1, r.stderr
    assert r.stderr.count("Deadline of 1 second reached") == 2, r.stderr
    assert len(requests) == 2
    assert b"Range: bytes=4-" in requests[0]
    assert re.search(rb"Range: bytes=\d+-", requests[1])
    assert (zubo.workdir / "slow.bin").exists()


def test_deadline_ends_a_trickling_head(zubo):
    with ScriptServer([Reply(trickled(HEAD) + BODY)]) as server:
        r = zubo.run("--deadline=2", "-t", "1", server.url("/slow.bin"), timeout=60)
    assert r.status == 1, r.stderr
    assert "Deadline of 2 seconds reached in headers.\n" in r.stderr, r.stderr
    assert "Giving up." in r.stderr


def test_deadline_ends_a_connection_that_is_never_accepted(zubo):
    # A listener whose queue is full: the kernel leaves further connections unanswered.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(4):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                fillers.append(s)
            time.sleep(0.2)
            r = zubo.run("--deadline=1", "-t", "2", f"http://127.0.0.1:{port}/x", timeout=60)
        finally:
            for s in fillers:
                s.close()
    assert r.status == 1, r.stderr
    assert r.stderr.count("Deadline of 1 second reached while connecting.\n") == 2, r.stderr


@pytest.mark.parametrize("option, value", [
    ("--limit-rate", "0"),
    ("--limit-rate", "-1"),
    ("--limit-rate", "k"),
    ("--limit-rate", "10q"),
    ("--limit-rate", "99999999999999999999"),
    ("--deadline", "0"),
    ("--deadline", "-5"),
    ("--deadline", "1.5"),
    ("--deadline", "99999999999999999999"),
])
def test_bad_limits_stop_the_run(zubo, option, value):
    with ScriptServer([Reply(HEAD + BODY)]) as server:
        r = zubo.run(f"{option}={value}", server.url("/x"), timeout=30)
        requests = server.requests
    command = option.lstrip("-").replace("-", "")
    assert r.status == 1
    assert f"{command}: Invalid specification `{value}'\n" in r.stdout, r.stdout + r.stderr
    assert requests == []
    assert not (zubo.workdir / "x").exists()
