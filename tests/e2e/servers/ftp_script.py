"""A scripted FTP server for the end-to-end tests: it serves a small in-memory tree over real
passive and active data connections, records every command line it receives, and answers from
a script that can replace any reply, stay silent, break a data connection or send garbage.

Script keys (all optional):
  greeting      reply text to the connection (lines joined with CRLF; default "220 ready")
  users         {user: password}; absent: any user with any password
  skey          [sequence, seed, kind]: USER is answered "331 <kind> <sequence> <seed>" and
                PASS must carry the one-time response for the user's password ("s/key" or
                "opiekey"; the password comes from users, or "secret")
  files         {"/dir/name": "text" or {"size": n} or {"hex": "..."}}: the tree
  dirs          ["/empty"]: extra (empty) directories
  home          the directory a session starts in after login (default "/")
  listings      {"/dir": "raw LIST output"}: replaces the generated listing of a directory
  mtime         epoch seconds used for every generated listing line (default 2001-02-03 04:05)
  replies       {"VERB": [reply, ...]}: the next replies to VERB, used up in order; a reply
                is a text (CRLF added to each line), null for silence (the server reads on but
                never answers), "@close" to close the control connection, "@endless" for an
                endless stream of continuation lines, "@garbage" for bytes without a reply code
  data_limit    send at most this many bytes of a RETR, then close the data connection; a list
                gives one limit per transfer (null: no limit), used up in order
  data_stall    after data_limit bytes, keep the data connection open and silent (a list: one
                switch per transfer); a number stalls that many seconds, then the transfer
                ends as usual (closing reply included)
  data_reset    after data_limit bytes, reset the data connection instead of closing it
  after_data    reply after a RETR or LIST instead of "226 Transfer complete." (a reply as in
                replies); a list gives one per transfer, used up in order
  data_intruder in active mode, a connection from 127.0.0.2 reaches the client's data port
                first and sends this text, then closes; the server's own connection follows
  pasv_host     the address written into PASV replies (default the real one, 127.0.0.1)
  pasv_port_offset  added to the real passive port in the PASV reply (to test a bad port)
  pasv_refused  the PASV reply names a port that was free a moment ago and has no listener
Every command line received is in .commands (text without CRLF), per connection in .sessions.
"""
import hashlib
import os
import socket
import struct
import threading
import time
from pathlib import Path

_WORDS = None


def otp_words():
    global _WORDS
    if _WORDS is None:
        path = Path(__file__).resolve().parents[3] / "src" / "ftp" / "otp_words.txt"
        _WORDS = path.read_text().split()
    return _WORDS


def otp_response(sequence, seed, passphrase):
    """RFC 2289 one-time password (MD5), written as six dictionary words."""
    def fold(data):
        d = hashlib.md5(data).digest()
        return bytes(a ^ b for a, b in zip(d[:8], d[8:]))

    key = fold((seed + passphrase).encode("latin-1"))
    for _ in range(sequence):
        key = fold(key)
    bits = int.from_bytes(key, "big")
    checksum = sum((bits >> (2 * i)) & 3 for i in range(32)) & 3
    bits = (bits << 2) | checksum
    words = otp_words()
    return " ".join(words[(bits >> (66 - 11 * (i + 1))) & 0x7FF] for i in range(6))


def _content(spec):
    if isinstance(spec, dict):
        if "size" in spec:
            n = spec["size"]
            return bytes((i * 7 + i // 251) & 0xFF for i in range(n))
        if "hex" in spec:
            return bytes.fromhex(spec["hex"])
    if isinstance(spec, bytes):
        return spec
    return str(spec).encode("latin-1")


class ScriptedFtpServer:
    def __init__(self, script=None, timeout=20):
        self.script = dict(script or {})
        self.timeout = timeout
        self.commands = []
        self.sessions = []
        self.lock = threading.Lock()
        self.files = {self._norm(k): _content(v) for k, v in self.script.get("files", {}).items()}
        self.dirs = {"/"}
        for path in self.files:
            parts = path.split("/")[1:-1]
            for i in range(len(parts)):
                self.dirs.add("/" + "/".join(parts[: i + 1]))
        for d in self.script.get("dirs", []):
            self.dirs.add(self._norm(d))
        self.replies = {k.upper(): list(v) for k, v in self.script.get("replies", {}).items()}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    # ----- life cycle -----
    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        for t in self.threads:
            t.join(5)
        self.listener.close()

    def url(self, path="/", user=None):
        auth = f"{user}@" if user else ""
        return f"ftp://{auth}127.0.0.1:{self.port}{path}"

    def verbs(self):
        return [c.split(" ", 1)[0].upper() for c in self.commands]

    # ----- tree -----
    @staticmethod
    def _norm(path):
        parts = []
        for p in path.split("/"):
            if p in ("", "."):
                continue
            if p == "..":
                if parts:
                    parts.pop()
                continue
            parts.append(p)
        return "/" + "/".join(parts)

    def _resolve(self, cwd, name):
        return self._norm(name if name.startswith("/") else cwd + "/" + name)

    def _listing(self, d):
        raw = self.script.get("listings", {}).get(d)
        if raw is not None:
            return raw.encode("latin-1")
        stamp = self.script.get("mtime", 981173100)
        # Written in UTC: the client under test runs with TZ=UTC.
        date = time.strftime("%b %d %H:%M", time.gmtime(stamp)) if abs(
            time.time() - stamp) < 150 * 86400 else time.strftime("%b %d  %Y", time.gmtime(stamp))
        lines = []
        children = set()
        for path in self.files:
            if os.path.dirname(path) == d:
                children.add(path)
        for sub in self.dirs:
            if sub != "/" and os.path.dirname(sub) == d:
                children.add(sub)
        for path in sorted(children):
            name = os.path.basename(path)
            if path in self.dirs:
                lines.append(f"drwxr-xr-x   2 ftp      ftp          4096 {date} {name}")
            else:
                size = len(self.files[path])
                lines.append(f"-rw-r--r--   1 ftp      ftp      {size:8d} {date} {name}")
        return ("".join(line + "\r\n" for line in lines)).encode("latin-1")

    # ----- serving -----
    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._session, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _session(self, conn):
        session = _Session(self, conn)
        with self.lock:
            self.sessions.append(session.commands)
        try:
            session.run()
        except (OSError, _Closed):
            pass
        finally:
            session.close()

    def next_reply(self, verb):
        with self.lock:
            queue = self.replies.get(verb)
            if queue:
                return True, queue.pop(0)
        return False, None


class _Closed(Exception):
    pass


class _Session:
    def __init__(self, server, conn):
        self.server = server
        self.conn = conn
        conn.settimeout(server.timeout)
        self.commands = []
        self.cwd = server._norm(server.script.get("home", "/"))
        self.user = None
        self.logged_in = False
        self.rest = 0
        self.pasv = None  # listening socket
        self.port_addr = None
        self.buf = b""

    def close(self):
        for s in (self.pasv, self.conn):
            try:
                if s:
                    s.close()
            except OSError:
                pass

    def send(self, text):
        if text is None:
            return
        self.conn.sendall(("\r\n".join(text.split("\n")) + "\r\n").encode("latin-1"))

    def readline(self):
        while b"\n" not in self.buf:
            if self.server.stopping.is_set():
                raise _Closed()
            try:
                chunk = self.conn.recv(4096)
            except socket.timeout:
                raise _Closed()
            if not chunk:
                raise _Closed()
            self.buf += chunk
            if len(self.buf) > 1 << 20:
                raise _Closed()
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def scripted(self, verb):
        """Plays a scripted reply: True when it replaced the normal handling."""
        found, reply = self.server.next_reply(verb)
        if not found:
            return False
        self.play(reply)
        return True

    def play(self, reply):
        if reply is None:
            return
        if reply == "@close":
            raise _Closed()
        if reply == "@endless":
            deadline = time.monotonic() + self.server.timeout
            while time.monotonic() < deadline and not self.server.stopping.is_set():
                self.conn.sendall(b"220-" + b"x" * 1000 + b"\r\n")
            raise _Closed()
        if reply == "@garbage":
            self.conn.sendall(b"\x00\xffgarbage without a code\r\n")
            return
        self.send(reply)

    def run(self):
        greeting = self.server.script.get("greeting", "220 ready")
        self.play(greeting)
        while True:
            line = self.readline()
            with self.server.lock:
                self.server.commands.append(line)
                self.commands.append(line)
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if self.scripted(verb):
                continue
            handler = getattr(self, "cmd_" + verb, None)
            if handler is None:
                self.send("502 Command not implemented.")
            else:
                handler(arg)

    # ----- commands -----
    def cmd_USER(self, arg):
        self.user = arg
        skey = self.server.script.get("skey")
        if skey:
            seq, seed = skey[0], skey[1]
            kind = skey[2] if len(skey) > 2 else "s/key"
            self.send(f"331 {kind} {seq} {seed}")
            return
        self.send("331 Password required.")

    def cmd_PASS(self, arg):
        users = self.server.script.get("users")
        skey = self.server.script.get("skey")
        if skey:
            secret = (users or {}).get(self.user, "secret")
            ok = arg == otp_response(skey[0], skey[1], secret)
        elif users is not None:
            ok = users.get(self.user) == arg
        else:
            ok = True
        if ok:
            self.logged_in = True
            self.send("230 Logged in.")
        else:
            self.send("530 Login incorrect.")

    def cmd_TYPE(self, arg):
        if arg.upper() in ("A", "I"):
            self.send(f"200 Type set to {arg.upper()}.")
        else:
            self.send("504 Type not supported.")

    def cmd_CWD(self, arg):
        path = self.server._resolve(self.cwd, arg)
        if path in self.server.dirs:
            self.cwd = path
            self.send("250 Directory changed.")
        else:
            self.send("550 No such directory.")

    def cmd_PWD(self, arg):
        self.send(f'257 "{self.cwd}"')

    def cmd_SYST(self, arg):
        self.send("215 UNIX Type: L8")

    def cmd_QUIT(self, arg):
        self.send("221 Bye.")
        raise _Closed()

    def cmd_REST(self, arg):
        try:
            self.rest = int(arg)
        except ValueError:
            self.send("501 Bad offset.")
            return
        self.send(f"350 Restarting at {self.rest}.")

    def cmd_PASV(self, arg):
        if self.pasv:
            self.pasv.close()
        self.pasv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.pasv.bind(("127.0.0.1", 0))
        self.pasv.listen(1)
        self.pasv.settimeout(self.server.timeout)
        port = self.pasv.getsockname()[1] + self.server.script.get("pasv_port_offset", 0)
        if self.server.script.get("pasv_refused"):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
        host = self.server.script.get("pasv_host", "127.0.0.1").replace(".", ",")
        self.port_addr = None
        self.send(f"227 Entering Passive Mode ({host},{port >> 8},{port & 255}).")

    def cmd_PORT(self, arg):
        try:
            nums = [int(x) for x in arg.split(",")]
            assert len(nums) == 6
        except (ValueError, AssertionError):
            self.send("501 Bad PORT.")
            return
        self.port_addr = (".".join(map(str, nums[:4])), nums[4] * 256 + nums[5])
        if self.pasv:
            self.pasv.close()
            self.pasv = None
        self.send("200 PORT command successful.")

    def _data_connection(self):
        if self.pasv:
            conn, _ = self.pasv.accept()
            self.pasv.close()
            self.pasv = None
        elif self.port_addr:
            intruder = self.server.script.get("data_intruder")
            if intruder is not None:
                self._intrude(intruder.encode("latin-1"))
            try:
                conn = socket.create_connection(self.port_addr, timeout=self.server.timeout)
            except OSError:
                return None
        else:
            return None
        conn.settimeout(self.server.timeout)
        return conn

    def _intrude(self, data):
        """Another host (127.0.0.2) connects to the active-mode data port first."""
        try:
            with socket.create_connection(self.port_addr, timeout=self.server.timeout,
                                          source_address=("127.0.0.2", 0)) as other:
                other.sendall(data)
                other.shutdown(socket.SHUT_WR)
                time.sleep(0.2)
        except OSError:
            pass

    def _transfer(self, data, opening):
        self.send(opening)
        conn = self._data_connection()
        if conn is None:
            self.send("425 Use PORT or PASV first.")
            return
        script = self.server.script
        limit = self._per_transfer("data_limit")
        try:
            if limit is not None:
                conn.sendall(data[:limit])
                stall = self._per_transfer("data_stall")
                if stall:
                    seconds = self.server.timeout if stall is True else stall
                    self.server.stopping.wait(seconds)
                if script.get("data_reset"):
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
            else:
                conn.sendall(data)
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self.play(self._per_transfer("after_data", "226 Transfer complete."))

    def _per_transfer(self, key, default=None):
        with self.server.lock:
            value = self.server.script.get(key, default)
            if isinstance(value, list):
                return value.pop(0) if value else default
            return value

    def cmd_RETR(self, arg):
        path = self.server._resolve(self.cwd, arg)
        data = self.server.files.get(path)
        if data is None:
            self.send("550 No such file.")
            self.rest = 0
            return
        rest, self.rest = self.rest, 0
        self._transfer(data[rest:], f"150 Opening BINARY mode data connection for {arg} "
                                    f"({len(data)} bytes).")

    def cmd_LIST(self, arg):
        target = self.cwd if not arg or arg.startswith("-") else self.server._resolve(self.cwd, arg)
        if target not in self.server.dirs:
            self.send("550 No such directory.")
            return
        self._transfer(self.server._listing(target), "150 Here comes the directory listing.")
