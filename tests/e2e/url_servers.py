"""A scripted HTTP server for the URL and dispatcher tests: each path answers from a table
(status, extra headers, body), and every request path is recorded. It runs in a thread of the
test process on a free loopback port and is shut down by the test."""
import http.server
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):  # noqa: N802 (the library's name)
        server = self.server
        with server.lock:
            server.requests.append(self.path)
            server.authorizations.append(self.headers.get("Authorization"))
        status, headers, body = server.routes.get(self.path, (404, {}, b"not here\n"))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ScriptedHttpServer:
    """Serves `routes` ({path: (status, headers, body)}) on 127.0.0.1 at a free port."""

    def __init__(self, routes=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.routes = dict(routes or {})
        self.httpd.requests = []
        self.httpd.authorizations = []  # the Authorization header of each request, or None
        self.httpd.lock = threading.Lock()
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def route(self, path, status=200, headers=None, body=b""):
        self.httpd.routes[path] = (status, headers or {}, body)

    def redirect(self, path, location, status=302):
        self.route(path, status, {"Location": location})

    @property
    def requests(self):
        with self.httpd.lock:
            return list(self.httpd.requests)

    @property
    def authorizations(self):
        with self.httpd.lock:
            return list(self.httpd.authorizations)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)
