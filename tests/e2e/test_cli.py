"""The command line as a user meets it: help and version texts, usage errors and conflicts with
their exit statuses, -n letters, -e commands, startup files, log and output files, the summary,
the background copy, and the signals that stop the program or move its log."""
import os
import pty
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from cli_servers import DOCUMENT, DocumentServer, SilentServer
from servers.http_script import Reply, ScriptServer

CASES = Path(__file__).resolve().parent / "cases"
HELP = (CASES / "help.txt").read_text()
USAGE = "Usage: zubo [OPTION]... [URL]...\n"
HINT = "Try `zubo --help' for more options.\n"
USAGE_HINT = USAGE + "\n" + HINT
NO_URLS = "No URLs found in empty.txt.\n"
TIMESTAMP_CONFLICT = "Can't timestamp and not clobber old files at the same time.\n" + USAGE
QUIET_CONFLICT = "Can't be verbose and quiet at the same time.\n" + USAGE


@pytest.fixture
def cli(zubo):
    (zubo.workdir / "empty.txt").write_text("")
    return zubo


def wait_until(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@pytest.fixture
def silent():
    server = SilentServer()
    yield server
    server.close()


@pytest.fixture
def docs():
    server = DocumentServer()
    yield server
    server.close()


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-q", "--help", "http://x/"]])
def test_help_text(cli, args):
    r = cli.run(*args)
    assert (r.status, r.stdout, r.stderr) == (0, HELP, "")


@pytest.mark.parametrize("option", ["-V", "--version"])
def test_version_text(cli, option):
    r = cli.run(option)
    assert r.status == 0 and r.stderr == ""
    assert r.stdout.startswith("Pel Zubo 1.0.0\n\n")
    notice = r.stdout[len("Pel Zubo 1.0.0\n\n"):].splitlines()
    assert len(notice) >= 3 and all(line.strip() for line in notice)


# (arguments, status, exact standard output, exact standard error or None to skip the check)
USAGE_ERRORS = [
    ([], 1, "zubo: missing URL\n" + USAGE_HINT, ""),
    (["-q"], 1, "zubo: missing URL\n" + USAGE_HINT, ""),
    (["-q", "-v", "u"], 1, QUIET_CONFLICT, ""),
    (["-nv", "-v", "-q", "u"], 1, QUIET_CONFLICT, ""),
    (["-e", "verbose=on", "--quiet", "u"], 1, QUIET_CONFLICT, ""),
    (["-N", "-nc", "u"], 1, TIMESTAMP_CONFLICT, ""),
    (["--no=c", "--timestamping", "u"], 1, TIMESTAMP_CONFLICT, ""),
    (["-m", "--no-clobber", "u"], 1, TIMESTAMP_CONFLICT, ""),
    (["-e", "timestamping = on", "-n", "c", "u"], 1, TIMESTAMP_CONFLICT, ""),
    (["-nx", "u"], 1, "zubo: illegal option -- `-nx'\n" + USAGE_HINT, ""),
    (["--no=vx", "u"], 1, "zubo: illegal option -- `-nx'\n" + USAGE_HINT, ""),
    (["-e", "nosuch=1", "u"], 1, "", "zubo: nosuch=1: invalid command\n"),
    (["-e", "tries", "u"], 1, "", "zubo: tries: invalid command\n"),
    (["--execute=dir1 = x", "u"], 1, "", "zubo: dir1 = x: invalid command\n"),
    (["-e", "tries=x", "u"], 1, "", "zubo: tries: Invalid specification `x'.\n"),
    (["-e", "glob=maybe", "u"], 1, "", "zubo: glob: Please specify on or off.\n"),
    (["-e", "quota=2kb", "u"], 1, "quota: Invalid specification `2kb'\n", ""),
    # The library reports unrecognised options and missing arguments; the status is 1.
    (["--bogus", "u"], 1, USAGE_HINT, None),
    (["-C", "off", "u"], 1, USAGE_HINT, None),
    (["u", "-t"], 1, USAGE_HINT, None),
    (["u", "--level"], 1, USAGE_HINT, None),
    # Files that cannot be opened.
    (["-o", "nodir/z.log", "-i", "empty.txt"], 1, "", "nodir/z.log: No such file or directory\n"),
    (["-O", "nodir/out.html", "http://127.0.0.1:9/"], 1, "",
     "nodir/out.html: No such file or directory\n"),
]


@pytest.mark.parametrize("args,status,stdout,stderr", USAGE_ERRORS,
                         ids=[" ".join(a) or "no-args" for a, *_ in USAGE_ERRORS])
def test_usage_errors_and_conflicts(cli, args, status, stdout, stderr):
    r = cli.run(*args)
    assert (r.status, r.stdout) == (status, stdout)
    if stderr is not None:
        assert r.stderr == stderr
    else:
        assert r.stderr.count("\n") == 1  # the library's own one-line message


def test_library_message_names_the_bad_option(cli):
    assert "bogus" in cli.run("--bogus", "u").stderr
    assert "C" in cli.run("-C", "off", "u").stderr


# Runs that reach the retrieval of an empty input file: (arguments, stdout, stderr).
GOOD_RUNS = [
    ([], "", NO_URLS),
    (["-q"], "", ""),
    (["-nv", "-q"], "", ""),
    (["-v", "-nv", "-q"], "", ""),
    (["-nvdhHcrp"], "", NO_URLS),
    (["--no="], "", NO_URLS),
    (["-W"], "", NO_URLS),
    (["-e", ""], "", NO_URLS),
    (["-e", "   # only a comment"], "", NO_URLS),
    (["-e", "tries = 3", "--execute", "dir_prefix=/tmp"], "", NO_URLS),
    (["-e", "quiet=on"], "", ""),
    (["--tries", "abc"], "", "zubo: tries: Invalid specification `abc'.\n" + NO_URLS),
    (["-Q", "2kb"], "quota: Invalid specification `2kb'\n", NO_URLS),
    (["--dot-style=tera"], "", "zubo: dotstyle: Invalid specification `tera'.\n" + NO_URLS),
    (["-T", "30s", "-w", "2m"], "timeout: Invalid specification `30s'\n", NO_URLS),
]


@pytest.mark.parametrize("args,stdout,stderr", GOOD_RUNS,
                         ids=[" ".join(a) or "plain" for a, *_ in GOOD_RUNS])
def test_options_that_let_the_run_go_on(cli, args, stdout, stderr):
    r = cli.run(*args, "-i", "empty.txt")
    assert (r.status, r.stdout, r.stderr) == (0, stdout, stderr)


# Input files: one that cannot be read fails after its message; one without URLs does not.
# (arguments, status, standard error)
INPUT_FILES = [
    (["-i", "none.txt"], 1,
     "none.txt: No such file or directory\nNo URLs found in none.txt.\n"),
    (["-F", "-i", "none.txt"], 1,
     "none.txt: No such file or directory\nNo URLs found in none.txt.\n"),
    (["-i", "sub"], 1, "sub: Is a directory\nNo URLs found in sub.\n"),
    (["-F", "-i", "sub"], 1, "sub: Is a directory\nNo URLs found in sub.\n"),
    (["-i", "empty.txt"], 0, NO_URLS),
    (["-F", "-i", "empty.txt"], 0, NO_URLS),
    (["-i", "-"], 0, "No URLs found in -.\n"),
]


@pytest.mark.parametrize("args,status,stderr", INPUT_FILES,
                         ids=[" ".join(a) for a, *_ in INPUT_FILES])
def test_input_file_that_cannot_be_read_fails(cli, args, status, stderr):
    (cli.workdir / "sub").mkdir()
    r = cli.run(*args, input=b"no address here\n")
    assert (r.status, r.stdout, r.stderr) == (status, "", stderr)


def test_debug_banner_comes_first(cli):
    r = cli.run("-d", "-i", "empty.txt")
    assert r.status == 0
    assert re.match(r"DEBUG output created by Zubo 1\.0\.0 on \S+\.\n\n", r.stderr)
    assert r.stderr.endswith(NO_URLS)


# How many tries a URL gets, counted as connections to a server that never answers (each try
# times out after a second): (startup file, arguments, tries).
TRIES = [
    ("", ["-e", "tries = 3"], 3),
    ("tries = 2\n", [], 2),
    ("tries = 2\n", ["--tries", "abc"], 2),          # a bad value keeps the previous one
    ("tries = 3\n", ["-e", "tries=1"], 1),           # -e wins over the startup file
    ("", ["-t", "3", "-O", "out"], 1),               # the output document sets one try...
    ("", ["-O", "out", "-t", "2"], 2),               # ...which a later tries command changes
    ("outputdocument = out\n", ["-e", "numtries=2"], 2),
]


@pytest.mark.parametrize("rc_text,args,tries", TRIES, ids=[" ".join(a) or r for r, a, _ in TRIES])
def test_tries_follow_the_last_setting(cli, silent, rc_text, args, tries):
    if rc_text:
        (cli.home / ".zuborc").write_text(rc_text)
    r = cli.run(*args, "-T", "1", silent.url, timeout=60)
    assert r.status == 1
    assert len(silent.connections) == tries
    assert r.stderr.count("Connecting to ") == tries


def test_email_address(cli):
    r = cli.run("--email-address")
    assert r.status == 0
    # The login name, "@", and the host's full name when the machine knows one.
    assert re.fullmatch(r"[^@\s]+@[^@\s]*\n", r.stdout)


def zuborc_text():
    return "# my settings\ntries = 3\nbogus = 1\n\nwait = 5x\nquiet = off\n"


def test_home_startup_file_errors_carry_file_and_line(cli):
    rc = cli.home / ".zuborc"
    rc.write_text(zuborc_text())
    r = cli.run("-i", "empty.txt")
    assert r.status == 0
    assert r.stdout == "wait: Invalid specification `5x'\n"
    assert r.stderr == f"zubo: Error in {rc} at line 3.\nzubo: Error in {rc} at line 5.\n" + NO_URLS


def test_zuborc_names_the_file_and_replaces_the_home_one(cli):
    (cli.home / ".zuborc").write_text("home = file\n")  # would be reported if it were read
    rc = cli.workdir / "named.rc"
    rc.write_text(zuborc_text())
    r = cli.run("-i", "empty.txt", env={"ZUBORC": str(rc)})
    assert r.status == 0
    assert r.stderr == f"zubo: Error in {rc} at line 3.\nzubo: Error in {rc} at line 5.\n" + NO_URLS


def test_zuborc_naming_a_missing_file_stops_the_program(cli):
    missing = cli.workdir / "no-such.rc"
    r = cli.run("-i", "empty.txt", env={"ZUBORC": str(missing)})
    assert (r.status, r.stdout, r.stderr) == (1, "", f"zubo: {missing}: No such file or directory.\n")


@pytest.mark.parametrize("named", [False, True])
def test_startup_file_that_cannot_be_read_is_reported_and_skipped(cli, named):
    rc = cli.workdir / "rc.d" if named else cli.home / ".zuborc"
    rc.mkdir()
    r = cli.run("-i", "empty.txt", env={"ZUBORC": str(rc) if named else None})
    assert (r.status, r.stdout) == (0, "")
    assert r.stderr == f"zubo: Cannot read {rc} (Is a directory).\n" + NO_URLS


@pytest.mark.parametrize("rc_text,args,status,stdout", [
    ("timestamping = on\n", ["-nc"], 1, TIMESTAMP_CONFLICT),       # the file was applied
    ("noclobber = on\n", ["-e", "noclobber=off", "-N"], 0, ""),    # options win over it
    ("quiet = on\nverbose=on\n", ["-nv"], 0, ""),
])
def test_options_are_applied_after_the_startup_file(cli, rc_text, args, status, stdout):
    (cli.home / ".zuborc").write_text(rc_text)
    r = cli.run(*args, "-i", "empty.txt")
    assert (r.status, r.stdout) == (status, stdout)


@pytest.mark.parametrize("args,log,log2", [
    (["-o", "log"], NO_URLS, "old2\n"),
    (["-a", "log"], "old\n" + NO_URLS, "old2\n"),
    (["-a", "log", "-o", "log2"], "old\n", "old2\n" + NO_URLS),  # -a seen: the last name appends
    (["-o", "log", "-o", "log2"], "old\n", NO_URLS),
])
def test_log_file_options(cli, args, log, log2):
    (cli.workdir / "log").write_text("old\n")
    (cli.workdir / "log2").write_text("old2\n")
    r = cli.run(*args, "-i", "empty.txt")
    assert (r.status, r.stdout, r.stderr) == (0, "", "")
    assert (cli.workdir / "log").read_text() == log
    assert (cli.workdir / "log2").read_text() == log2


# ---- runs with real downloads: the summary, the exit status of the last URL, -O ----

SUMMARY = re.compile(r"\nFINISHED --\d\d:\d\d:\d\d--\nDownloaded: ([\d,]+) bytes in (\d+) files\n")


@pytest.mark.parametrize("paths,status,summary", [
    (["/a"], 0, None),
    (["/missing"], 1, None),
    (["/missing", "/a"], 0, ("5,120", "1")),
    (["/a", "/missing"], 1, ("5,120", "1")),
    (["/a", "/b"], 0, ("10,240", "2")),
])
def test_summary_and_status_follow_the_urls(cli, docs, paths, status, summary):
    r = cli.run("-t", "1", *[docs.url(p) for p in paths])
    assert r.status == status
    found = SUMMARY.findall(r.stderr)
    assert found == ([summary] if summary else [])
    assert "EXCEEDED" not in r.stderr


def test_quota_line_follows_the_summary(cli, docs):
    r = cli.run("-Q", "1000", docs.url("/a"), docs.url("/b"))
    assert r.status == 0
    assert SUMMARY.search(r.stderr).group(1) == "10,240"
    assert r.stderr.endswith("Download quota (1,000 bytes) EXCEEDED!\n")


@pytest.mark.parametrize("lines,summary", [(["/a"], True), (["/missing"], False)])
def test_input_file_summary_only_after_bytes_arrived(cli, docs, lines, summary):
    (cli.workdir / "list.txt").write_text("".join(docs.url(p) + "\n" for p in lines))
    r = cli.run("-t", "1", "-i", "list.txt")
    assert bool(SUMMARY.search(r.stderr)) == summary


def test_output_document_dash_is_standard_output(cli, docs):
    r = cli.run("-q", "-O", "-", docs.url("/a"))
    assert r.status == 0
    assert r.stdout_bytes == DOCUMENT
    assert not (cli.workdir / "a").exists()


def test_output_document_collects_every_url(cli, docs):
    r = cli.run("-q", "-O", "all.bin", docs.url("/a"), docs.url("/b"))
    assert r.status == 0
    assert (cli.workdir / "all.bin").read_bytes() == DOCUMENT * 2


# ---- background copy ----

def run_detached_foreground(cli, *args):
    """Runs zubo with its output in files (the background copy keeps them open after the
    foreground one exits, so pipes would not end)."""
    out = cli.workdir / "fg.out"
    err = cli.workdir / "fg.err"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.run([str(cli.binary), *args], cwd=cli.workdir, env=cli.env(),
                              stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=30)
    return proc.returncode, out.read_text(), err.read_text()


BACKGROUND_LINE = re.compile(r"Continuing in background\. pid=(\d+)\n")


@pytest.mark.parametrize("taken,log_name", [([], "zubo-log"), (["zubo-log"], "zubo-log.1")])
def test_background_chooses_a_free_log_name(cli, taken, log_name):
    for name in taken:
        (cli.workdir / name).write_text("keep\n")
    status, out, err = run_detached_foreground(cli, "-b", "-i", "empty.txt")
    assert status == 0 and err == ""
    lines = out.splitlines(keepends=True)
    assert BACKGROUND_LINE.fullmatch(lines[0])
    assert lines[1:] == [f"Output will be written to `{log_name}'.\n"]
    log = cli.workdir / log_name
    assert wait_until(lambda: log.exists() and log.read_text() == NO_URLS)
    for name in taken:
        assert (cli.workdir / name).read_text() == "keep\n"


@pytest.mark.parametrize("target_exists", [True, False], ids=["link", "dangling-link"])
def test_background_log_never_goes_through_a_link(cli, target_exists):
    # A link at "zubo-log" (to a file of the user's, or to nothing yet) is passed over.
    outside = cli.workdir / "outside"
    outside.mkdir()
    target = outside / "target"
    if target_exists:
        target.write_text("keep\n")
    (cli.workdir / "zubo-log").symlink_to(target)
    status, out, err = run_detached_foreground(cli, "-b", "-i", "empty.txt")
    assert status == 0 and err == ""
    assert out.splitlines(keepends=True)[1:] == ["Output will be written to `zubo-log.1'.\n"]
    log = cli.workdir / "zubo-log.1"
    assert wait_until(lambda: log.exists() and log.read_text() == NO_URLS)
    assert not log.is_symlink()
    assert (cli.workdir / "zubo-log").is_symlink()
    if target_exists:
        assert target.read_text() == "keep\n"
    else:
        assert not target.exists() and list(outside.iterdir()) == []


def test_background_with_named_log_and_work_continuing(cli, silent):
    status, out, err = run_detached_foreground(cli, "-b", "-o", "mine.log", "-t", "1", "-T", "60",
                                               silent.url)
    assert status == 0 and err == ""
    pid = int(BACKGROUND_LINE.fullmatch(out).group(1))
    try:
        # The foreground copy has ended; the background one is the one talking to the server.
        assert silent.wait_connected(10)
        log = cli.workdir / "mine.log"
        assert wait_until(lambda: log.exists() and f"127.0.0.1:{silent.port}" in log.read_text())
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not process_alive(pid))
    assert not (cli.workdir / "zubo-log").exists()


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A finished child of init may linger briefly as a zombie.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


# ---- signals ----

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_interrupt_and_termination_end_with_status_3(cli, silent, sig):
    proc = subprocess.Popen([str(cli.binary), "-t", "1", "-T", "60", silent.url], cwd=cli.workdir,
                            env=cli.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert silent.wait_connected(10)
        os.kill(proc.pid, sig)
        out, _ = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    assert proc.returncode == 3
    assert out == b"\nTerminated by signal.\n"


def drain(fd, seconds):
    """Reads a pty master until the other side is gone or the time is up."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("sig,stderr_kind,ignored,moves,log_args", [
    (signal.SIGHUP, "tty", False, True, []),
    (signal.SIGUSR1, "tty", False, True, []),
    (signal.SIGHUP, "file", False, False, []),   # nothing saved to move: the log is already a file
    (signal.SIGHUP, "tty", True, False, []),     # started immune to hang-ups: stays immune
    (signal.SIGUSR1, "tty", True, True, []),     # user signal 1 is always taken
    (signal.SIGHUP, "tty", False, False, ["-o", "mine.log"]),  # a log file was named
    (signal.SIGUSR1, "tty", False, False, ["-a", "mine.log"]),
])
def test_log_moves_to_a_file_on_hangup_and_user_signal(cli, silent, sig, stderr_kind, ignored,
                                                       moves, log_args):
    master = slave = None
    err_file = cli.workdir / "stderr.txt"
    if stderr_kind == "tty":
        master, slave = pty.openpty()
        stderr = slave
    else:
        stderr = open(err_file, "wb")

    def start():
        if ignored:
            signal.signal(sig, signal.SIG_IGN)

    proc = subprocess.Popen([str(cli.binary), *log_args, "-t", "1", "-T", "60", silent.url],
                            cwd=cli.workdir, env=cli.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=stderr, preexec_fn=start)
    if slave is not None:
        os.close(slave)
    else:
        stderr.close()
    try:
        assert silent.wait_connected(10)
        os.kill(proc.pid, sig)
        time.sleep(0.2)  # the handler runs before the program can see the connection end
        silent.drop_connections()  # the failed read is logged: the move happens at that call
        out, _ = proc.communicate(timeout=30)
        terminal = drain(master, 2) if master is not None else b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        if master is not None:
            os.close(master)
    assert proc.returncode == 1  # not ended by the signal
    name = "SIGHUP" if sig == signal.SIGHUP else "SIGUSR1"
    log = cli.workdir / "zubo-log"
    here = f"127.0.0.1:{silent.port}"
    if moves:
        assert out == f"{name} received, redirecting output to `zubo-log'.\n".encode()
        # The file holds what the terminal showed before the signal, and what followed.
        assert here in log.read_text()
        assert here.encode() in terminal
    else:
        assert out == b""
        assert not log.exists()
        if log_args:
            shown = (cli.workdir / log_args[1]).read_bytes()
            assert terminal == b""
        else:
            shown = terminal if stderr_kind == "tty" else err_file.read_bytes()
        assert here.encode() in shown


def read_until(fd, marker, seconds):
    """Reads a pty master until `marker` was seen or the time is up."""
    data = b""
    deadline = time.monotonic() + seconds
    while marker not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data += os.read(fd, 4096)
            except OSError:
                break
    return data


@pytest.mark.parametrize("waiting_in", ["read", "pause between tries"])
def test_log_moves_at_once_while_the_program_waits(cli, silent, waiting_in):
    """The move does not wait for the next message: a signal during a long read, or during the
    pause between tries, moves the log at once while the program keeps waiting."""
    if waiting_in == "read":
        server = None
        args = ["-t", "1", "-T", "60", silent.url]
    else:
        # A body cut short is retried after the pause.
        server = ScriptServer([Reply(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")],
                              cycle=True)
        args = ["-t", "2", "-w", "60", f"http://127.0.0.1:{server.port}/x"]
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(cli.binary), *args], cwd=cli.workdir, env=cli.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    log = cli.workdir / "zubo-log"
    try:
        if server is None:
            assert silent.wait_connected(10)
        else:
            assert b"Retrying." in read_until(master, b"Retrying.", 10)
        os.kill(proc.pid, signal.SIGHUP)
        # The log is created, then the saved messages are written to it: wait for both.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (
                log.exists() and "127.0.0.1:" in log.read_text()):
            time.sleep(0.05)
        assert log.exists()
        assert "127.0.0.1:" in log.read_text()
        assert proc.poll() is None  # still waiting
        if server is not None:
            time.sleep(0.5)
            assert len(server.requests) == 1  # the pause goes on after the move
    finally:
        proc.kill()
        proc.wait(timeout=10)
        drain(master, 0.5)
        os.close(master)
        if server is not None:
            server.stop()
