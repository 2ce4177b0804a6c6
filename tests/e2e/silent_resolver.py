"""A name server that reads every query and never answers, and a way to run a command that
uses it: a private mount namespace (unshare -m, as root) in which a resolv.conf naming that
server is bound over /etc/resolv.conf. For the resolver tests and bench/silent-resolver.

/etc/hosts keeps answering (nsswitch "files" before "dns"), so 127.0.0.1 and localhost still
resolve. The server listens on port 53 of an address of its own in 127.0.0.0/8, because the
system resolver cannot be told another port. Started and stopped by the caller; every wait is
bounded."""
import os
import random
import shlex
import socket
import subprocess
import threading
from pathlib import Path


def query_name(packet: bytes) -> str:
    """The name asked about in a DNS query (its first question), or "" when it cannot be read."""
    labels, at = [], 12
    while at < len(packet) and packet[at] and len(labels) < 128:
        size = packet[at]
        labels.append(packet[at + 1:at + 1 + size].decode("latin-1"))
        at += 1 + size
    return ".".join(labels)


def unusable_reason():
    """Why the silent resolver cannot be used here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root to bind port 53 and to mount in a private namespace"
    try:
        hosts = [line.split() for line in Path("/etc/nsswitch.conf").read_text().splitlines()
                 if line.startswith("hosts:")]
    except OSError:
        hosts = []
    sources = hosts[0][1:] if hosts else ["files", "dns"]
    if "files" not in sources or ("dns" in sources and sources.index("dns") < sources.index("files")):
        return "/etc/nsswitch.conf does not ask /etc/hosts before the DNS"
    if "127.0.0.1" not in Path("/etc/hosts").read_text():
        return "/etc/hosts does not name 127.0.0.1"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "unshare -m is not permitted: " + probe.stderr.decode(errors="replace").strip()
    return None


class SilentResolver:
    """Reads DNS queries on <some 127.x.y.z>:53 and never answers; `queries` lists the names
    asked, in order. `resolv_conf` is written into `workdir` with a short time-out."""

    def __init__(self, workdir: Path, timeout: int = 1, attempts: int = 1):
        self.workdir = Path(workdir)
        self.timeout = timeout
        self.attempts = attempts
        self.queries = []
        self.sock = None
        self.thread = None
        self.stopping = threading.Event()
        self.address = None
        self.resolv_conf = self.workdir / "resolv.conf"

    def start(self) -> "SilentResolver":
        self.workdir.mkdir(parents=True, exist_ok=True)
        for _ in range(50):
            address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254),
                                        random.randint(2, 254))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except OSError:
                sock.close()
                continue
            self.sock, self.address = sock, address
            break
        if self.sock is None:
            raise RuntimeError("no free loopback address for the silent name server")
        self.sock.settimeout(0.1)
        self.resolv_conf.write_text(f"nameserver {self.address}\n"
                                    f"options timeout:{self.timeout} attempts:{self.attempts}\n")
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self) -> None:
        while not self.stopping.is_set():
            try:
                packet, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append(query_name(packet))

    def stop(self) -> None:
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(timeout=10)
        if self.sock is not None:
            self.sock.close()

    def command(self, argv) -> list:
        """`argv` to run in a private mount namespace that uses this server."""
        script = f"mount --bind {shlex.quote(str(self.resolv_conf))} /etc/resolv.conf && exec \"$@\""
        return ["unshare", "-m", "sh", "-c", script, "sh", *map(str, argv)]
