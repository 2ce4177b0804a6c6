"""Real FTP servers for the end-to-end tests and the benchmarks: pyftpdlib and vsftpd, each
started in the foreground on a free loopback port with a configuration of our own, serving a
directory the caller fills, and stopped by process id."""
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
VSFTPD = "/usr/sbin/vsftpd"


def _free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _wait_for_greeting(host, port, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"FTP server exited with status {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                s.settimeout(2)
                if s.recv(100).startswith(b"220"):
                    return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("FTP server did not greet within the time limit")


class FtpServer:
    """Base: `root` is served anonymously on `host` (an IPv4 or IPv6 address); `url(path)`
    gives an ftp:// URL for it."""

    name = "ftp"

    def __init__(self, root, workdir, host="127.0.0.1"):
        self.root = Path(root)
        self.workdir = Path(workdir)
        self.host = host
        self.port = _free_port(host)
        self.proc = None

    @property
    def hostport(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def url(self, path="/", user=None):
        auth = f"{user}@" if user else ""
        return f"ftp://{auth}{self.hostport}{path}"

    def command(self):
        raise NotImplementedError

    def start(self):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            _wait_for_greeting(self.host, self.port, self.proc)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class PyFtpd(FtpServer):
    name = "pyftpdlib"

    def __init__(self, root, workdir, user=None, passive=None, home=None, host="127.0.0.1",
                 epsv=None, sessions=None, max_cons_per_ip=0):
        super().__init__(root, workdir, host)
        self.sessions = sessions
        self.max_cons_per_ip = max_cons_per_ip
        self.user = user
        self.passive = passive
        self.home = home
        self.epsv = epsv

    def command(self):
        cmd = ["/usr/bin/python3", str(HERE / "servers" / "pyftpd_serve.py"), str(self.root),
               str(self.port)]
        if self.user:
            cmd += ["--user", self.user]
        if self.passive:
            cmd += ["--passive", self.passive]
        if self.home:
            cmd += ["--home", self.home]
        if self.host != "127.0.0.1":
            cmd += ["--host", self.host]
        if self.epsv:
            cmd += ["--epsv", self.epsv]
        if self.sessions:
            cmd += ["--sessions", str(self.sessions)]
        if self.max_cons_per_ip:
            cmd += ["--max-cons-per-ip", str(self.max_cons_per_ip)]
        return cmd


class Vsftpd(FtpServer):
    name = "vsftpd"

    def __init__(self, root, workdir, passive=None, max_per_ip=0):
        super().__init__(root, workdir)
        self.passive = passive
        self.max_per_ip = max_per_ip

    @staticmethod
    def available():
        return os.path.exists(VSFTPD)

    @staticmethod
    def _identity():
        # As root with Debian's "ftp" account, vsftpd confines anonymous sessions to anon_root
        # (so "/" is the served tree, as on a production server); otherwise it runs as the
        # launching user without that confinement.
        if os.geteuid() == 0:
            try:
                pwd.getpwnam("ftp")
                return ["ftp_username=ftp", "nopriv_user=ftp"]
            except KeyError:
                pass
        return ["run_as_launching_user=YES"]

    def command(self):
        empty = self.workdir / "vsftpd-empty"
        empty.mkdir(parents=True, exist_ok=True)
        low, high = (self.passive or "0-0").split("-")
        conf = self.workdir / "vsftpd.conf"
        conf.write_text("\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=127.0.0.1",
            f"listen_port={self.port}", "anonymous_enable=YES", "local_enable=NO",
            "write_enable=NO", f"anon_root={self.root}", "no_anon_password=YES",
            "pasv_enable=YES", f"pasv_min_port={low}", f"pasv_max_port={high}",
            "pasv_address=127.0.0.1", "connect_from_port_20=NO", "seccomp_sandbox=NO",
            *self._identity(), "use_localtime=NO", "xferlog_enable=NO",
            "dirmessage_enable=NO", f"secure_chroot_dir={empty}", f"max_per_ip={self.max_per_ip}",
            "max_clients=0", "",
        ]))
        return [VSFTPD, str(conf)]
