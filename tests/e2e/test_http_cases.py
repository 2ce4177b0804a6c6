"""Data-driven exchanges with the scripted HTTP server: each file in cases/http/ says what the
server answers on each connection, what zubo must send, print, write and exit with.

Case file sections (a line "[name]" starts one):
  [args]            the command line (escapes allowed); {url} is http://127.0.0.1:PORT
  [ftp]             a script (JSON, see servers/ftp_script.py) for a scripted FTP server
                    that runs beside the HTTP one; {ftp} is its ftp://127.0.0.1:PORT
  [env]             NAME=VALUE lines
  [prefile NAME]    a file created before the run
  [reply]           the bytes answered to the next request ([reply hang] keeps the
                    connection open afterwards, [reply endless] sends header lines without end,
                    [reply keep] answers the next request on the same connection when this one
                    asked for keep-alive); "{pause}" in the bytes is a pause of half a second
  [cycle]           after the last reply, start again with the first
  [request]         the exact bytes expected on the next connection (all its requests)
  [connections]     the number of connections expected
  [status]          the exit status
  [stderr]          one text per line that the log must contain, in this order
  [stderr-not]      one text per line that the log must not contain
  [file NAME]       the exact contents of a file after the run
  [no-file NAME]    a file that must not exist after the run
In [reply], [request], [prefile] and [file] the physical line breaks are ignored and bytes are
written with escapes (\\r, \\n, \\xHH); in every section {port}, {url}, {ftp}, {agent} and
{secret} are replaced.
"""
import codecs
import contextlib
import json
import re
import shlex
from pathlib import Path

import pytest

from servers.ftp_script import ScriptedFtpServer
from servers.http_script import Reply, ScriptServer

CASES = Path(__file__).resolve().parent / "cases" / "http"
SECRET = "Zs3cr3tPw"  # the password of every case; it must never appear in a log


def _unescape(text: str) -> bytes:
    return codecs.decode(text.encode("latin-1", "backslashreplace"), "unicode_escape").encode(
        "latin-1")


def load_case(path: Path):
    sections = []
    current = None
    for line in path.read_text().splitlines():
        m = re.fullmatch(r"\[([a-z-]+)(?: (.*))?\]", line)
        if m:
            current = [m.group(1), m.group(2), []]
            sections.append(current)
        elif current is not None:
            current[2].append(line)
        elif line.strip() and not line.startswith("#"):
            raise ValueError(f"{path.name}: text before the first section: {line!r}")
    return sections


def agent_of(zubo) -> str:
    out = zubo.run("--version").stdout
    return "Zubo/" + out.split("\n")[0].split()[-1]


@pytest.mark.parametrize("case", sorted(CASES.glob("*.case")), ids=lambda p: p.stem)
def test_http_case(zubo, case):
    sections = load_case(case)
    replies = []
    for name, arg, lines in sections:
        if name == "reply":
            replies.append(Reply("".join(lines), mode=arg or "close"))
    # The reply bytes need the port only after the server has one: patch them afterwards.
    cycle = any(name == "cycle" for name, _, _ in sections)
    ftp_script = [json.loads("\n".join(lines)) for name, _, lines in sections if name == "ftp"]
    server = ScriptServer(replies or [Reply("")], cycle=cycle)
    with contextlib.ExitStack() as stack:
        ftp = stack.enter_context(ScriptedFtpServer(ftp_script[0], timeout=15)) \
            if ftp_script else None
        result, fill = run_case(zubo, sections, server, ftp)
    check_case(zubo, case, sections, server, result, fill)


def run_case(zubo, sections, server, ftp):
    """Fills in the replies, prepares the files and runs zubo; the servers stay up."""
    try:
        port = str(server.port)
        subst = {"{port}": port, "{url}": f"http://127.0.0.1:{port}", "{agent}": agent_of(zubo),
                 "{secret}": SECRET,
                 "{ftp}": f"ftp://127.0.0.1:{ftp.port}" if ftp else "{ftp}"}

        def fill(text: str) -> str:
            for k, v in subst.items():
                text = text.replace(k, v)
            return text

        for r in server.replies:
            r.data = _unescape(fill(r.data))
        args, env = [], {}
        for name, arg, lines in sections:
            if name in ("reply", "cycle", "ftp"):
                continue
            elif name == "args":
                args = [_unescape(a).decode("latin-1")
                        for a in shlex.split(fill(" ".join(lines)))]
            elif name == "env":
                env.update(l.split("=", 1) for l in (fill(x) for x in lines) if l)
            elif name == "prefile":
                (zubo.workdir / arg).parent.mkdir(parents=True, exist_ok=True)
                (zubo.workdir / arg).write_bytes(_unescape(fill("".join(lines))))
        result = zubo.run(*args, env=env, timeout=60)
    finally:
        server.stop()
    return result, fill


def check_case(zubo, case, sections, server, result, fill):
    expects = [s for s in sections if s[0] not in ("reply", "cycle", "ftp", "args", "env",
                                                   "prefile")]
    log = result.stderr
    assert SECRET not in log and SECRET not in result.stdout, "a password reached the log"
    requests = server.requests
    next_request = 0
    for name, arg, lines in expects:
        if name == "request":
            want = _unescape(fill("".join(lines)))
            assert next_request < len(requests), f"no connection {next_request + 1}\n{log}"
            assert requests[next_request] == want, f"request {next_request + 1}\n{log}"
            next_request += 1
        elif name == "connections":
            assert len(requests) == int(lines[0]), log
        elif name == "status":
            assert result.status == int(lines[0]), log
        elif name == "stderr":
            pos = 0
            for line in lines:
                text = _unescape(fill(line)).decode("latin-1")
                found = log.find(text, pos)
                assert found >= 0, f"missing (in order): {text!r}\n{log}"
                pos = found + len(text)
        elif name == "stderr-not":
            for line in lines:
                text = _unescape(fill(line)).decode("latin-1")
                assert text not in log, f"unexpected: {text!r}\n{log}"
        elif name == "file":
            path = zubo.workdir / arg
            assert path.exists(), f"{arg} missing\n{log}"
            assert path.read_bytes() == _unescape(fill("".join(lines))), log
        elif name == "no-file":
            assert not (zubo.workdir / arg).exists(), log
        else:
            raise ValueError(f"{case.name}: unknown section [{name}]")
