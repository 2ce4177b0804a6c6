"""Runs pyftpdlib on 127.0.0.1 (or ::1) for the tests and benchmarks: read-only anonymous
access to a directory, plus an optional user with a password, and an optional passive port range.

usage: pyftpd_serve.py ROOT PORT [--user NAME:PASSWORD] [--passive FROM-TO] [--home DIR]
                       [--host ADDRESS] [--epsv refused|garbled]

--home logs every session in to DIR (a path under ROOT, such as /home/carol) instead of "/",
the way a server that does not lock users into their home directory does.
--host listens on ADDRESS (default 127.0.0.1; "::1" for IPv6).
--sessions FILE appends "+" to FILE when a control connection is accepted and "-" when it
closes, so that a test can tell how many were open at once.
--max-cons-per-ip N turns away (421) a client's connections beyond N open at once.
--epsv refused answers EPSV as an unknown command (500); --epsv garbled answers it with a 229
reply whose port cannot be read. Either way the client must fall back to EPRT.
"""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("port", type=int)
    parser.add_argument("--user")
    parser.add_argument("--passive")
    parser.add_argument("--home")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--epsv", choices=["refused", "garbled"])
    parser.add_argument("--sessions")
    parser.add_argument("--max-cons-per-ip", type=int, default=0)
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root)
    if args.user:
        name, password = args.user.split(":", 1)
        authorizer.add_user(name, password, args.root, perm="elr")
    sessions = args.sessions

    class Handler(FTPHandler):
        def handle(self):
            if sessions:
                with open(sessions, "a") as log:
                    log.write("+\n")
            super().handle()

        def close(self):
            if sessions and not self._closed:
                with open(sessions, "a") as log:
                    log.write("-\n")
            super().close()

    handler = Handler
    handler.authorizer = authorizer
    handler.max_cons_per_ip = args.max_cons_per_ip
    if args.epsv == "refused":
        handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "EPSV"}
    elif args.epsv == "garbled":
        def garbled(self, line):
            self.respond("229 Entering Extended Passive Mode (6446)")
        handler.ftp_EPSV = garbled
    if args.home:
        home = args.home

        class HomeFS(AbstractedFS):
            def __init__(self, root, cmd_channel):
                super().__init__(root, cmd_channel)
                self._cwd = home

        handler.abstracted_fs = HomeFS
    if args.passive:
        low, high = args.passive.split("-")
        handler.passive_ports = range(int(low), int(high) + 1)
    server = FTPServer((args.host, args.port), handler)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
