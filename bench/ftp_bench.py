"""Shared by the FTP benchmarks (imported, not run): timing a command under /usr/bin/time,
medians and per-round ratios, and the pyftpdlib/vsftpd servers of the end-to-end tests."""
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ftp_servers import PyFtpd, Vsftpd  # noqa: E402,F401


def passive_range(width=200):
    """Passive ports above the kernel's ephemeral range, so that the TIME_WAIT sockets of
    earlier transfers do not crowd out new connections; randomised to avoid other users."""
    try:
        high = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[1])
    except (OSError, ValueError, IndexError):
        high = 60999
    low = random.randint(high + 1, 65535 - width)
    return f"{low}-{low + width - 1}"


def timed(cmd, cwd, check):
    """Runs `cmd` under /usr/bin/time: (wall seconds, peak RSS KiB), or None on failure or when
    `check()` says the result is wrong."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        proc = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name, *cmd], cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
        if proc.returncode != 0:
            sys.stderr.write(f"{cmd[0]} failed ({proc.returncode}): "
                             f"{proc.stderr.decode(errors='replace')[-500:]}\n")
            return None
        if not check():
            sys.stderr.write(f"{' '.join(map(str, cmd))}: wrong result\n")
            return None
        wall, rss = t.read().split()[-2:]
        return float(wall), int(rss)


def report(title, results, peers, unit="s", per=1.0):
    """results: {name: [(wall, rss) or None per round]}. Prints medians and, for each round, the
    ratio of each zubo row to the fastest peer of that round."""
    print(f"\n{title}")
    print(f"{'contender':<22}{'runs':>5}{'failed':>7}{'median ' + unit:>16}{'rss MiB':>9}")
    for name, rows in results.items():
        ok = [r for r in rows if r]
        if not ok:
            print(f"{name:<22}{len(rows):>5}{len(rows):>7}   FAILED")
            continue
        wall = statistics.median(r[0] for r in ok) * per
        rss = statistics.median(r[1] for r in ok) / 1024
        print(f"{name:<22}{len(rows):>5}{len(rows) - len(ok):>7}{wall:>16.4f}{rss:>9.1f}")
    rounds = max(len(r) for r in results.values())
    for name in results:
        if not name.startswith("zubo"):
            continue
        ratios = []
        for i in range(rounds):
            me = results[name][i] if i < len(results[name]) else None
            best = [results[p][i][0] for p in peers
                    if p in results and i < len(results[p]) and results[p][i]]
            if me and best:
                ratios.append(me[0] / min(best))
        if ratios:
            text = " ".join(f"{r:.2f}" for r in ratios)
            print(f"  {name} / fastest peer per round: {text}  (median "
                  f"{statistics.median(ratios):.2f})")


def scratch(name):
    path = Path(tempfile.gettempdir()) / f"zubo-bench-{name}"
    path.mkdir(exist_ok=True)
    return path


def clean(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
