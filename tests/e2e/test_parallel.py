"""Parallel retrieval end to end: the same runs with one connection (the designed sequential
order) and with several must leave the same files (bytes and times), print the same totals and
end with the same status, while nginx's log shows that no more connections were open than asked,
that --wait spaces a host's requests and that robots.txt comes first. Scripted servers cover a
server that asks for a pause, a document that stalls and a server that resets connections; bad
counts are refused before anything is fetched."""
import os
import re
from pathlib import Path

import pytest

from nginx_site import Nginx, write_site
from servers.http_paths import PathServer, Route

PARALLEL = 4
DIRS = ("a", "b", "c")
PAGES = 19  # per directory, besides its index: 61 pages in all


def big_site() -> dict:
    """~60 pages in three directories: chains, cross links, shared images, a stylesheet, text
    files, a missing page, a page robots.txt forbids, and the same file names in every
    directory."""
    files = {
        "robots.txt": "User-agent: *\nDisallow: /c/secret/\n",
        "index.html": "".join(f'<a href="{d}/index.html">{d}</a>\n' for d in DIRS)
        + '<img src="img/logo.png"><link rel="stylesheet" href="style.css">'
        + '<a href="c/secret/hidden.html">hidden</a> <a href="missing.html">gone</a>',
        "style.css": "body { background: url(img/bg.png) }",
        "img/logo.png": b"\x89PNG logo" * 300,
        "img/bg.png": b"\x89PNG bg" * 200,
        "c/secret/hidden.html": "not for robots",
    }
    for k in range(5):
        files[f"img/pic{k}.png"] = bytes([k]) * (1000 + 700 * k)
    for n, d in enumerate(DIRS):
        other = DIRS[(n + 1) % len(DIRS)]
        files[f"{d}/index.html"] = "".join(f'<a href="p{i}.html">{i}</a>\n' for i in range(PAGES))
        for i in range(PAGES):
            links = [f'<a href="p{(i + 1) % PAGES}.html">next</a>',
                     f'<a href="../{other}/p{i}.html">across</a>',
                     f'<img src="../img/pic{i % 5}.png">',
                     '<a href="/index.html">home</a>']
            if i % 4 == 0:
                links.append(f'<a href="data{i}.txt">data</a>')
                files[f"{d}/data{i}.txt"] = f"{d} data {i}\n" * (50 + i)
            files[f"{d}/p{i}.html"] = f"<html><body><h1>{d} {i}</h1>\n" + "\n".join(links)
    return files


def set_times(root: Path) -> None:
    """Distinct modification times, so that a mix-up of files shows in their times too."""
    for k, path in enumerate(sorted(p for p in root.rglob("*") if p.is_file())):
        stamp = 1_500_000_000 + 3600 * k
        os.utime(path, (stamp, stamp))


@pytest.fixture(autouse=True)
def no_races(zubo):
    """Against a ThreadSanitizer build: a race reported by any run fails the test, as an error
    of this fixture (not an AssertionError: the expected failures below expect only those)."""
    reports = []
    run = zubo.run

    def checked_run(*args, **kwargs):
        r = run(*args, **kwargs)
        if "WARNING: ThreadSanitizer" in r.stderr:
            start = r.stderr.index("WARNING: ThreadSanitizer")
            reports.append(r.stderr[start:start + 4000])
        return r

    zubo.run = checked_run
    yield
    if reports:
        pytest.fail("ThreadSanitizer:\n" + reports[0], pytrace=False)


@pytest.fixture
def serve(tmp_path_factory):
    """serve(files, other_hosts=None, locations="") -> a started Nginx; "{PORT}" in files is
    the port."""
    started = []
    base = tmp_path_factory.mktemp("servers")

    def start(files, other_hosts=None, locations=""):
        n = Nginx(base / f"nginx{len(started)}", base / f"site{len(started)}", locations,
                  other_hosts=other_hosts)
        write_site(n.root, {k: v.replace("{PORT}", str(n.port)) if isinstance(v, str) else v
                            for k, v in files.items()})
        set_times(n.root)
        for root in (other_hosts or {}).values():
            set_times(Path(root))
        started.append(n)
        return n.start()

    yield start
    for n in started:
        n.stop()


def tree(root: Path) -> dict:
    """Every file under root: its bytes and modification time."""
    return {str(p.relative_to(root)): (p.read_bytes(), int(p.stat().st_mtime))
            for p in sorted(root.rglob("*")) if p.is_file()}


def downloaded(stderr: str) -> list:
    return re.findall(r"^Downloaded: .*$", stderr, re.M)


class Run:
    def __init__(self, result, where: Path, requests: list):
        self.status = result.status
        self.stderr = result.stderr
        self.tree = tree(where)
        self.downloaded = downloaded(result.stderr)
        self.requests = requests  # nginx's timings of this run


def run_in(zubo, site, where: Path, args, count: int) -> Run:
    where.mkdir(parents=True, exist_ok=True)
    before = len(site.timings()) if site else 0
    r = zubo.run(*args, f"--connections={count}", cwd=where, timeout=120)
    return Run(r, where, site.timings()[before:] if site else [])


def assert_same(one: Run, many: Run, converted: bool = False) -> None:
    """The same status, totals, names, bytes and times; pages rewritten by -k (`converted`)
    take the time of their conversion, so only their bytes are compared."""
    assert many.status == one.status, many.stderr[-3000:]
    assert many.downloaded == one.downloaded
    assert sorted(many.tree) == sorted(one.tree)
    for name in one.tree:
        if converted and name.endswith(".html"):
            assert many.tree[name][0] == one.tree[name][0], name
        else:
            assert many.tree[name] == one.tree[name], name


def most_at_once(intervals) -> int:
    """The most intervals (start, end) open at one moment; one that ends when another starts
    does not overlap it."""
    events = sorted([(s, 1) for s, _ in intervals] + [(e, -1) for _, e in intervals])
    most = now = 0
    for _, step in events:
        now += step
        most = max(most, now)
    return most


def connections_open(requests, host=None) -> list:
    """Each nginx connection's span, from its first request's start to its last one's end."""
    spans = {}
    for conn, start, end, name, _method, _path in requests:
        if host is None or name == host:
            s, e = spans.get(conn, (start, end))
            spans[conn] = (min(s, start), max(e, end))
    return list(spans.values())


def requests_running(requests, host=None) -> list:
    return [(start, end) for _c, start, end, name, _m, _p in requests
            if host is None or name == host]


def assert_robots_first(requests, start="/") -> None:
    """Each host's robots.txt was answered before any other request of the host began, but for
    the page the walk starts from (its links are what the rules are needed for)."""
    for host in {r[3] for r in requests}:
        mine = sorted((r for r in requests if r[3] == host), key=lambda r: r[1])
        robots = [r for r in mine if r[5] == "/robots.txt"]
        assert robots, host
        others = [r for r in mine if r[5] not in ("/robots.txt", start)]
        assert others, host
        # nginx logs times to the millisecond, and a start is worked out from two of them
        # (the end less the duration), so it may read up to a millisecond early.
        assert min(r[1] for r in others) >= robots[0][2] - 0.001, (host, robots[0], others[0])


# The site's runs: each made with one connection and with several, same files and totals.
SITE_CASES = {
    "recursive": ["-r"],
    "convert": ["-r", "-k"],
    "page-assets-depth-limit": ["-r", "-l", "1", "--page-assets"],
    "depth-2": ["-r", "-l", "2"],
}


@pytest.mark.parametrize("args", SITE_CASES.values(), ids=SITE_CASES.keys())
def test_site_is_the_same_with_several_connections(zubo, serve, tmp_path, args):
    site = serve(big_site())
    one = run_in(zubo, site, tmp_path / "one", [*args, site.url], 1)
    many = run_in(zubo, site, tmp_path / "many", [*args, site.url], PARALLEL)
    assert "ERROR 404" in one.stderr  # the missing page
    assert "127.0.0.1/index.html" in one.tree
    assert not any("secret" in name for name in one.tree)
    assert_same(one, many, converted="-k" in args)
    assert_robots_first(many.requests)
    assert most_at_once(requests_running(many.requests)) <= PARALLEL


def test_never_more_connections_than_asked(zubo, serve, tmp_path):
    # Images come slowly and connections are kept open, so that transfers overlap in nginx's
    # log: the spans of the connections show how many were open at once.
    files = big_site()
    for name in files:
        if name.startswith("img/"):
            # 12 KB: nginx sends a second's worth at once, the rest in half a second.
            files[name] = files[name][:20] * 600
    site = serve(files, locations="location /img/ { limit_rate 8k; }")
    args = ["-r", "--keep-alive", site.url]
    one = run_in(zubo, site, tmp_path / "one", args, 1)
    many = run_in(zubo, site, tmp_path / "many", args, PARALLEL)
    assert_same(one, many)
    assert most_at_once(connections_open(one.requests)) == 1
    assert 2 <= most_at_once(requests_running(many.requests)) <= PARALLEL
    assert 2 <= most_at_once(connections_open(many.requests)) <= PARALLEL


# With -nd the documents that share a name are numbered in the order the walk of several
# connections meets them as it enters each page, not in the order one connection fetches them
# (the man page says so): the same names and the same documents as one connection, the numbers
# possibly given to other documents, and the same numbering on every run.
def test_no_directories_name_clashes_are_numbered_the_same_every_run(zubo, serve, tmp_path):
    # Every directory has p0.html ... : with -nd they share one name, numbered in walk order.
    site = serve(big_site())
    args = ["-r", "-nd", site.url]
    one = run_in(zubo, site, tmp_path / "one", args, 1)
    assert "p0.html.2" in one.tree
    first = None
    for k in range(3):
        many = run_in(zubo, site, tmp_path / f"many{k}", args, 8)
        assert many.status == one.status, many.stderr[-3000:]
        assert many.downloaded == one.downloaded
        assert sorted(many.tree) == sorted(one.tree)
        assert sorted(v[0] for v in many.tree.values()) == sorted(v[0] for v in one.tree.values())
        if first is None:
            first = many
        assert_same(first, many)


def test_timestamping_rerun_fetches_nothing_again(zubo, serve, tmp_path):
    site = serve(big_site())
    args = ["-r", "-N", site.url]
    runs = {}
    for count in (1, PARALLEL):
        where = tmp_path / f"c{count}"
        first = run_in(zubo, site, where, args, count)
        again = run_in(zubo, site, where, args, count)
        assert again.tree == first.tree
        gets = sorted(r[5] for r in again.requests if r[4] == "GET")
        # Only the missing page is asked for again; the rest only by HEAD.
        assert gets == ["/missing.html"], gets
        runs[count] = (first, again, sorted((r[4], r[5]) for r in again.requests))
    assert_same(runs[1][0], runs[PARALLEL][0])
    assert_same(runs[1][1], runs[PARALLEL][1])
    assert runs[1][2] == runs[PARALLEL][2]


def test_input_list_with_a_repeated_url_and_one_file_name_twice(zubo, serve, tmp_path):
    site = serve(big_site())
    urls = ["a/p1.html", "img/logo.png", "a/p1.html", "b/p1.html", "missing.html",
            "c/data4.txt", "a/data4.txt", "b/p2.html", "img/logo.png"]
    listing = tmp_path / "list.txt"
    listing.write_text("".join(site.url + u + "\n" for u in urls))
    one = run_in(zubo, site, tmp_path / "one", ["-i", listing], 1)
    assert {"p1.html", "p1.html.1", "p1.html.2", "data4.txt.1"} <= set(one.tree)
    for k in range(3):
        many = run_in(zubo, site, tmp_path / f"many{k}", ["-i", listing], 8)
        assert_same(one, many)
        assert most_at_once(connections_open(many.requests)) <= 6  # the default per host


def two_hosts(tmp_path_factory):
    """Pages on 127.0.0.1 and on localhost (the same nginx) that link to each other."""
    other = tmp_path_factory.mktemp("localhost-root")
    there = {"robots.txt": "User-agent: *\nDisallow: /no/\n",
             "index.html": "".join(f'<a href="l{i}.html">{i}</a>' for i in range(12))
             + '<a href="no/x.html">x</a>',
             "no/x.html": "forbidden"}
    for i in range(12):
        there[f"l{i}.html"] = (f'<a href="http://127.0.0.1:{{PORT}}/h{i}.html">back</a>'
                               f'<img src="img{i}.png">')
        there[f"img{i}.png"] = bytes([i]) * 3000
    here = {"index.html": '<a href="http://localhost:{PORT}/index.html">there</a>'
            + "".join(f'<a href="h{i}.html">{i}</a>' for i in range(12))}
    for i in range(12):
        here[f"h{i}.html"] = (f'<a href="http://localhost:{{PORT}}/l{(i + 1) % 12}.html">x</a>'
                              f'<img src="pic{i}.png">')
        here[f"pic{i}.png"] = bytes([100 + i]) * 3000
    return here, there, other


def two_host_runs(zubo, serve, tmp_path, tmp_path_factory):
    here, there, other = two_hosts(tmp_path_factory)
    site = serve(here, other_hosts={"localhost": other})
    write_site(other, {k: v.replace("{PORT}", str(site.port)) if isinstance(v, str) else v
                       for k, v in there.items()})
    set_times(other)
    args = ["-r", "-nh", "-H", "--keep-alive", site.url]
    one = run_in(zubo, site, tmp_path / "one", args, 1)
    assert {"127.0.0.1/index.html", "localhost/l3.html", "localhost/img3.png"} <= set(one.tree)
    assert "localhost/no/x.html" not in one.tree
    many = run_in(zubo, site, tmp_path / "many", [*args, "--host-connections=2"], 8)
    return one, many


def test_per_host_cap_robots_first_on_each_host(zubo, serve, tmp_path, tmp_path_factory):
    one, many = two_host_runs(zubo, serve, tmp_path, tmp_path_factory)
    assert many.status == one.status
    assert many.tree == one.tree
    assert_robots_first(many.requests)
    for host in ("127.0.0.1", "localhost"):
        assert most_at_once(requests_running(many.requests, host)) <= 2, host
        assert most_at_once(connections_open(many.requests, host)) <= 2, host
    assert 2 <= most_at_once(connections_open(many.requests)) <= 4


# The walk of one connection loads robots.txt again each time it moves to the other host (its
# rules are kept for one host at a time, and each load counts as a file); the walk of several
# does the same in its own order, so the totals agree.
def test_two_hosts_same_totals(zubo, serve, tmp_path, tmp_path_factory):
    one, many = two_host_runs(zubo, serve, tmp_path, tmp_path_factory)
    assert many.downloaded == one.downloaded
    robots = [sorted(r[3] for r in run.requests if r[5] == "/robots.txt") for run in (one, many)]
    assert robots[0] == robots[1]


def test_wait_spaces_the_requests_to_a_host(zubo, serve, tmp_path):
    files = {"index.html": "".join(f'<a href="w{i}.html">{i}</a>' for i in range(4)),
             **{f"w{i}.html": f"page {i}" for i in range(4)}}
    site = serve(files)
    args = ["-r", "-w", "1", site.url]
    one = run_in(zubo, site, tmp_path / "one", args, 1)
    many = run_in(zubo, site, tmp_path / "many", args, PARALLEL)
    assert_same(one, many)
    for run in (one, many):
        starts = sorted(r[1] for r in run.requests)
        assert len(starts) == 6  # robots.txt, the index and four pages
        # A second apart from the client's side, where the wait ends before it connects:
        # nginx sees the start later by the connection's set-up on a busy machine.
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        assert min(gaps) >= 0.9, gaps


# Scripted servers: behaviour that nginx cannot be made to show on purpose.

BODIES = {f"/f{i}.bin": bytes([i]) * (2000 + 100 * i) for i in range(8)}


def fetch_list(zubo, server, tmp_path, paths, count, *extra):
    listing = tmp_path / f"list{count}.txt"
    listing.write_text("".join(server.url(p) + "\n" for p in paths))
    where = tmp_path / f"c{count}"
    where.mkdir()
    r = zubo.run("-i", listing, f"--connections={count}", *extra, cwd=where, timeout=120)
    return r, where


def test_server_pause_is_kept_for_its_host(zubo, tmp_path):
    # f0 is refused 0.2 s after the first four requests arrive, while the other three are
    # still being answered (0.5 s): every request that starts after the refusal was queued.
    routes = {p: Route(body, delay=0.5) for p, body in BODIES.items()}
    routes["/f0.bin"] = Route(BODIES["/f0.bin"], refuse=1, delay=0.2)
    with PathServer(routes) as server:
        r, where = fetch_list(zubo, server, tmp_path, list(BODIES), PARALLEL, "-t", "3")
        log = server.entries()
    assert r.status == 0, r.stderr
    assert "The server asks for a pause of 1 seconds." in r.stderr
    for p, body in BODIES.items():
        assert (where / p[1:]).read_bytes() == body, p
    refused = [e for e in log if e.status == 429]
    assert len(refused) == 1
    held = [e for e in log if refused[0].end < e.start < refused[0].end + 0.9]
    assert held == [], held
    assert len(log) == len(BODIES) + 1


def test_a_stalled_document_does_not_hold_up_the_others(zubo, tmp_path):
    routes = {p: Route(body) for p, body in BODIES.items()}
    routes["/f0.bin"] = Route(BODIES["/f0.bin"], stall=True)
    results = {}
    with PathServer(routes) as server:
        for count in (1, PARALLEL):
            r, where = fetch_list(zubo, server, tmp_path, list(BODIES), count, "-T", "2",
                                  "-t", "1")
            # The stalled document's empty file is made at its own time: bytes only.
            results[count] = (r.status, downloaded(r.stderr),
                              {name: data for name, (data, _) in tree(where).items()})
        log = server.entries()
    assert results[PARALLEL] == results[1]
    files = results[1][2]
    assert "Read error at byte 0/2000 (Connection timed out). Giving up." in r.stderr
    assert files == {"f0.bin": b"", **{p[1:]: body for p, body in BODIES.items() if p != "/f0.bin"}}
    # In the parallel run every other document was served while the stalled one hung.
    parallel = log[len(log) // 2:]
    stalled = [e for e in parallel if e.path == "/f0.bin"]
    assert len(stalled) == 1
    assert all(e.end <= stalled[0].end for e in parallel if e.path != "/f0.bin")


# A server that takes two connections and resets every later one: the documents come over the
# two it kept, which every transfer slot may use.
def test_documents_arrive_over_the_connections_a_server_accepts(zubo, tmp_path):
    # The server takes two connections (kept open) and resets every later one.
    routes = {p: Route(body) for p, body in BODIES.items()}
    for count in (1, PARALLEL):
        with PathServer(routes, accept_first=2) as server:
            r, where = fetch_list(zubo, server, tmp_path, list(BODIES), count, "-t", "20",
                                  "--keep-alive")
            reset = server.reset
        # One connection is all the server takes; several run into its resets.
        assert (reset == 0) if count == 1 else (reset >= 1)
        for p, body in BODIES.items():
            assert (where / p[1:]).is_file(), (count, p, r.stderr[-2000:])
            assert (where / p[1:]).read_bytes() == body, (count, p)
        assert r.status == 0, r.stderr[-3000:]


@pytest.mark.parametrize("option", ["--connections=0", "--connections=-1", "--connections=x",
                                    "--connections=65", "--host-connections=0"])
def test_bad_counts_are_refused_before_anything_is_fetched(zubo, tmp_path, option):
    with PathServer({"/f.bin": Route(b"data")}) as server:
        r = zubo.run(option, server.url("/f.bin"), cwd=tmp_path)
        accepted = server.accepted
    assert r.status == 1
    assert accepted == 0
    assert "connections" in r.stderr and option.split("=")[1] in r.stderr, r.stderr
    assert not (tmp_path / "f.bin").exists()


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_a_stopped_run_leaves_every_partial_file_resumable(zubo, serve, tmp_path, sig):
    import signal
    import subprocess
    import time
    files = {f"big{i}.bin": bytes((i * 7 + k) % 251 for k in range(300_000)) for i in range(4)}
    site = serve(files, locations="location ~ /big { limit_rate 100k; }")
    listing = tmp_path / "list.txt"
    listing.write_text("".join(f"{site.url}{name}\n" for name in files))
    where = tmp_path / "out"
    where.mkdir()
    proc = subprocess.Popen([str(zubo.binary), "-q", "--connections=4", "-i", str(listing)],
                            cwd=where, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    # Stopped once every transfer has written some bytes and none has finished.
    while time.monotonic() < deadline:
        sizes = [(where / n).stat().st_size if (where / n).exists() else 0 for n in files]
        if all(s > 0 for s in sizes):
            break
        time.sleep(0.05)
    proc.send_signal(getattr(signal, sig))
    proc.communicate(timeout=20)
    assert proc.returncode == 3
    partial = {n: (where / n).read_bytes() for n in files}
    for name, data in partial.items():
        assert 0 < len(data) < len(files[name]), name
        assert files[name].startswith(data), name  # what was written is the document's start
    r = zubo.run("-c", "--connections=4", "-i", listing, cwd=where, timeout=60)
    assert r.status == 0, r.stderr
    for name in files:
        assert (where / name).read_bytes() == files[name], name
    ranges = [line for line in site.access_log.read_text().splitlines() if " 206 " in line]
    assert len(ranges) == len(files)  # each resumed where it stopped
