"""A scripted HTTP/2 server over TLS for the end-to-end tests, built on python3-h2. It serves a
small site (path -> Page, or path -> (headers, body)) on 127.0.0.1 and records, per connection,
every request (stream id, method, path, headers) and what became of it, so that tests can count
connections and streams and see what the client asked for.

It misbehaves on purpose where asked, per path (Page.mode) or for the whole server:
  per path   "reset"   headers, `cut` bytes of the body, then RST_STREAM INTERNAL_ERROR
             "refuse"  RST_STREAM REFUSED_STREAM before any headers
             "stall"   headers and `cut` bytes of the body, then nothing more, ever
             "drop"    headers and `cut` bytes of the body, then the TCP connection ends
                       (no GOAWAY, no close_notify), as when a server dies
             "huge"    a header block that decodes to `huge_size` bytes: "bomb" repeats one
                       indexed header (one byte on the wire per 4 KiB decoded), "wide" sends
                       distinct headers (as large on the wire); both in HEADERS +
                       CONTINUATION frames
           A Page misbehaves for its first `times` requests (None: always), then answers
           normally; Page.delay holds every answer back that many seconds (to make the
           client's streams overlap); Page.interim heads (103 Early Hints, say) go before the
           answer and Page.trailers after its body, in a HEADERS frame with END_STREAM;
           normal answers honour "Range: bytes=N-" and gzip the body when Page.gzip is set
           and the request accepts gzip.
  server     goaway_after=K   on the first `goaway_connections` connections, answer the first
                              K requests, wait (a bounded while) until the client asks for
                              more, then GOAWAY (last stream id = the K-th request's, 0 when
                              K is 0) and close, leaving every later stream unanswered
             max_streams=N    advertise SETTINGS_MAX_CONCURRENT_STREAMS N; a client that
                              opens more streams at once is a protocol error (recorded)
             mode="window0"   advertise SETTINGS_INITIAL_WINDOW_SIZE 0, never send
                              WINDOW_UPDATE, never answer
             mode="garbage"   select h2 in ALPN, then send bytes that are no HTTP/2
                              (`garbage`: random bytes by default, or an HTTP/1.1 response)
             mode="http1"     offer only http/1.1 in ALPN and answer plain HTTP/1.1
Each connection runs on a thread of the test process; every wait is bounded."""
import gzip
import random
import re
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

IDLE = 30.0  # the longest a connection waits for the client, in seconds
SEND_TIMEOUT = 10.0


@dataclass
class Page:
    body: bytes = b""
    headers: list = field(default_factory=list)  # extra (name, value) response headers
    status: int = 200
    mode: str = "normal"  # normal, reset, refuse, stall, drop, huge
    cut: int = 0  # body bytes sent before a reset, a stall or a drop
    times: int | None = None  # misbehave for the first `times` requests only
    gzip: bool = False
    huge: str = "bomb"  # bomb or wide
    huge_size: int = 8 << 20  # decoded size of the huge header block
    delay: float = 0.0  # seconds before the answer (or the misbehaviour) begins
    interim: list = field(default_factory=list)  # 1xx heads sent first, each a header list
    trailers: list = field(default_factory=list)  # a HEADERS frame after the body ends it


@dataclass
class Request:
    stream_id: int | None  # None on an HTTP/1.1 connection
    headers: list  # (name, value) as received, pseudo-headers included (on HTTP/1.1, names
    # in lower case, the request line as :method and :path)
    outcome: str = "pending"  # answered, reset, refused, stalled, dropped, ignored, cancelled

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None

    @property
    def path(self):
        return self.header(":path")

    @property
    def method(self):
        return self.header(":method")


@dataclass
class Connection:
    protocol: str | None = None  # what ALPN selected
    requests: list = field(default_factory=list)
    goaway_last_stream: int | None = None  # set when this server sent GOAWAY
    client_goaway: bool = False  # the client ended the connection with GOAWAY
    closed_by_client: bool = False
    sent: int = 0  # bytes of HTTP/2 frames sent
    most_open: int = 0  # the most requests that were awaiting their answers at once
    error: str | None = None  # a failed handshake, or a protocol error in the client's frames
    broken: str | None = None  # the socket failed (the client reset the connection, say)

    def paths(self, outcome=None):
        return [r.path for r in self.requests if outcome is None or r.outcome == outcome]


def _random_garbage(size=4096, seed=7):
    data = bytearray(random.Random(seed).randbytes(size))
    data[3] = 0xEE  # never a SETTINGS frame type by chance
    return bytes(data)


GARBAGE_RANDOM = _random_garbage()
GARBAGE_HTTP1 = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nwrong\n"


class H2Server:
    def __init__(self, site, cert, key, mode="h2", goaway_after=None, goaway_connections=1,
                 garbage=GARBAGE_RANDOM, max_streams=100):
        self.site = {p: v if isinstance(v, Page) else Page(body=v[1], headers=list(v[0]))
                     for p, v in site.items()}
        self.mode = mode
        self.goaway_after = goaway_after
        self.goaway_connections = goaway_connections
        self.garbage = garbage
        self.max_streams = max_streams
        self.connections: list[Connection] = []
        self._misbehaved: dict[str, int] = {}
        self._lock = threading.Lock()
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(str(cert), str(key))
        self._ctx.set_alpn_protocols(["http/1.1"] if mode == "http1" else ["h2"])
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def url(self, path="/"):
        return f"https://127.0.0.1:{self.port}{path}"

    @property
    def requests(self):
        """Every request of every connection, in the order of the connections."""
        return [r for c in self.connections for r in c.requests]

    def requests_for(self, path):
        return [r for r in self.requests if r.path == path]

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)
        for t in list(self._threads):
            t.join(timeout=30)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- connections -------------------------------------------------------------------------

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                raw, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            record = Connection()
            with self._lock:
                index = len(self.connections)
                self.connections.append(record)
            t = threading.Thread(target=self._serve, args=(raw, record, index), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, raw, record, index):
        raw.settimeout(SEND_TIMEOUT)
        try:
            sock = self._ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            record.error = f"handshake: {e}"
            raw.close()
            return
        record.protocol = sock.selected_alpn_protocol()
        try:
            if self.mode == "http1":
                self._serve_http1(sock, record)
            elif self.mode == "garbage":
                self._serve_garbage(sock, record)
            else:
                goaway = self.goaway_after if index < self.goaway_connections else None
                _H2Session(self, sock, record, goaway).run()
        except (OSError, ssl.SSLError) as e:
            record.closed_by_client = True
            record.broken = str(e)
        except h2.exceptions.H2Error as e:  # a fault of this server's script, most likely
            record.error = record.error or f"server: {type(e).__name__}: {e}"
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _recv(self, sock, record, seconds):
        """Bytes from the client within `seconds`: b"" when it closed, None on no data."""
        sock.settimeout(0.1)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self._stop.is_set():
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except ssl.SSLWantReadError:
                continue
            if not data:
                record.closed_by_client = True
            return data
        return None

    def _hold(self, sock, record, seconds=IDLE):
        """Reads and drops what the client sends until it closes or the time is up."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            data = self._recv(sock, record, deadline - time.monotonic())
            if not data:
                return

    def _serve_garbage(self, sock, record):
        self._recv(sock, record, 1.0)  # the client's preface, if it sends one at once
        sock.settimeout(SEND_TIMEOUT)
        sock.sendall(self.garbage)
        self._hold(sock, record)

    def _serve_http1(self, sock, record):
        head = b""
        deadline = time.monotonic() + IDLE
        while b"\r\n\r\n" not in head and len(head) < (1 << 16) and time.monotonic() < deadline:
            data = self._recv(sock, record, deadline - time.monotonic())
            if not data:
                return
            head += data
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = [(":method", method), (":path", target)]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        request = Request(None, headers)
        record.requests.append(request)
        status, out_headers, body = self.answer(request)
        reason = {200: "OK", 206: "Partial Content", 404: "Not Found"}.get(status, "Whatever")
        text = f"HTTP/1.1 {status} {reason}\r\n" + "".join(
            f"{k}: {v}\r\n" for k, v in out_headers) + "Connection: close\r\n\r\n"
        sock.settimeout(SEND_TIMEOUT)
        sock.sendall(text.encode("latin-1") + (b"" if method == "HEAD" else body))
        request.outcome = "answered"
        sock.shutdown(socket.SHUT_WR)  # the end of the answer; TLS ends without close_notify
        self._hold(sock, record, 5.0)

    # --- pages -------------------------------------------------------------------------------

    def misbehaves(self, path, page):
        """True when this request of `path` gets the page's misbehaviour."""
        if page.mode == "normal":
            return False
        with self._lock:
            done = self._misbehaved.get(path, 0)
            if page.times is not None and done >= page.times:
                return False
            self._misbehaved[path] = done + 1
            return True

    def answer(self, request):
        """The normal answer to a request: (status, headers, body)."""
        page = self.site.get(request.path.split("?")[0] if request.path else "")
        if page is None:
            return 404, [("content-type", "text/plain"), ("content-length", "10")], b"Not found\n"
        body, headers = page.body, [(k.lower(), v) for k, v in page.headers]
        if "content-type" not in dict(headers):
            html = body.lstrip().startswith(b"<")
            headers.append(("content-type", "text/html" if html else "application/octet-stream"))
        if page.gzip and "gzip" in (request.header("accept-encoding") or ""):
            body = gzip.compress(body, mtime=0)
            headers.append(("content-encoding", "gzip"))
        status = page.status
        m = re.fullmatch(r"bytes=(\d+)-", request.header("range") or "")
        if m and status == 200 and not {"content-encoding", "content-length"} & set(dict(headers)):
            start = int(m.group(1))
            if start < len(body):
                headers.append(("content-range", f"bytes {start}-{len(body) - 1}/{len(body)}"))
                body, status = body[start:], 206
        headers.append(("accept-ranges", "bytes"))
        if "content-length" not in dict(headers):  # a page may announce a length that lies
            headers.append(("content-length", str(len(body))))
        return status, headers, body


@dataclass
class _Outgoing:
    request: Request
    data: bytes
    then: str  # end, reset, stall or drop, once `data` is sent
    sent: int = 0  # bytes of `data` sent so far


class _H2Session:
    """One HTTP/2 connection: reads frames, answers streams as their windows allow."""

    def __init__(self, server, sock, record, goaway_after):
        self.server, self.sock, self.record = server, sock, record
        self.goaway_after = goaway_after
        self.accepted: list[int] = []  # streams this connection answers (under GOAWAY)
        self.accepted_done_at: float | None = None
        self.goaway_sent = False
        self.dropping = False
        self.outgoing: dict[int, _Outgoing] = {}
        self.by_stream: dict[int, Request] = {}
        self.delayed: list[tuple[float, Request]] = []  # answers due at a time
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        settings = {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: server.max_streams}
        if server.mode == "window0":
            settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = 0
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.settimeout(SEND_TIMEOUT)
            self.sock.sendall(data)
            self.record.sent += len(data)

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        idle_until = time.monotonic() + IDLE
        while time.monotonic() < idle_until and not self.server._stop.is_set():
            data = self.server._recv(self.sock, self.record, 0.1)
            if data == b"":
                return
            if data:
                idle_until = time.monotonic() + IDLE
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    self.record.error = f"{type(e).__name__}: {e}"
                    self.flush()
                    return
                self.on_events(events)
                if self.record.client_goaway:
                    self.flush()
                    return
            self.answer_delayed()
            self.pump()
            self.flush()
            if self.dropping:
                self.sock.shutdown(socket.SHUT_WR)  # plain TCP end: no TLS close_notify
                self.server._hold(self.sock, self.record, 5.0)
                return
            if self.goaway_due():
                self.go_away()
                return

    def on_events(self, events):
        for event in events:
            try:
                self.on_event(event)
            except h2.exceptions.StreamClosedError as e:
                self.stream_reset_by_client(e.stream_id)

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.on_request(event.stream_id, list(event.headers))
        elif isinstance(event, h2.events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.stream_reset_by_client(event.stream_id)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.record.client_goaway = True

    def stream_reset_by_client(self, stream_id):
        """The client reset a stream (maybe before this server answered it)."""
        self.outgoing.pop(stream_id, None)
        request = self.by_stream.get(stream_id)
        if request is not None and request.outcome in ("pending", "stalled"):
            request.outcome = "cancelled"

    def on_request(self, stream_id, headers):
        request = Request(stream_id, headers)
        self.record.requests.append(request)
        self.by_stream[stream_id] = request
        if self.server.mode == "window0":
            request.outcome = "ignored"
            return
        if self.goaway_sent or (self.goaway_after is not None
                                and len(self.accepted) >= self.goaway_after):
            request.outcome = "ignored"
            return
        if self.goaway_after is not None:
            self.accepted.append(stream_id)
        waiting = sum(1 for r in self.record.requests if r.outcome == "pending")
        self.record.most_open = max(self.record.most_open, waiting)
        page = self.server.site.get((request.path or "").split("?")[0])
        if page is not None and page.delay:
            self.delayed.append((time.monotonic() + page.delay, request))
            return
        self.respond(request)

    def answer_delayed(self):
        now = time.monotonic()
        for item in [d for d in self.delayed if d[0] <= now]:
            self.delayed.remove(item)
            if item[1].outcome != "pending":
                continue  # the client gave up on it meanwhile
            try:
                self.respond(item[1])
            except h2.exceptions.StreamClosedError:
                self.stream_reset_by_client(item[1].stream_id)

    def respond(self, request):
        stream_id = request.stream_id
        path = (request.path or "").split("?")[0]
        page = self.server.site.get(path)
        if page is not None and self.server.misbehaves(path, page):
            self.misbehave(request, page)
            return
        for interim in page.interim if page is not None else []:
            self.conn.send_headers(stream_id, interim)
        status, out_headers, body = self.server.answer(request)
        head = [(":status", str(status))] + out_headers
        if request.method == "HEAD" or not body:
            self.conn.send_headers(stream_id, head, end_stream=True)
            request.outcome = "answered"
            return
        self.conn.send_headers(stream_id, head)
        self.outgoing[stream_id] = _Outgoing(request, body, "end")

    def misbehave(self, request, page):
        sid = request.stream_id
        if page.mode == "refuse":
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
            request.outcome = "refused"
            return
        status, out_headers, body = self.server.answer(request)
        head = [(":status", str(status))] + out_headers
        if page.mode == "huge":
            self.send_huge_headers(sid, page)
            request.outcome = "answered"
            return
        self.conn.send_headers(sid, head)
        self.outgoing[sid] = _Outgoing(request, body[:page.cut],
                                       page.mode)

    def send_huge_headers(self, sid, page):
        """A bodiless 200 whose header block decodes to page.huge_size bytes, framed by hand
        (HEADERS, then CONTINUATION frames) so that megabytes cost no time here."""
        self.flush()
        encoder = self.conn.encoder
        filler_len = encoder.header_table_size - 32 - len("x-filler")
        head = [(":status", "200"), ("content-type", "text/plain"), ("content-length", "0")]
        if page.huge == "bomb" and filler_len >= 256:
            # One header that fills the dynamic table, then the same again and again: each
            # repeat is one byte on the wire (index 62, the newest entry), filler_len decoded.
            block = encoder.encode(head + [("x-filler", "a" * filler_len)])
            block += b"\xbe" * (page.huge_size // filler_len + 1)
        else:
            # Distinct literal headers, never indexed: as large on the wire as decoded.
            block = bytearray(encoder.encode(head))
            value = b"b" * 1000
            for i in range(page.huge_size // 1030 + 1):
                name = b"x-filler-%d" % i
                block += bytes([0x00, len(name)]) + name + b"\x7f\xe9\x06" + value  # length 1000
            block = bytes(block)
        size = self.conn.max_outbound_frame_size
        frames = []
        for k in range(0, len(block), size):
            cls = hyperframe.frame.HeadersFrame if k == 0 else hyperframe.frame.ContinuationFrame
            frame = cls(sid, data=block[k:k + size])
            if k == 0:
                frame.flags.add("END_STREAM")
            if k + size >= len(block):
                frame.flags.add("END_HEADERS")
            frames.append(frame.serialize())
        data = b"".join(frames)
        self.sock.settimeout(SEND_TIMEOUT)
        self.sock.sendall(data)
        self.record.sent += len(data)

    def pump(self):
        for sid, out in list(self.outgoing.items()):
            try:
                while out.sent < len(out.data):
                    window = min(self.conn.local_flow_control_window(sid),
                                 self.conn.max_outbound_frame_size)
                    if window <= 0:
                        break
                    chunk = out.data[out.sent:out.sent + window]
                    out.sent += len(chunk)
                    self.conn.send_data(sid, chunk)
                if out.sent < len(out.data):
                    continue
                del self.outgoing[sid]
                if out.then == "end":
                    page = self.server.site.get((out.request.path or "").split("?")[0])
                    if page is not None and page.trailers:
                        self.conn.send_headers(sid, page.trailers, end_stream=True)
                    else:
                        self.conn.end_stream(sid)
                    out.request.outcome = "answered"
                elif out.then == "reset":
                    self.conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
                    out.request.outcome = "reset"
                elif out.then == "drop":
                    out.request.outcome = "dropped"
                    self.dropping = True
                else:
                    out.request.outcome = "stalled"
            except h2.exceptions.StreamClosedError:
                self.outgoing.pop(sid, None)

    def goaway_due(self):
        """After the K accepted streams are done and one more request came (or 2 s passed):
        the client then has a request in flight that this connection will never answer."""
        if self.goaway_after is None or len(self.accepted) < self.goaway_after:
            return False
        if any(self.by_stream[s].outcome == "pending" for s in self.accepted):
            return False
        if self.accepted_done_at is None:
            self.accepted_done_at = time.monotonic()
        more = len(self.record.requests) > len(self.accepted)
        return more or time.monotonic() - self.accepted_done_at > 2.0

    def go_away(self):
        # The frame is written by hand: h2 would close its state machine and refuse the frames
        # the client may still send before it reads the GOAWAY, which are recorded here.
        last = max(self.accepted, default=0)
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = h2.errors.ErrorCodes.NO_ERROR
        self.sock.settimeout(SEND_TIMEOUT)
        self.sock.sendall(frame.serialize())
        self.record.sent += len(frame.serialize())
        self.record.goaway_last_stream = last
        # Read on until the client closes (or a while), so that nothing it still sends resets
        # the TCP connection before it has read the GOAWAY; streams opened meanwhile stay
        # unanswered.
        self.goaway_sent = True
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and not self.record.client_goaway:
            data = self.server._recv(self.sock, self.record, deadline - time.monotonic())
            if not data:
                break
            try:
                self.on_events(self.conn.receive_data(data))
                self.flush()
            except h2.exceptions.ProtocolError:
                break


def _main():
    """By hand: serves a small site until interrupted (or 120 s), for a look with a reference
    client, e.g. `curl --http2 -k -v https://127.0.0.1:PORT/reset`; prints what it recorded."""
    import argparse
    parser = argparse.ArgumentParser(description=_main.__doc__)
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--mode", default="h2", choices=["h2", "window0", "garbage", "http1"])
    parser.add_argument("--goaway-after", type=int)
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args()
    body = bytes(range(256)) * 1024
    site = {"/": Page(body=b'<a href="/big">big</a>\n'), "/big": Page(body=body),
            "/gzip": Page(body=b"compressed when asked\n" * 100, gzip=True),
            "/reset": Page(body=body, mode="reset", cut=5000),
            "/refuse-once": Page(body=b"asked twice\n", mode="refuse", times=1),
            "/stall": Page(body=body, mode="stall", cut=5000),
            "/drop": Page(body=body, mode="drop", cut=5000),
            "/bomb": Page(mode="huge", huge_size=64 << 20),
            "/wide": Page(mode="huge", huge="wide", huge_size=4 << 20)}
    with H2Server(site, args.cert, args.key, mode=args.mode,
                  goaway_after=args.goaway_after) as server:
        print(server.url(), "serves", " ".join(site), flush=True)
        try:
            time.sleep(args.seconds)
        except KeyboardInterrupt:
            pass
    for k, c in enumerate(server.connections):
        print(k, c.protocol, "goaway", c.goaway_last_stream, "error", c.error,
              [(r.stream_id, r.method, r.path, r.outcome) for r in c.requests])


if __name__ == "__main__":
    _main()
