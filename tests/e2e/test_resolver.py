"""A mirror through a name server that never answers: pages served by nginx on 127.0.0.1 link to
many foreign hosts, which the same-host check would look up. The run must finish with the site's
files after only a few queries (not one or two per link, each waiting for the resolver's
time-out). The run happens in a private mount namespace whose /etc/resolv.conf names the silent
server; the test is skipped where that is not permitted."""
import subprocess

import pytest

from nginx_site import Nginx, write_site
from silent_resolver import SilentResolver, unusable_reason

FOREIGN_HOSTS = 10
PAGES = 3


def site_files() -> dict:
    """index.html links to PAGES pages; each links to every foreign host twice, to the other
    pages, and back."""
    pages = [f"p{i}.html" for i in range(PAGES)]
    files = {"index.html": "".join(f'<a href="{p}">{p}</a>\n' for p in pages)}
    for i, page in enumerate(pages):
        links = [f'<a href="http://host{k}.zubo-test.invalid/{page}/{n}">x</a>'
                 for k in range(FOREIGN_HOSTS) for n in range(2)]
        links += [f'<a href="{p}">{p}</a>' for p in pages if p != page]
        links.append('<a href="index.html">home</a>')
        files[page] = f"<h1>page {i}</h1>\n" + "\n".join(links) + "\n"
    return files


@pytest.fixture
def silent(tmp_path):
    reason = unusable_reason()
    if reason:
        pytest.skip(reason)
    server = SilentResolver(tmp_path / "dns").start()
    yield server
    server.stop()


def test_mirror_through_a_silent_resolver_asks_it_only_a_few_times(zubo, silent, tmp_path):
    site = Nginx(tmp_path / "nginx", tmp_path / "site")
    write_site(site.root, site_files())
    site.start()
    try:
        argv = [zubo.binary, "-r", "-l", "inf", "-np", site.url]
        # Bounded well above the few resolver time-outs the run may take.
        proc = subprocess.run(silent.command(argv), cwd=zubo.workdir, env=zubo.env(),
                              capture_output=True, timeout=90)
    finally:
        site.stop()
    stderr = proc.stderr.decode("latin-1")
    assert proc.returncode == 0, stderr
    saved = zubo.workdir / "127.0.0.1"
    assert sorted(p.name for p in saved.iterdir()) == \
        sorted(["index.html"] + [f"p{i}.html" for i in range(PAGES)])
    # Nothing foreign was fetched or even tried.
    assert "zubo-test.invalid" not in "".join(site.requests())
    assert "Host not found" not in stderr
    # The first foreign host timed out; the others were compared by name without a question.
    assert len(silent.queries) <= 2, silent.queries
    assert set(silent.queries) <= {"host0.zubo-test.invalid"}, silent.queries
    assert stderr.count("hosts are compared by name from now on") == 1, stderr
    assert "Looking up `host0.zubo-test.invalid' timed out; hosts are compared by name from " \
           "now on.\n" in stderr


def test_a_fetched_host_is_still_looked_up_after_lookups_for_comparison_stopped(zubo, silent,
                                                                               tmp_path):
    # A page links to a foreign host and the run goes on to that host by the command line:
    # the connection still asks the resolver, and the failure is reported as before.
    site = Nginx(tmp_path / "nginx", tmp_path / "site")
    write_site(site.root, {"index.html": '<a href="http://gone.zubo-test.invalid/x">x</a>\n'
                                         '<a href="http://other.zubo-test.invalid/y">y</a>\n'})
    site.start()
    try:
        argv = [zubo.binary, "-r", site.url, "http://fetched.zubo-test.invalid/"]
        proc = subprocess.run(silent.command(argv), cwd=zubo.workdir, env=zubo.env(),
                              capture_output=True, timeout=90)
    finally:
        site.stop()
    stderr = proc.stderr.decode("latin-1")
    assert proc.returncode == 1, stderr
    assert "fetched.zubo-test.invalid: Host not found.\n" in stderr
    assert "other.zubo-test.invalid" not in silent.queries
    assert "fetched.zubo-test.invalid" in silent.queries
