"""A scripted HTTP/1.1 server for the parallel-retrieval tests: each connection is served in its
own thread, so that several clients' requests overlap, and each request is answered by its path.
A path's answer is a Route: a body (the connection kept open when the request asks for
keep-alive), optionally a status answered to its
first few requests (429 with Retry-After, say) or a stall after the headers. The server may also
reset every connection beyond the first `accept_first` it accepted. Every request is logged with
the connection's serial number and the times it arrived and was answered. It runs in threads of
the test process on 127.0.0.1; every wait is bounded."""
import re
import socket
import struct
import threading
import time
from dataclasses import dataclass


@dataclass
class Route:
    body: bytes = b""
    # The first `refuse` requests of the path get this status line and headers (no body).
    refuse: int = 0
    refusal: bytes = b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"
    # Sends the headers of `body`, then nothing, until the client closes (at most `hold` s).
    stall: bool = False
    hold: float = 20.0
    delay: float = 0.0  # seconds to think before answering


@dataclass
class Logged:
    connection: int
    path: str
    start: float  # time.time() when the request line arrived
    end: float = 0.0  # when the answer was sent (or the stall ended)
    status: int = 0


class PathServer:
    def __init__(self, routes: dict, accept_first: int = 0):
        self.routes = routes
        self.accept_first = accept_first  # 0: accept every connection
        self.log: list[Logged] = []
        self.accepted = 0
        self.reset = 0
        self._answered: dict[str, int] = {}
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        for t in self._threads:
            t.join(timeout=30)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def entries(self) -> list:
        with self._lock:
            return sorted(self.log, key=lambda e: e.start)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                serial = self.accepted
            if self.accept_first and serial > self.accept_first:
                # An abortive close: the client sees "Connection reset by peer".
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                with self._lock:
                    self.reset += 1
                continue
            t = threading.Thread(target=self._connection, args=(conn, serial), daemon=True)
            self._threads.append(t)
            t.start()

    def _read_head(self, conn, pending: bytes):
        """One request head (up to its empty line) and what followed it; None when the client
        closed or stayed silent for 10 s."""
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in pending:
            if time.monotonic() > deadline or self._stop.is_set() or len(pending) > 65536:
                return None
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            pending += chunk
        head, _, rest = pending.partition(b"\r\n\r\n")
        return head, rest

    def _connection(self, conn, serial):
        conn.settimeout(0.2)
        pending = b""
        with conn:
            while not self._stop.is_set():
                got = self._read_head(conn, pending)
                if got is None:
                    return
                head, pending = got
                parts = head.split(b"\r\n", 1)[0].split(b" ")
                path = parts[1].decode("latin-1") if len(parts) > 1 else ""
                entry = Logged(serial, path, time.time())
                with self._lock:
                    self.log.append(entry)
                    count = self._answered.get(path, 0)
                    self._answered[path] = count + 1
                keep = re.search(rb"(?im)^connection:[ \t]*keep-alive", head) is not None
                if not self._answer(conn, path, count, entry, keep) or not keep:
                    return

    def _answer(self, conn, path, count, entry, keep) -> bool:
        """Answers one request, keeping the connection open for the next one when the request
        asked for it (as an HTTP/1.0 client does); False when the connection is to close."""
        connection = b"Connection: keep-alive\r\n" if keep else b"Connection: close\r\n"
        route = self.routes.get(path)
        try:
            if route is not None and route.delay:
                time.sleep(route.delay)
            if route is None:
                entry.status = 404
                conn.sendall(b"HTTP/1.1 404 Not Found\r\n" + connection + b"Content-Length: 0\r\n\r\n")
            elif count < route.refuse:
                entry.status = int(route.refusal.split(b" ")[1])
                conn.sendall(route.refusal + connection + b"Content-Length: 0\r\n\r\n")
            else:
                entry.status = 200
                headers = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           + connection + b"Content-Length: %d\r\n\r\n" % len(route.body))
                if route.stall:
                    conn.sendall(headers)
                    self._wait_for_close(conn, route.hold)
                    entry.end = time.time()
                    return False
                conn.sendall(headers + route.body)
        except OSError:
            entry.end = time.time()
            return False
        entry.end = time.time()
        return True

    def _wait_for_close(self, conn, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
