"""The WARC archive module read by an outside reader: the archive test program (unit_archive,
built beside zubo) writes a small archive through the writer, with HTTP exchanges plain,
chunked, with bare line feeds, large enough to spool and cut short, and an FTP resource; warcio
(installed by scripts/setup under tests/e2e/warc) must read every record back with its digests
verifying, and its own CDXJ index of the archive must be the one the module wrote. Archives that
zubo itself writes (--warc-file) are read back in test_warc.py."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import zubo_binary

HERE = Path(__file__).resolve().parent
READER = HERE / "warc" / "read_warc.mjs"
WARCIO_CLI = HERE / "warc" / "node_modules" / "warcio" / "dist" / "cli.js"

EXPECTED = [
    "warcinfo - block=ok payload=-",
    "request http://127.0.0.1:8080/plain.txt block=ok payload=ok",
    "response http://127.0.0.1:8080/plain.txt block=ok payload=ok",
    "request http://127.0.0.1:8080/chunked block=ok payload=ok",
    "response http://127.0.0.1:8080/chunked block=ok payload=ok",
    "request http://www.Example.com/Page?b=2&a=1 block=ok payload=ok",
    "response http://www.Example.com/Page?b=2&a=1 block=ok payload=ok",
    "request http://127.0.0.1:8080/big.bin block=ok payload=ok",
    "response http://127.0.0.1:8080/big.bin block=ok payload=ok",
    "request http://127.0.0.1:8080/cut block=ok payload=ok",
    "response http://127.0.0.1:8080/cut block=ok payload=ok truncated=disconnect",
    "resource ftp://127.0.0.1:2121/pub/file.txt block=ok payload=ok",
    "records: 12",
]


def node():
    path = shutil.which("node") or shutil.which("nodejs")
    if not path or not WARCIO_CLI.exists():
        pytest.fail("node and warcio are needed: run scripts/setup")
    return path


@pytest.mark.parametrize("name", ["sample.warc.gz", "sample.warc"])
def test_warcio_reads_the_archive_and_its_index(tmp_path, name):
    program = zubo_binary().parent / "unit_archive"
    assert program.exists(), f"{program} not built"
    archive = tmp_path / name
    env = dict(os.environ, ZUBO_WARC_SAMPLE=str(archive))
    run = subprocess.run([str(program), "--gtest_filter=WarcSample.*"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 test." in run.stdout and "SKIPPED" not in run.stdout, run.stdout

    read = subprocess.run([node(), str(READER), str(archive)], capture_output=True, text=True,
                          timeout=120)
    assert read.returncode == 0, read.stderr
    assert read.stdout.splitlines() == EXPECTED

    index = subprocess.run([node(), str(WARCIO_CLI), "cdx-index", str(archive)],
                           capture_output=True, text=True, timeout=120)
    assert index.returncode == 0, index.stderr
    ours = (tmp_path / (name + ".cdxj")).read_text().splitlines()
    theirs = sorted(index.stdout.splitlines())
    if name.endswith(".warc"):
        # In a plain file a record's length counts its closing CRLF CRLF (the unit tests check
        # that records lie end to end); warcio's plain-file lengths leave those out for most
        # records, so lengths are compared for the gzip file only.
        ours, theirs = ([re.sub(r'"length":"\d+",', "", line) for line in lines]
                        for lines in (ours, theirs))
    assert ours == theirs
    assert len(ours) == 6
