"""The progress display as a person and a script meet it: under a pseudo-terminal the bar is the
default, redraws one line in place within the terminal's width (also after a resize), and ends
with the final line and the saved line; through a pipe, into a log file, or with a dot style
chosen, the output is the dots, byte for byte."""
import fcntl
import os
import pty
import re
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest

MiB = 1 << 20


class PacedServer:
    """HTTP on 127.0.0.1 that sends each body in blocks with a pause between them, so the
    client has time to redraw. `announce` is the Content-Length sent (None: no length); a Range
    request gets the rest from its start. Every wait is bounded."""

    def __init__(self, size, announce="size", block=64 << 10, pause=0.05):
        self.size = size
        self.announce = size if announce == "size" else announce
        self.block = block
        self.pause = pause
        self.requests = []
        self.started = threading.Event()  # the body began
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                try:
                    self._answer(conn)
                except OSError:
                    pass

    def _answer(self, conn):
        conn.settimeout(5)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        self.requests.append(request)
        m = re.search(rb"\r\nRange: bytes=(\d+)-", request)
        start = int(m.group(1)) if m else 0
        head = "HTTP/1.0 206 Partial\r\n" if m else "HTTP/1.0 200 OK\r\n"
        head += "Content-Type: application/octet-stream\r\n"
        if self.announce is not None:
            head += f"Content-Length: {self.announce - start}\r\n"
            if m:
                head += f"Content-Range: bytes {start}-{self.announce - 1}/{self.announce}\r\n"
        conn.sendall(head.encode() + b"\r\n")
        self.started.set()
        sent = start
        deadline = time.monotonic() + 60
        while sent < self.size and not self._stop.is_set() and time.monotonic() < deadline:
            n = min(self.block, self.size - sent)
            conn.sendall(b"z" * n)
            sent += n
            time.sleep(self.pause)


def set_width(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


class Terminal:
    """Runs zubo with its standard error stream (and, with both=True, its standard output) on a
    pseudo-terminal of `columns` columns, and collects what the terminal received."""

    def __init__(self, zubo, args, columns, both=False):
        self.master, slave = pty.openpty()
        set_width(self.master, columns)
        self.received = bytearray()
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            [str(zubo.binary), *args], cwd=zubo.workdir, env=zubo.env(),
            stdin=subprocess.DEVNULL, stdout=slave if both else subprocess.PIPE, stderr=slave)
        os.close(slave)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # every writer is gone
                return
            if not data:
                return
            with self._lock:
                self.received += data

    def text(self):
        with self._lock:
            return bytes(self.received).decode("latin-1")

    def resize(self, columns):
        set_width(self.master, columns)
        os.kill(self.proc.pid, signal.SIGWINCH)

    def wait_for(self, predicate, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate(self.text()):
                return True
            time.sleep(0.02)
        return False

    def finish(self, seconds=60):
        try:
            self.proc.wait(timeout=seconds)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
            self._reader.join(timeout=10)
            os.close(self.master)
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode


def draws(text):
    """Every stretch the bar drew: what follows each carriage return up to the next one or the
    end of the line (a pseudo-terminal turns "\n" into "\r\n", which is taken back first)."""
    text = text.replace("\r\n", "\n")
    out = []
    for line in text.split("\n"):
        out.extend(line.split("\r")[1:])
    return out


def final_and_saved(text, name, size):
    """The final line of the bar and the saved line after it."""
    text = text.replace("\r\n", "\n")
    m = re.search(r"\r([^\r\n]*)\n\n(\d\d:\d\d:\d\d \([^)]*\) - `%s' saved \[%d(/\d+)?\]\n\n)"
                  % (re.escape(name), size), text)
    assert m, text[-600:]
    return m.group(1), m.group(2)


def dot_rows(size):
    """The dots of the default style for a complete download of `size` bytes."""
    out, dots, rows, row = "\n    0K ->", 0, 0, 50 * 1024
    for _ in range(size // 1024):
        if dots % 10 == 0:
            out += " "
        out += "."
        dots += 1
        if dots == 50:
            dots, rows = 0, rows + 1
            out += " [%3d%%]" % int(100.0 * rows * row / size)
            out += "\n%5dK ->" % (rows * 50)
    for d in range(dots, 50):
        out += "  " if d % 10 == 0 else " "
    out += " [%3d%%]" % int(100.0 * (rows * row + dots * 1024 + size % 1024) / size)
    return out + "\n\n"


@pytest.fixture
def paced():
    servers = []

    def make(*args, **kwargs):
        servers.append(PacedServer(*args, **kwargs))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


@pytest.mark.parametrize("columns", [1, 2, 5, 10, 20, 40, 80, 132])
def test_bar_is_the_default_on_a_terminal_and_fits_its_width(zubo, paced, columns):
    server = paced(2 * MiB)
    term = Terminal(zubo, [server.url("/dir/file.bin")], columns)
    assert term.finish() == 0
    text = term.text()
    assert "K ->" not in text and " .........." not in text  # no dot rows
    shown = draws(text)
    assert len(shown) >= 3  # redrawn in place, several times
    assert all(len(d) <= max(columns - 1, 0) for d in shown), [d for d in shown if len(d) >= columns]
    assert all(int(p) <= 100 for d in shown for p in re.findall(r"(\d+)%", d))
    final, saved = final_and_saved(text, "file.bin", 2 * MiB)
    assert saved.endswith("saved [2097152/2097152]\n\n")
    if columns >= 80:
        assert re.fullmatch(r"file\.bin 100% \[=+\] 2\.00MB +\S+/s +in \S+s", final), final
    assert (zubo.workdir / "file.bin").stat().st_size == 2 * MiB


def test_bar_follows_a_width_change_mid_transfer(zubo, paced):
    server = paced(3 * MiB, pause=0.08)
    term = Terminal(zubo, [server.url("/file.bin")], 100)
    assert term.wait_for(lambda t: len(draws(t)) >= 2)
    before = len(draws(term.text()))
    term.resize(30)
    assert term.finish() == 0
    after = draws(term.text())[before:]
    bars = [d for d in after if "%" in d]
    assert bars and all(len(d) <= 29 for d in after)
    assert any(len(d) == 29 for d in bars)  # redrawn to the full new width


LONG = "n" * 120 + "-" + "m" * 120 + ".iso"


@pytest.mark.parametrize("name,announce,shown", [
    # Control bytes in the URL never reach the terminal: the local name holds them encoded.
    ("/a%01b%1b%07c.bin", "size", r"a_01\S*c\.bin"),
    # No length: no percentage, the time so far.
    ("/nolength.bin", None, r"nolength\.bin"),
    # More bytes than announced: never above 100 %.
    ("/lied.bin", MiB, r"lied\.bin"),
    # A name of hundreds of characters: shortened in the middle.
    ("/" + LONG, "size", r"n+(~|\.\.\.)m+\.iso"),
], ids=["control-bytes", "no-length", "longer-than-announced", "long-name"])
def test_bad_input_keeps_one_line_within_the_width(zubo, paced, name, announce, shown):
    server = paced(2 * MiB, announce=announce)
    term = Terminal(zubo, ["-t", "1", server.url(name)], 60)
    assert term.finish() == 0
    text = term.text()
    assert not re.search(r"[\x00-\x08\x0b-\x0c\x0e-\x1f\x7f]", text), repr(text[:200])
    shown_draws = draws(text)
    assert shown_draws and all(len(d) <= 59 for d in shown_draws)
    assert all(int(p) <= 100 for d in shown_draws for p in re.findall(r"(\d+)%", d))
    assert all(re.match(shown + " ", d) for d in shown_draws if d.strip()), shown_draws[:3]
    final = shown_draws[-1]
    assert "2.00MB" in final
    if announce is None:
        assert not any("%" in d for d in shown_draws)
        assert re.search(r" in \S+s$", final)
    else:
        assert "100%" in final


def test_a_resumed_transfer_draws_the_old_part_apart(zubo, paced):
    server = paced(2 * MiB)
    (zubo.workdir / "file.bin").write_bytes(b"z" * MiB)
    term = Terminal(zubo, ["-c", server.url("/file.bin")], 80)
    assert term.finish() == 0
    final, saved = final_and_saved(term.text(), "file.bin", 2 * MiB)
    assert b"Range: bytes=1048576-" in server.requests[0]
    cells = re.search(r"\[([^\]]*)\]", final).group(1)
    assert cells == "+" * (len(cells) // 2) + "=" * (len(cells) - len(cells) // 2)
    assert (zubo.workdir / "file.bin").read_bytes() == b"z" * (2 * MiB)


def test_a_message_during_the_bar_gets_its_own_line(zubo, paced):
    # A hang-up moves the log into a file; its message (on standard output, the same terminal)
    # must not land on the bar's line, and the file gets no redraws.
    server = paced(3 * MiB, pause=0.08)
    term = Terminal(zubo, [server.url("/file.bin")], 80, both=True)
    assert term.wait_for(lambda t: len(draws(t)) >= 2)
    os.kill(term.proc.pid, signal.SIGHUP)
    assert term.finish() == 0
    text = term.text().replace("\r\n", "\n")
    assert re.search(r"\r[^\r\n]*%[^\r\n]*\nSIGHUP received, redirecting output to `zubo-log'\.\n$",
                     text), text[-300:]
    log = (zubo.workdir / "zubo-log").read_text("latin-1")
    assert "\r" not in log
    assert re.search(r"\nfile\.bin 100% \[=+\] 3\.00MB .* in \S+s\n\n.*saved \[3145728/3145728\]",
                     log), log[-400:]


def test_dots_stay_byte_for_byte_in_pipes_and_log_files(zubo, paced):
    size = 200 * 1024 + 77
    server = paced(size, block=8192, pause=0)
    expected = "Length: 204,877 [application/octet-stream]\n" + dot_rows(size)

    # Standard error through a pipe.
    r = zubo.run(server.url("/a.bin"))
    assert r.status == 0 and expected in r.stderr and "\r" not in r.stderr

    # A log file, with the terminal right there: the log file has the dots, even with the bar
    # asked for by name.
    for args in (["-o", "run.log"], ["-o", "run.log", "--dot-style=bar"], ["-a", "run.log"]):
        (zubo.workdir / "run.log").unlink(missing_ok=True)
        term = Terminal(zubo, [*args, server.url("/b.bin")], 80)
        assert term.finish() == 0
        assert term.text() == ""
        log = (zubo.workdir / "run.log").read_text("latin-1")
        assert expected in log and "\r" not in log

    # On the terminal, a dot style chosen (by option or startup file) keeps the dots.
    (zubo.home / ".zuborc").write_text("dotstyle = default\n")
    term = Terminal(zubo, [server.url("/c.bin")], 80)
    assert term.finish() == 0
    assert expected.replace("\n", "\r\n") in term.text() and draws(term.text()) == []
    (zubo.home / ".zuborc").unlink()
    term = Terminal(zubo, ["--dot-style=binary", server.url("/d.bin")], 80)
    assert term.finish() == 0
    assert "384K ->" not in term.text() and "\r\n    0K ->" in term.text()


@pytest.mark.parametrize("option", ["-q", "-nv"])
def test_quiet_and_non_verbose_get_no_bar(zubo, paced, option):
    server = paced(256 * 1024)
    term = Terminal(zubo, [option, server.url("/q.bin")], 80)
    assert term.finish() == 0
    text = term.text()
    assert "%" not in text and draws(text) == []
    if option == "-nv":
        assert "URL:" in text and "q.bin" in text
    else:
        assert text == ""


def test_ftp_transfers_draw_the_bar_too(zubo, tmp_path):
    from ftp_servers import Vsftpd
    if not Vsftpd.available():
        pytest.fail("vsftpd is not installed (scripts/setup installs it)")
    root = tmp_path / "srv"
    root.mkdir()
    whole = bytes(range(256)) * (12 * 1024)  # 3 MiB
    (root / "big.bin").write_bytes(whole)
    for path in (tmp_path, root):
        os.chmod(path, 0o755)
    (zubo.workdir / "big.bin").write_bytes(whole[:MiB])
    with Vsftpd(root, tmp_path) as server:
        term = Terminal(zubo, ["-c", "-T", "20", server.url("/big.bin")], 80)
        assert term.finish() == 0
    text = term.text()
    assert "K ->" not in text
    assert all(len(d) <= 79 for d in draws(text))
    final, saved = final_and_saved(text, "big.bin", 3 * MiB)
    # The size announced by the server makes a percentage; the part kept from before is "+".
    assert re.fullmatch(r"big\.bin 100% \[\++=+\] 3\.00MB +\S+/s +in \S+s", final), final
    assert (zubo.workdir / "big.bin").read_bytes() == whole
