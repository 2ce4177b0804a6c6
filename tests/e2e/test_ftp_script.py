"""FTP dialogues against the scripted server: each case file under cases/ftp/ says what the
server holds and answers, how zubo is run, and what it must send, print and write.

Case keys: script (see servers/ftp_script.py), args ("{url}" is the server's ftp:// prefix, "{hostport}" its
address and port, "{port}" its port; also in expected file contents),
status, commands (the command lines, all connections together, each a shell pattern), commands_absent (text
that no command line may contain), verbs (the exact verb sequence), files ({path: text}, or
{path: {"size": n}} for generated content), absent (paths that must not exist), stderr_has,
stderr_lacks, stderr_order (texts that must appear in this order), local (files to create
before the run), home (files in $HOME), mtime ({path: epoch}), mode ({path: octal text}),
sessions (the number of control connections), outside (files made beside the run directory
before the run, whose bytes must stay as they were), links ({path: target} symbolic links made
in the run directory before the run), umask (octal text: the umask zubo runs with).
"""
import fnmatch
import json
from pathlib import Path

import pytest

from conftest import free_port
from servers.ftp_script import ScriptedFtpServer, _content

CASES = sorted((Path(__file__).parent / "cases" / "ftp").glob("*.json"))


def expand(value, url):
    if isinstance(value, str):
        hostport = url[len("ftp://"):]
        return (value.replace("{url}", url).replace("{hostport}", hostport)
                .replace("{port}", hostport.split(":")[1]))
    if isinstance(value, list):
        return [expand(v, url) for v in value]
    if isinstance(value, dict):
        return {k: expand(v, url) for k, v in value.items()}
    return value


@pytest.mark.parametrize("case_file", CASES, ids=[c.stem for c in CASES])
def test_ftp_dialogue(zubo, case_file):
    case = json.loads(case_file.read_text())
    # zubo runs one level down, so that a write that climbs out of its directory shows.
    run_dir = zubo.workdir / "run"
    run_dir.mkdir()
    for name, text in case.get("local", {}).items():
        path = run_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(_content(text))
    for name, text in case.get("outside", {}).items():
        (zubo.workdir / name).write_text(text)
    for name, target in case.get("links", {}).items():
        (run_dir / name).symlink_to(target)
    for name, text in case.get("home", {}).items():
        path = zubo.home / name
        path.write_text(text)
        path.chmod(0o600)

    with ScriptedFtpServer(case.get("script", {}), timeout=15) as server:
        url = f"ftp://127.0.0.1:{server.port}"
        args = expand(case["args"], url)
        result = zubo.run(*args, timeout=60, cwd=run_dir, umask=int(case.get("umask", "-1"), 0))
    err = result.stderr
    context = f"\n--- stderr ---\n{err}\n--- commands ---\n{server.commands}"

    assert result.status == case.get("status", 0), context
    if "commands" in case:
        expected = expand(case["commands"], url)
        assert len(server.commands) == len(expected), context
        for got, want in zip(server.commands, expected):
            assert fnmatch.fnmatchcase(got, want), f"{got!r} is not {want!r}" + context
    if "verbs" in case:
        assert server.verbs() == case["verbs"], context
    if "sessions" in case:
        assert len(server.sessions) == case["sessions"], context
    for text in case.get("commands_absent", []):
        assert not any(text in c for c in server.commands), context
    for text in expand(case.get("stderr_has", []), url):
        assert text in err, f"missing {text!r}" + context
    for text in expand(case.get("stderr_lacks", []), url):
        assert text not in err, f"unexpected {text!r}" + context
    pos = 0
    for text in case.get("stderr_order", []):
        found = err.find(text, pos)
        assert found >= 0, f"{text!r} not in order" + context
        pos = found + len(text)
    for name, content in expand(case.get("files", {}), url).items():
        path = run_dir / name
        assert path.is_file(), f"{name} missing" + context
        assert path.read_bytes() == _content(content), name + context
    for name in case.get("absent", []):
        assert not (run_dir / name).exists(), f"{name} should not exist" + context
    for name, stamp in case.get("mtime", {}).items():
        assert int((run_dir / name).stat().st_mtime) == stamp, name
    for name, mode in case.get("mode", {}).items():
        assert oct((run_dir / name).stat().st_mode & 0o777) == mode, name
    # Nothing is ever written outside the working directory's tree.
    for name, text in case.get("outside", {}).items():
        assert (zubo.workdir / name).read_text() == text, f"{name} outside was changed" + context
    known = {"run", "home", *case.get("outside", {})}
    outside = sorted(p.name for p in zubo.workdir.iterdir() if p.name not in known)
    assert not outside, outside


def test_refused_control_connection_is_not_retried(zubo):
    port = free_port()
    result = zubo.run("-T", "3", "-t", "3", f"ftp://127.0.0.1:{port}/f.txt", timeout=30)
    assert result.status == 1, result.stderr
    assert (f"Connecting to 127.0.0.1:{port}... \nConnection to 127.0.0.1:{port} refused.\n"
            in result.stderr), result.stderr
    assert "Retrying." not in result.stderr
    assert result.stderr.count("Connecting to") == 1
