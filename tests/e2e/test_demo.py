"""The newcomer's first command: the demo serves the bundled sample site on loopback and mirrors
it with link conversion. It must work with nothing but the program and Debian's Python."""
import re
import subprocess
import sys
from pathlib import Path

from conftest import ROOT, zubo_binary


def test_demo_mirrors_the_sample_site_with_converted_links(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "demo_sample.py"), str(zubo_binary())],
        capture_output=True, text=True, timeout=120,
        env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "TMPDIR": str(tmp_path),
             "LC_ALL": "C"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    found = re.search(r"^The mirror is in (.+)$", proc.stdout, re.M)
    assert found, proc.stdout
    mirror = Path(found.group(1))
    site = ROOT / "scripts" / "sample-site"
    for page in ("index.html", "about.html", "gallery/index.html", "img/logo.gif"):
        assert (mirror / "127.0.0.1" / page).is_file(), page
        assert f"  127.0.0.1/{page}" in proc.stdout
    # The disallowed directory of robots.txt stays on the server.
    assert (site / "private").is_dir()
    assert not (mirror / "127.0.0.1" / "private").exists()
    # Links were converted: the saved about page leads back to the local home page.
    about_page = mirror / "127.0.0.1" / "about.html"
    href = re.search(r'<a href="([^"]+)">home</a>', about_page.read_text()).group(1)
    assert (about_page.parent / href).resolve() == (mirror / "127.0.0.1" / "index.html").resolve()
