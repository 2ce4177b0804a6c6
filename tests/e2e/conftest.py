"""Shared fixtures of the end-to-end tests: the binary under test, a scratch directory it runs
in, and a helper that runs it with a bounded time and captures what it printed."""
import os
import socket
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))


def zubo_binary() -> Path:
    path = Path(os.environ.get("ZUBO_BINARY", ROOT / "build" / "zubo"))
    if not path.exists():
        pytest.exit(f"zubo binary not found at {path}; build it first (scripts/test does)", 2)
    return path


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str
    stdout_bytes: bytes
    stderr_bytes: bytes


class Runner:
    """Runs zubo in a private working directory with a clean environment (no startup file
    from the real home directory, no proxies from the caller's environment)."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.home = workdir / "home"
        self.home.mkdir(exist_ok=True)
        self.binary = zubo_binary()

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "LC_ALL": "C",
            "TZ": "UTC",
        }
        if extra:
            env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, *args, env=None, timeout=60, input=None, cwd=None, umask=-1) -> Result:
        proc = subprocess.run(
            [str(self.binary), *map(str, args)],
            cwd=str(cwd or self.workdir),
            env=self.env(env),
            input=input,
            capture_output=True,
            timeout=timeout,
            umask=umask,
        )
        return Result(
            proc.returncode,
            proc.stdout.decode("latin-1"),
            proc.stderr.decode("latin-1"),
            proc.stdout,
            proc.stderr,
        )


@pytest.fixture
def zubo(tmp_path) -> Runner:
    return Runner(tmp_path)
