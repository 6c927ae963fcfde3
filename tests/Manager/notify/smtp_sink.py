#!/usr/bin/python3
"""A capturing SMTP server for the alert mail tests.

Listens on the given address and port and accepts every message. Each
message is written into the output folder as two files, numbered from 1 in
the order of arrival:
  mail-N.eml   the message's data as it came, after the closing "." and the
               removal of the doubled leading dots (line ends untouched)
  mail-N.env   the envelope: "helo <name>", "from <address>", then one
               "to <address>" line per recipient
Both are written under a temporary name and renamed, so a reader sees whole
files only. Once the server listens the file given with --ready is written.
SIGTERM or SIGINT ends it.
"""

import argparse
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Capture:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def _write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path + ".part", "wb") as out:
            out.write(data)
        os.rename(path + ".part", path)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        lines = ["helo %s" % (session.host_name or ""),
                 "from %s" % (envelope.mail_from or "")]
        lines += ["to %s" % r for r in envelope.rcpt_tos]
        self._write("mail-%d.eml" % n, envelope.original_content or b"")
        self._write("mail-%d.env" % n, ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
        return "250 Message accepted"


async def serve(args):
    capture = Capture(args.dir)
    loop = asyncio.get_running_loop()
    # A fixed host name: the server never asks the resolver for its own.
    server = await loop.create_server(
        lambda: SMTP(capture, hostname="quorvel-test-sink", ident="quorvel test sink"),
        host=args.host, port=args.port)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.ready:
        with open(args.ready + ".part", "w") as out:
            out.write("%d\n" % os.getpid())
        os.rename(args.ready + ".part", args.ready)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except OSError as error:
        print("smtp_sink: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
