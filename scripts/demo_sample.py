"""The demo without arguments: serves the bundled sample site with a private nginx on a free
loopback port, mirrors it with `zubo -r -k`, shows what was saved and where, and stops nginx.

Usage: demo_sample.py ZUBO_BINARY"""
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from nginx_site import Nginx  # noqa: E402


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    zubo = Path(sys.argv[1]).resolve()
    work = Path(tempfile.mkdtemp(prefix="zubo-demo-"))
    mirror = work / "mirror"
    with Nginx(work / "nginx", HERE / "sample-site") as site:
        print(f"Serving the sample site at {site.url} (nginx, loopback only).")
        cmd = [str(zubo), "-r", "-k", "-nv", "-P", str(mirror), site.url]
        print("Running: " + " ".join(cmd), flush=True)
        status = subprocess.run(cmd, timeout=120).returncode
    print()
    print("Saved files:")
    for path in sorted(p for p in mirror.rglob("*") if p.is_file()):
        print("  " + str(path.relative_to(mirror)))
    index = next(mirror.glob("*/index.html"), None)
    print()
    print(f"The mirror is in {mirror}")
    if index:
        print(f"Open {index.as_uri()} in a browser: its links lead to the local copies.")
    return status


if __name__ == "__main__":
    sys.exit(main())
