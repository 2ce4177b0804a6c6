"""Real HTTP servers for the HTTP client's end-to-end tests: a private nginx serving a
directory on a free loopback port, and tinyproxy in front of it as a real proxy (optionally with
Basic proxy authentication). Both are started by the tests and stopped by process id; every
wait is bounded."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

from conftest import free_port

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"


def _wait_listening(port: int, proc: subprocess.Popen, what: str, seconds: float = 10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port} within {seconds}s")


def read_access_log(path: Path, min_lines: int = 0) -> str:
    """An nginx access log; with min_lines, waits (up to five seconds) until it has that many
    lines, since nginx may log a request just after the client has its whole answer."""
    deadline = time.monotonic() + 5
    while True:
        text = path.read_text() if path.exists() else ""
        if text.count("\n") >= min_lines or time.monotonic() > deadline:
            return text
        time.sleep(0.05)


def _stop(proc: subprocess.Popen):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


class NginxServer:
    """nginx (one process, no daemon) serving `root` on 127.0.0.1 at a free port."""

    def __init__(self, workdir: Path, root: Path, extra: str = ""):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.root = Path(root)
        self.port = free_port()
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""
worker_processes 1;
master_process off;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.dir}/access.log;
  client_body_temp_path {self.dir}/tmp_body;
  proxy_temp_path {self.dir}/tmp_proxy;
  fastcgi_temp_path {self.dir}/tmp_fcgi;
  uwsgi_temp_path {self.dir}/tmp_uwsgi;
  scgi_temp_path {self.dir}/tmp_scgi;
  types {{ text/html html htm; text/plain txt; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    server_name localhost;
    root {self.root};
    {extra}
  }}
}}
""")
        self.proc = subprocess.Popen(
            [NGINX, "-p", str(self.dir), "-c", str(conf)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait_listening(self.port, self.proc, "nginx")
        except Exception:
            _stop(self.proc)
            raise

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def access_log(self, min_lines: int = 0) -> str:
        return read_access_log(self.dir / "access.log", min_lines)

    def stop(self):
        _stop(self.proc)


class Tinyproxy:
    """tinyproxy on a free loopback port, in the foreground; with `user`/`password` it asks for
    Basic proxy authentication."""

    def __init__(self, workdir: Path, user: str = None, password: str = None):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = self.dir / "tinyproxy.log"
        auth = f"BasicAuth {user} {password}\n" if user else ""
        conf = self.dir / "tinyproxy.conf"
        conf.write_text(f"""User nobody
Group nogroup
Port {self.port}
Listen 127.0.0.1
Timeout 30
LogFile "{self.log}"
LogLevel Info
MaxClients 8
Allow 127.0.0.1
ViaProxyName "tinyproxy"
DisableViaHeader Yes
{auth}""")
        os.chmod(self.dir, 0o777)
        self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait_listening(self.port, self.proc, "tinyproxy")
        except Exception:
            _stop(self.proc)
            raise

    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def log_text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        _stop(self.proc)


class PythonHttpServer:
    """Python's http.server (Debian's interpreter) serving `root` on 127.0.0.1 at a free port;
    it redirects a directory URL without its slash with a relative "Location: /dir/"."""

    def __init__(self, root: Path):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
             "--directory", str(root), str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait_listening(self.port, self.proc, "http.server")
        except Exception:
            _stop(self.proc)
            raise

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        _stop(self.proc)
