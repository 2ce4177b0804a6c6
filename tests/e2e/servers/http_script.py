"""A scripted HTTP server for the end-to-end tests: it records every byte each client
connection sends and answers request N with reply N of its script (the last reply is
repeated, or, with cycle=True, the script starts over). A reply in "keep" mode leaves the
connection open for the next request when the request asked for keep-alive (HTTP/1.0) or did
not ask to close it (HTTP/1.1), as a persistent server does. Replies can also misbehave on purpose: stay silent, hang after the headers, send
headers without end, or pause in the middle ("{pause}" in the data). It runs in a thread of the
test process on 127.0.0.1; every wait is bounded."""
import re
import socket
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    data: bytes = b""
    # close: send data, then close. hang: send data, keep the connection open until the client
    # closes it (or `hold` seconds pass). endless: send data, then header lines without end
    # until the client closes (or `limit` bytes were sent). keep: send data, then answer the
    # next request on the same connection with the next reply, when this request asked for
    # keep-alive (else as close). The bytes "{pause}" in data are not sent: the server waits
    # PAUSE seconds there.
    mode: str = "close"
    hold: float = 20.0
    limit: int = 64 << 20


PAUSE = 0.5


def _keeps_connection(request: bytes) -> bool:
    """Whether a request lets its connection stay open: HTTP/1.0 asks with "Connection:
    keep-alive", HTTP/1.1 keeps it unless it says "Connection: close"."""
    if re.match(rb"[A-Z]+ \S+ HTTP/1\.1\r\n", request):
        return not re.search(rb"(?im)^connection:[ \t]*close", request)
    return bool(re.search(rb"(?im)^connection:[ \t]*keep-alive", request))


@dataclass
class Connection:
    request: bytes = b""  # every request made on the connection, one after the other
    closed_by_client: bool = False


class ScriptServer:
    def __init__(self, replies, read_timeout=5.0, cycle=False):
        self.cycle = cycle
        self.replies = [r if isinstance(r, Reply) else Reply(r) for r in replies]
        self.read_timeout = read_timeout
        self.connections: list[Connection] = []
        self._answered = 0  # replies taken so far: request N gets reply N
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def requests(self) -> list[bytes]:
        return [c.request for c in self.connections]

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            record = Connection()
            self.connections.append(record)
            reply = self._next_reply()
            with conn:
                try:
                    self._answer(conn, record, reply)
                except OSError:
                    record.closed_by_client = True

    def _next_reply(self):
        index = self._answered
        self._answered += 1
        if not self.replies:
            return Reply()
        if self.cycle:
            return self.replies[index % len(self.replies)]
        return self.replies[min(index, len(self.replies) - 1)]

    def _read_request(self, conn, record, start=0):
        """Reads one request (up to its empty line) onto record.request from offset `start`;
        False when the client sent nothing more (it closed, or the time ran out)."""
        conn.settimeout(0.2)
        deadline = time.monotonic() + self.read_timeout
        while b"\r\n\r\n" not in record.request[start:] and len(record.request) < (1 << 20):
            if time.monotonic() > deadline or self._stop.is_set():
                break
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                record.closed_by_client = True
                break
            record.request += chunk
        return len(record.request) > start

    def _wait_for_close(self, conn, record, seconds):
        conn.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                if not conn.recv(65536):
                    record.closed_by_client = True
                    return
            except socket.timeout:
                continue

    def _send(self, conn, data):
        parts = data.split(b"{pause}")
        for k, part in enumerate(parts):
            if k:
                time.sleep(PAUSE)
            if part:
                conn.sendall(part)

    def _answer(self, conn, record, reply):
        start = 0
        self._read_request(conn, record)
        while True:
            conn.settimeout(10)
            self._send(conn, reply.data)
            asked = _keeps_connection(record.request[start:])
            if reply.mode != "keep" or not asked:
                break
            start = len(record.request)
            if not self._read_request(conn, record, start):
                return
            reply = self._next_reply()
        if reply.mode == "hang":
            self._wait_for_close(conn, record, reply.hold)
        elif reply.mode == "endless":
            line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
            sent = 0
            deadline = time.monotonic() + 60
            while sent < reply.limit and time.monotonic() < deadline and not self._stop.is_set():
                conn.sendall(line * 64)
                sent += len(line) * 64
