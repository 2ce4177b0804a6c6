"""A private nginx on a free loopback port serving a generated site, for the recursive-retrieval
tests, the browser test, the demo and the mirror benchmark. Started and stopped by process id;
every wait is bounded."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port(address: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def write_site(root: Path, files: dict) -> None:
    """Writes {relative path: text or bytes} under root."""
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)


class Nginx:
    """nginx serving `root` on 127.0.0.1:port. `locations` is extra configuration placed in the
    server block (for example redirections with `return 301`); `other_hosts` maps a host name
    (such as "localhost") to a document root served on the same port under that name.
    `address` is another loopback address to listen on (127.0.0.2 ...), for a site whose host
    differs by more than its port."""

    def __init__(self, workdir: Path, root: Path, locations: str = "", other_hosts=None,
                 address: str = "127.0.0.1"):
        self.address = address
        self.workdir = Path(workdir)
        self.root = Path(root)
        self.locations = locations
        self.other_hosts = other_hosts or {}
        self.port = free_port(address)
        self.proc = None
        self.access_log = self.workdir / "access.log"
        self.connection_log = self.workdir / "connections.log"
        self.timing_log = self.workdir / "timing.log"

    @property
    def url(self) -> str:
        return f"http://{self.address}:{self.port}/"

    def _server(self, name: str, root: Path, locations: str, default: bool) -> str:
        listen = f"{self.address}:{self.port}" + (" default_server" if default else "")
        return f"""
  server {{
    listen {listen};
    server_name {name};
    root {root};
    index index.html;
    {locations}
  }}"""

    def config(self) -> str:
        user = "user root;" if os.geteuid() == 0 else ""
        servers = self._server(self.address, self.root, self.locations, True)
        for name, root in self.other_hosts.items():
            servers += self._server(name, Path(root), "", False)
        tmp = self.workdir / "tmp"
        return f"""{user}
worker_processes 1;
pid {self.workdir}/nginx.pid;
error_log {self.workdir}/error.log;
events {{ worker_connections 256; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  log_format connections '$connection $request_uri';
  access_log {self.access_log} combined;
  access_log {self.connection_log} connections;
  log_format timing '$connection $msec $request_time $host $request_method $request_uri';
  access_log {self.timing_log} timing;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  keepalive_requests 100000;
  {servers}
}}
"""

    def start(self) -> "Nginx":
        self.workdir.mkdir(parents=True, exist_ok=True)
        (self.workdir / "tmp").mkdir(exist_ok=True)
        conf = self.workdir / "nginx.conf"
        conf.write_text(self.config())
        self.proc = subprocess.Popen(
            [NGINX, "-e", str(self.workdir / "error.log"), "-p", str(self.workdir),
             "-c", str(conf), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            try:
                with socket.create_connection((self.address, self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen within 10 s")

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None

    def requests(self) -> list:
        """The request paths nginx served so far, in order."""
        if not self.access_log.exists():
            return []
        out = []
        for line in self.access_log.read_text(errors="replace").splitlines():
            start = line.find('"')
            end = line.find('"', start + 1)
            parts = line[start + 1:end].split(" ")
            if len(parts) >= 2:
                out.append(parts[1])
        return out

    def connections(self) -> list:
        """The serial number of the connection of each request served so far, in order."""
        if not self.connection_log.exists():
            return []
        return [line.split(" ", 1)[0]
                for line in self.connection_log.read_text(errors="replace").splitlines()]

    def timings(self) -> list:
        """Each request served so far as (connection serial, start, end, host name, method,
        path), times in seconds from the epoch with nginx's millisecond resolution: the start is
        when nginx read the request's first bytes, the end when it logged the response."""
        if not self.timing_log.exists():
            return []
        out = []
        for line in self.timing_log.read_text(errors="replace").splitlines():
            parts = line.split(" ", 5)
            if len(parts) == 6:
                end = float(parts[1])
                out.append((parts[0], end - float(parts[2]), end, parts[3], parts[4], parts[5]))
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
