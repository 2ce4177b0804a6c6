"""The demo without arguments: serves the bundled sample site on a free loopback port (Python's
own HTTP server, so the demo needs nothing installed beyond the build), mirrors it with
`zubo -r -k`, shows what was saved and where, and stops the server.

Usage: demo_sample.py ZUBO_BINARY"""
import functools
import http.server
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


class SampleSite:
    """The sample site served on 127.0.0.1 by a thread of this process."""

    def __init__(self, root: Path):
        handler = functools.partial(QuietHandler, directory=str(root))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    zubo = Path(sys.argv[1]).resolve()
    work = Path(tempfile.mkdtemp(prefix="zubo-demo-"))
    mirror = work / "mirror"
    with SampleSite(HERE / "sample-site") as site:
        print(f"Serving the sample site at {site.url} (loopback only).")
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
