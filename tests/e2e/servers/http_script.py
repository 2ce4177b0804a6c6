"""A scripted HTTP server for the end-to-end tests: it records every byte each client
connection sends and answers connection N with reply N of its script (the last reply is
repeated, or, with cycle=True, the script starts over). Replies can also misbehave on purpose: stay silent, hang after the headers, or send
headers without end. It runs in a thread of the test process on 127.0.0.1; every wait is
bounded."""
import socket
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    data: bytes = b""
    # close: send data, then close. hang: send data, keep the connection open until the client
    # closes it (or `hold` seconds pass). endless: send data, then header lines without end
    # until the client closes (or `limit` bytes were sent).
    mode: str = "close"
    hold: float = 20.0
    limit: int = 64 << 20


@dataclass
class Connection:
    request: bytes = b""
    closed_by_client: bool = False


class ScriptServer:
    def __init__(self, replies, read_timeout=5.0, cycle=False):
        self.cycle = cycle
        self.replies = [r if isinstance(r, Reply) else Reply(r) for r in replies]
        self.read_timeout = read_timeout
        self.connections: list[Connection] = []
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
            index = len(self.connections)
            self.connections.append(record)
            reply = self._reply_for(index)
            with conn:
                try:
                    self._answer(conn, record, reply)
                except OSError:
                    record.closed_by_client = True

    def _reply_for(self, index):
        if not self.replies:
            return Reply()
        if self.cycle:
            return self.replies[index % len(self.replies)]
        return self.replies[min(index, len(self.replies) - 1)]

    def _read_request(self, conn, record):
        conn.settimeout(0.2)
        deadline = time.monotonic() + self.read_timeout
        while b"\r\n\r\n" not in record.request and len(record.request) < (1 << 20):
            if time.monotonic() > deadline or self._stop.is_set():
                return
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            record.request += chunk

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

    def _answer(self, conn, record, reply):
        self._read_request(conn, record)
        conn.settimeout(10)
        if reply.data:
            conn.sendall(reply.data)
        if reply.mode == "hang":
            self._wait_for_close(conn, record, reply.hold)
        elif reply.mode == "endless":
            line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
            sent = 0
            deadline = time.monotonic() + 60
            while sent < reply.limit and time.monotonic() < deadline and not self._stop.is_set():
                conn.sendall(line * 64)
                sent += len(line) * 64
