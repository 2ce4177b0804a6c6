"""--content-disposition: the file name a server suggests in Content-Disposition names the
local file (its last element; the directory is the URL's), made safe and numbered like any name.
Scripted HTTP server for the names and the checks of -nc, -N and -c; nginx for a recursive run
with link conversion."""
import os

import pytest

from servers.http_script import Reply, ScriptServer
from test_recursive import serve  # noqa: F401 (a fixture)

DESIGNED = "download_3Fid=42"  # the name the URL gives
LONG = "a" * 10000 + ".pdf"
OLD = "Mon, 01 Jan 2001 00:00:00 GMT"


def ok(disposition=None, body="payload", extra=""):
    head = "HTTP/1.0 200 OK\r\n"
    if disposition is not None:
        head += f"Content-Disposition: {disposition}\r\n"
    return Reply(f"{head}{extra}Content-Length: {len(body)}\r\n\r\n{body}".encode("latin-1"))


def files_in(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*")
            if p.is_file() and p.relative_to(root).parts[0] != "home"}


CD = ["--content-disposition"]

# (id, options, replies, path asked for, the files after the run)
NAMES = [
    ("option-off", [], [ok('attachment; filename="report.pdf"')], "/download?id=42",
     {DESIGNED: b"payload"}),
    ("startup-command", ["-e", "contentdisposition = on"], [ok("attachment; filename=r.pdf")],
     "/download?id=42", {"r.pdf": b"payload"}),
    ("quoted", CD, [ok('attachment; filename="report.pdf"')], "/download?id=42",
     {"report.pdf": b"payload"}),
    ("token", CD, [ok("attachment; filename=report.pdf")], "/download?id=42",
     {"report.pdf": b"payload"}),
    ("empty", CD, [ok('attachment; filename=""')], "/download?id=42", {DESIGNED: b"payload"}),
    ("absolute", CD, [ok('attachment; filename="/etc/passwd"')], "/download?id=42",
     {"passwd": b"payload"}),
    ("parent", CD, [ok('attachment; filename="../x"')], "/download?id=42", {"x": b"payload"}),
    ("backslashes", CD, [ok(r'attachment; filename="..\\..\\x.ini"')], "/download?id=42",
     {"x.ini": b"payload"}),
    ("dot-file", CD, [ok('attachment; filename=".bashrc"')], "/download?id=42",
     {"bashrc": b"payload"}),
    ("dot-dot", CD, [ok('attachment; filename=".."')], "/download?id=42",
     {DESIGNED: b"payload"}),
    ("long", CD, [ok(f'attachment; filename="{LONG}"')], "/download?id=42",
     {"a" * 236 + ".pdf": b"payload"}),
    ("rfc5987", CD, [ok("attachment; filename*=UTF-8''na%C3%AFve%20file.txt")],
     "/download?id=42", {"na\u00efve file.txt": b"payload"}),
    ("nul", CD, [ok("attachment; filename*=UTF-8''a%00b.txt")], "/download?id=42",
     {"ab.txt": b"payload"}),
    ("both", CD, [ok("attachment; filename=\"plain.txt\"; filename*=UTF-8''ext.txt")],
     "/download?id=42", {"ext.txt": b"payload"}),
    ("bad-extended", CD, [ok("attachment; filename*=UTF-8''%ZZ; filename=plain.txt")],
     "/download?id=42", {"plain.txt": b"payload"}),
    ("query-escaped", CD, [ok('attachment; filename="what?100%.txt"')], "/download?id=42",
     {"what_3F100_.txt": b"payload"}),
    ("prefix", CD + ["-P", "out"], [ok('attachment; filename="../../report.pdf"')],
     "/download?id=42",
     {"out/report.pdf": b"payload"}),
    ("tree", CD + ["-x"], [ok('attachment; filename="report.pdf"')], "/get/download?id=42",
     {"127.0.0.1/get/report.pdf": b"payload"}),
    ("no-directories", CD + ["-nd"], [ok('attachment; filename="report.pdf"')],
     "/get/download?id=42", {"report.pdf": b"payload"}),
    # Only a success names the file: not a redirection's body, not an error page.
    ("redirection", CD, [Reply(b"HTTP/1.0 302 Found\r\nLocation: /file\r\nContent-Disposition: "
                               b"attachment; filename=evil.txt\r\nContent-Length: 0\r\n\r\n"),
                         ok('attachment; filename="good.txt"')],
     "/download?id=42", {"good.txt": b"payload"}),
    ("error", CD, [Reply(b"HTTP/1.0 404 Not Found\r\nContent-Disposition: attachment; "
                         b"filename=evil.txt\r\nContent-Length: 4\r\n\r\ngone")],
     "/download?id=42", {}),
]


@pytest.mark.parametrize("options,replies,path,files", [n[1:] for n in NAMES],
                         ids=[n[0] for n in NAMES])
def test_suggested_names(zubo, options, replies, path, files):
    with ScriptServer(replies) as server:
        r = zubo.run(*options, server.url(path))
    assert files_in(zubo.workdir) == files, r.stderr
    if files and DESIGNED not in files:
        # The name from the URL is said before the request, the server's when it is known.
        name = next(iter(files)).encode().decode("latin-1")  # the log as the runner reads it
        if len(options) == 1:
            assert f"=> `{DESIGNED}'" in r.stderr, r.stderr
        assert f"Local name from the server: `{name}'" in r.stderr, r.stderr
        assert f"`{name}' saved [7/7]" in r.stderr, r.stderr
    else:
        assert "Local name from the server" not in r.stderr


def test_two_suggestions_of_one_name_are_numbered(zubo):
    # Two documents of the run: the second never overwrites the first.
    with ScriptServer([ok('attachment; filename="report.pdf"', "one"),
                       ok('attachment; filename="report.pdf"', "two")]) as server:
        r = zubo.run("--content-disposition", server.url("/download?id=1"),
                     server.url("/download?id=2"))
    assert files_in(zubo.workdir) == {"report.pdf": b"one", "report.pdf.1": b"two"}, r.stderr


def test_no_clobber_checks_the_server_name(zubo):
    (zubo.workdir / "report.pdf").write_bytes(b"mine")
    with ScriptServer([ok('attachment; filename="report.pdf"')]) as server:
        r = zubo.run("--content-disposition", "-nc", server.url("/download?id=42"))
    assert r.status == 0, r.stderr
    assert "File `report.pdf' already there, will not retrieve." in r.stderr
    assert files_in(zubo.workdir) == {"report.pdf": b"mine"}, r.stderr
    assert len(server.requests) == 1


def test_continue_resumes_the_server_named_file(zubo):
    (zubo.workdir / "report.pdf").write_bytes(b"0123")
    partial = Reply(b"HTTP/1.0 206 Partial Content\r\nContent-Disposition: attachment; "
                    b"filename=report.pdf\r\nContent-Range: bytes 4-9/10\r\n"
                    b"Content-Length: 6\r\n\r\n456789")
    with ScriptServer([ok("attachment; filename=report.pdf", "0123456789"), partial]) as server:
        r = zubo.run("--content-disposition", "-c", server.url("/download?id=42"))
    assert r.status == 0, r.stderr
    assert files_in(zubo.workdir) == {"report.pdf": b"0123456789"}, r.stderr
    assert b"Range" not in server.requests[0]
    assert b"Range: bytes=4-\r\n" in server.requests[1]


@pytest.mark.parametrize("local_newer", [True, False])
def test_timestamping_compares_the_server_named_file(zubo, local_newer):
    local = zubo.workdir / "report.pdf"
    local.write_bytes(b"mine!!!")
    if not local_newer:
        os.utime(local, (0, 0))
    modified = f"Last-Modified: {OLD}\r\n"
    head = Reply(f"HTTP/1.0 200 OK\r\nContent-Disposition: attachment; filename=report.pdf\r\n"
                 f"{modified}Content-Length: 7\r\n\r\n".encode())
    replies = [ok("attachment; filename=report.pdf", "payload", modified), head,
               ok("attachment; filename=report.pdf", "payload", modified)]
    with ScriptServer(replies) as server:
        r = zubo.run("--content-disposition", "-N", server.url("/download?id=42"))
    assert r.status == 0, r.stderr
    assert server.requests[1].startswith(b"HEAD "), server.requests
    if local_newer:
        assert "Local file `report.pdf' is more recent, not retrieving." in r.stderr
        assert files_in(zubo.workdir) == {"report.pdf": b"mine!!!"}
        assert len(server.requests) == 2
    else:
        assert "Remote file is newer, retrieving." in r.stderr
        assert files_in(zubo.workdir) == {"report.pdf": b"payload"}
        assert DESIGNED not in files_in(zubo.workdir)


def test_recursion_numbers_a_shared_name_and_links_lead_to_each_file(zubo, serve):
    disposition = "add_header Content-Disposition 'attachment; filename=\"report.pdf\"';"
    site = serve({"index.html": '<a href="get/one">1</a> <a href="get/two">2</a>',
                  "get/one": "first", "get/two": "second"},
                 locations=f"location /get/ {{ {disposition} }}")
    r = zubo.run("-r", "-k", "--content-disposition", "-e", "robots=off", site.url)
    assert r.status == 0, r.stderr
    root = zubo.workdir / "127.0.0.1"
    assert (root / "get/report.pdf").read_text() == "first", r.stderr
    assert (root / "get/report.pdf.1").read_text() == "second"
    assert not (root / "get/one").exists() and not (root / "get/two").exists()
    assert "`127.0.0.1/get/report.pdf' is the local name of another document" in r.stderr
    assert (root / "index.html").read_text() == \
        '<a href="get/report.pdf">1</a> <a href="get/report.pdf.1">2</a>'
