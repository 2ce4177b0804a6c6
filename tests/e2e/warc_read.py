"""Reading WARC archives back in the tests: a small reader of our own (gzip members, header
fields, block lengths) and warcio, the outside reader installed by scripts/setup under
tests/e2e/warc, which must read every record with its digests verifying."""
import base64
import gzip
import hashlib
import shutil
import subprocess
import zlib
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
READER = HERE / "warc" / "read_warc.mjs"
WARCIO = HERE / "warc" / "node_modules" / "warcio"


def gunzip_members(data: bytes) -> bytes:
    """The bytes of every gzip member in turn (a plain file is returned as it is)."""
    if not data.startswith(b"\x1f\x8b"):
        return data
    out = []
    while data:
        d = zlib.decompressobj(31)
        out.append(d.decompress(data))
        data = d.unused_data
    return b"".join(out)


def sha1_b32(data: bytes) -> str:
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def read_records(path: Path) -> list:
    """Every record as (headers dict, block bytes); asserts the framing of each."""
    data = gunzip_members(path.read_bytes())
    records, pos = [], 0
    while pos < len(data):
        end = data.index(b"\r\n\r\n", pos)
        lines = data[pos:end].decode().split("\r\n")
        assert lines[0] == "WARC/1.1", lines[0]
        head = dict(line.split(": ", 1) for line in lines[1:])
        start = end + 4
        block = data[start:start + int(head["Content-Length"])]
        assert data[start + len(block):start + len(block) + 4] == b"\r\n\r\n"
        records.append((head, block))
        pos = start + len(block) + 4
    return records


def split_http(block: bytes):
    end = block.index(b"\r\n\r\n") + 4
    return block[:end].decode("latin-1"), block[end:]


def dechunk(body: bytes) -> bytes:
    out, pos = [], 0
    while True:
        eol = body.index(b"\r\n", pos)
        size = int(body[pos:eol].split(b";")[0], 16)
        if size == 0:
            return b"".join(out)
        out.append(body[eol + 2:eol + 2 + size])
        pos = eol + 2 + size + 2


def document_of(head: str, body: bytes) -> bytes:
    lower = head.lower()
    if "transfer-encoding: chunked" in lower:
        body = dechunk(body)
    if "content-encoding: gzip" in lower:
        body = gzip.decompress(body)
    return body


def check_with_warcio(warc: Path, records: int) -> None:
    """warcio reads all `records` records of `warc`, every digest verifying."""
    node = shutil.which("node") or shutil.which("nodejs")
    if not node or not WARCIO.exists():
        pytest.fail("node and warcio are needed: run scripts/setup")
    read = subprocess.run([node, str(READER), str(warc)], capture_output=True, text=True,
                          timeout=120)
    assert read.returncode == 0, read.stderr
    lines = read.stdout.splitlines()
    assert lines[-1] == f"records: {records}"
    assert all("BAD" not in line for line in lines), lines
