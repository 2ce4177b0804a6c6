"""Small loopback servers for the command-line tests: a TCP server that accepts and never
answers (to hold zubo inside a retrieval while a signal is sent), and a plain HTTP server with a
few fixed documents. Both run in threads of the test process, bind 127.0.0.1 on a free port, and
are closed by the test; every wait is bounded."""
import http.server
import socket
import threading

DOCUMENT = bytes(range(256)) * 20  # 5120 bytes, binary on purpose


class SilentServer:
    """Accepts connections and keeps them open without sending a byte."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self._connected = threading.Event()
        self._stop = threading.Event()
        self.sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/silent"

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections.append(conn)
            self._connected.set()

    def wait_connected(self, timeout=10.0) -> bool:
        return self._connected.wait(timeout)

    def drop_connections(self):
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self.connections.clear()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.drop_connections()
        self.sock.close()


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the library's name)
        if self.path == "/missing":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(DOCUMENT)))
        self.end_headers()
        self.wfile.write(DOCUMENT)

    def log_message(self, *args):
        pass


class DocumentServer:
    """HTTP server on 127.0.0.1: every path serves DOCUMENT, except /missing (404)."""

    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.timeout = 1
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(timeout=5)
