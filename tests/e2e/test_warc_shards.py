"""The README's recipe for a crawl split across machines ("Past one machine"), run as it stands:
the test reads the command blocks of that section and runs them in order with bash, with GNU
parallel handing the jobs to two job slots of this machine (":") and to a stand-in machine, an
"ssh" that runs the command in a directory of its own, so that parallel's --return and
--cleanup move the shards back as they would over ssh. The sites are five nginx servers on
loopback addresses (two of them on one address: a host is its name), with pages, a
redirection, a 404 and one robots.txt.

The shards together must hold what one zubo run over the same list holds, grouped by host the
same way: the same captures (target, status, payload digest, the request sent), each host in
one shard only (one robots.txt per site), the same documents on disk; the list as it stands
gives the same set of captures. Every shard reads back with warcio; the merged index is sorted
byte by byte and lists every capture, its offset and length leading to the record in the
archive it names; the shard archives joined end to end read as one archive."""
import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
from collections import Counter
from pathlib import Path

import pytest

from nginx_site import Nginx, write_site
from warc_read import check_with_warcio, read_records, split_http

ROOT = Path(__file__).resolve().parents[2]
SECTION = "### Past one machine"


def readme_blocks() -> list:
    """The command blocks (indented by four spaces) of the README's section, in order."""
    text = (ROOT / "README.md").read_text()
    assert SECTION + "\n" in text, "the README has no section " + SECTION
    section = text.split(SECTION + "\n", 1)[1].split("\n#", 1)[0]
    blocks, current = [], []
    for line in section.splitlines():
        if line.startswith("    "):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current) + "\n")
            current = []
    if current:
        blocks.append("\n".join(current) + "\n")
    return blocks


def site_files(i: int) -> dict:
    files = {
        "index.html": f'<h1>site {i}</h1> <a href="a.html">a</a> <a href="moved.html">m</a>'
                      f' <a href="gone.html">g</a> <a href="sub/c.html">c</a>'
                      f' <a href="private/p.html">p</a>\n',
        "a.html": f"<p>site {i}, page a</p>\n",
        "b.html": f"<p>site {i}, page b, where moved.html leads</p>\n",
        "sub/c.html": f'<p>site {i}, page c</p> <a href="../a.html">back</a>\n',
        "private/p.html": f"<p>site {i}, private unless robots.txt says not</p>\n",
        "extra.html": f"<p>site {i}, linked from nowhere</p>\n",
    }
    if i == 1:
        files["robots.txt"] = "User-agent: *\nDisallow: /private/\n"
    return files


# Five sites on four host names: the last shares the first one's address on another port, so
# its documents go into the same directory (a host's directory has no port) and it belongs in the
# same job. The names run against the order of the jobs, so the shard indexes interleave.
ADDRESSES = ["127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.1", "127.0.0.4"]


@pytest.fixture
def sites(tmp_path):
    servers = []
    try:
        for i, address in enumerate(ADDRESSES):
            root = tmp_path / f"site{i}"
            write_site(root, site_files(i))
            servers.append(Nginx(tmp_path / f"nginx{i}", root,
                                 "location = /moved.html { return 301 /b.html; }",
                                 address=address).start())
        yield servers
    finally:
        for server in servers:
            server.stop()


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def captures(warc: Path) -> Counter:
    """(target, status, payload digest, request block) of every response of an archive."""
    records = read_records(warc)
    by_id = {h["WARC-Record-ID"]: (h, b) for h, b in records}
    out = Counter()
    for head, block in records:
        if head["WARC-Type"] != "response":
            continue
        req_head, req_block = by_id[head["WARC-Concurrent-To"]]
        assert req_head["WARC-Type"] == "request"
        assert req_head["WARC-Target-URI"] == head["WARC-Target-URI"]
        status = split_http(block)[0].split(" ")[1]
        out[(head["WARC-Target-URI"], status, head["WARC-Payload-Digest"], req_block)] += 1
    return out


def host_of(url: str) -> str:
    """The host name of a URL, without the port."""
    return url.split("/")[2].rsplit(":", 1)[0]


def need(program: str) -> None:
    if not shutil.which(program):
        pytest.fail(f"{program} is needed: run scripts/setup")


def test_readme_recipe_splits_a_crawl_into_shards_that_add_up_to_one_run(zubo, sites, tmp_path):
    need("parallel")
    need("rsync")
    urls = [s.url for s in sites]
    # The URLs of one host are not next to each other: grouping must bring them together.
    listing = [urls[0], urls[1], urls[2] + "extra.html", urls[3], urls[4], urls[0] + "extra.html",
               "", urls[2], urls[1] + "gone.html"]

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "zubo").symlink_to(zubo.binary)
    boxes = tmp_path / "boxes"
    (boxes / "box1").mkdir(parents=True)
    fake_ssh = bin_dir / "fake-ssh"
    fake_ssh.write_text(f"""#!/bin/sh
# ssh to a stand-in machine: the command runs in {boxes}/HOST, as ssh runs it in the home
# directory there.
host=$1; shift
[ "$1" = "--" ] && shift
cd {shlex.quote(str(boxes))}/"$host" || exit 255
exec sh -c "$*"
""")
    fake_ssh.chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "HOME": str(zubo.home),
           "SHELL": "/bin/sh", "LANG": "C.UTF-8", "TZ": "UTC"}

    work = tmp_path / "crawl"
    work.mkdir()
    (work / "sites.txt").write_text("\n".join(listing) + "\n")
    blocks = readme_blocks()
    machines = [b for b in blocks if b.startswith("cat > machines <<")]
    assert len(machines) == 1, blocks
    parallel_status = None
    for block in blocks:
        if block in machines:  # this machine's two slots and the stand-in in place of the example
            (work / "machines").write_text(f"2/:\n1/{fake_ssh} box1\n")
            continue
        run = subprocess.run(["bash", "-c", block], cwd=work, env=env, capture_output=True,
                             text=True, timeout=300)
        if block.startswith("parallel "):
            parallel_status = run.returncode
        else:
            assert run.returncode == 0, (block, run.stderr)
    assert parallel_status is not None, "no parallel command in the README section"

    # One line per host, in the order the hosts first appear.
    groups = {}
    for url in filter(None, listing):
        groups.setdefault(host_of(url), []).append(url)
    assert (work / "hosts.txt").read_text().splitlines() == [" ".join(g) for g in groups.values()]

    # The same list in one run, with the zubo options of the README's job: as it stands, and
    # grouped the same way (one process that leaves a host and comes back to it fetches its
    # robots.txt again, so only the grouped run matches capture for capture).
    job = next(b for b in blocks if b.startswith("parallel "))
    options = re.search(r"\| zubo (.*) -i -", job).group(1).replace("{#}", "whole")

    def one_run(name: str, lines: list) -> Counter:
        where = tmp_path / name
        where.mkdir()
        (where / "sites.txt").write_text("".join(u + "\n" for u in lines))
        run = zubo.run(*shlex.split(options), "-i", "sites.txt", cwd=where, timeout=120)
        found = captures(where / "shard-whole.warc.gz")
        assert found, run.stderr
        return found

    as_listed = one_run("as-listed", listing)
    whole_captures = one_run("single", [u for g in groups.values() for u in g])
    single = tmp_path / "single"

    jobs = [line.split("\t") for line in (work / "shards.log").read_text().splitlines()[1:]]
    assert len(jobs) == len(set(ADDRESSES))  # one job per host
    assert parallel_status == sum(1 for j in jobs if j[6] != "0"), jobs
    assert any(str(fake_ssh) in j[1] for j in jobs), jobs  # a job came back from the stand-in
    assert any(j[1] == ":" for j in jobs), jobs
    # --cleanup took the archives and indexes off the machine; the documents stay (as the
    # README says), and came back too.
    left = [p.relative_to(boxes / "box1") for p in boxes.rglob("*") if p.is_file()]
    assert left and all(p.parts[0].startswith("shard-") and len(p.parts) > 2 for p in left), left
    assert all((work / p).read_bytes() == (boxes / "box1" / p).read_bytes() for p in left)

    union, hosts_seen, shard_lines, total_records = Counter(), set(), [], 0
    for n in range(1, len(jobs) + 1):
        warc = work / f"shard-{n}.warc.gz"
        records = read_records(warc)
        assert [h["WARC-Type"] for h, _ in records].count("warcinfo") == 1
        total_records += len(records)
        check_with_warcio(warc, len(records))
        shard = captures(warc)
        hosts = {host_of(c[0]) for c in shard}
        assert len(hosts) == 1 and not hosts & hosts_seen, (n, hosts)  # a host in one shard only
        hosts_seen |= hosts
        union += shard
        shard_lines += (work / f"shard-{n}.warc.gz.cdxj").read_bytes().splitlines()
    assert union == whole_captures
    assert {c[:3] for c in union} == {c[:3] for c in as_listed}
    assert sum(1 for c in union if c[0].endswith("/robots.txt")) == len(sites)
    assert not any(c[0].startswith(urls[1] + "private/") for c in union)

    assert tree(work / "mirror") == tree(single / "shard-whole")

    index = (work / "index.cdxj").read_bytes().splitlines()
    assert index == sorted(shard_lines)  # bytes compare as the index is sorted: byte by byte
    check_index(index, work, sum(union.values()))

    joined = work / "crawl.warc.gz"
    assert len(read_records(joined)) == total_records
    check_with_warcio(joined, total_records)
    joined_index = (work / "crawl.warc.gz.cdxj").read_bytes().splitlines()
    assert {json.loads(line.split(b" ", 2)[2])["filename"] for line in joined_index} == \
        {"crawl.warc.gz"}
    check_index(joined_index, work, sum(union.values()))


def check_index(lines: list, where: Path, captures_count: int) -> None:
    """The index is sorted byte by byte, lists every capture, and each line's offset and length
    in the archive it names hold the response it describes."""
    assert lines == sorted(lines) and len(lines) == captures_count
    for line in lines:
        entry = json.loads(line.decode().split(" ", 2)[2])
        with open(where / entry["filename"], "rb") as archive:
            archive.seek(int(entry["offset"]))
            record = gzip.decompress(archive.read(int(entry["length"])))
        head = dict(h.split(": ", 1)
                    for h in record.split(b"\r\n\r\n")[0].decode().split("\r\n")[1:])
        assert head["WARC-Type"] == "response"
        assert head["WARC-Target-URI"] == entry["url"]
        assert head["WARC-Payload-Digest"] == "sha1:" + entry["digest"]
