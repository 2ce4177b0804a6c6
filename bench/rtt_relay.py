#!/usr/bin/python3
"""A relay on loopback that adds a link's round-trip time to every connection through it, for
the benchmarks: a client connects to the relay, the relay connects on to the server, and bytes
go both ways with the delays of a link whose round trip is RTT milliseconds. The first bytes of
a new connection wait one round trip (the handshake of a real link), and every chunk then takes
half a round trip in each direction, in order. Bandwidth is not limited.

Usage: rtt_relay.py --to HOST:PORT --rtt MS [--port PORT]
Prints the port it listens on (127.0.0.1), then relays until it is terminated."""
import argparse
import asyncio
import signal
import sys


async def _deliver(queue, writer):
    """Writes each queued chunk at its time; None (at its time) ends the direction."""
    loop = asyncio.get_running_loop()
    try:
        while True:
            when, data = await queue.get()
            delay = when - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        return


async def _carry(reader, queue, one_way, not_before):
    """Reads chunks and queues each for delivery `one_way` seconds later (and never before
    `not_before`), in the order read; the end of the stream is queued the same way."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            data = await reader.read(65536)
        except (ConnectionError, OSError):
            data = b""
        when = max(loop.time(), not_before) + one_way
        queue.put_nowait((when, data or None))
        if not data:
            return


class Relay:
    def __init__(self, host, port, rtt_ms):
        self.host, self.port = host, port
        self.rtt = rtt_ms / 1000.0

    async def _connection(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        opened = loop.time()
        try:
            server_reader, server_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            client_writer.close()
            return
        up, down = asyncio.Queue(), asyncio.Queue()
        half = self.rtt / 2
        tasks = [
            _carry(client_reader, up, half, opened + self.rtt),
            _deliver(up, server_writer),
            _carry(server_reader, down, half, 0.0),
            _deliver(down, client_writer),
        ]
        await asyncio.gather(*tasks, return_exceptions=True)
        for w in (server_writer, client_writer):
            w.close()

    async def serve(self, listen_port, ready):
        server = await asyncio.start_server(self._connection, "127.0.0.1", listen_port,
                                            backlog=256)
        ready(server.sockets[0].getsockname()[1])
        async with server:
            await server.serve_forever()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True, help="HOST:PORT of the server")
    ap.add_argument("--rtt", type=float, required=True, help="round-trip time in ms")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    host, port = args.to.rsplit(":", 1)
    relay = Relay(host, int(port), args.rtt)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    def ready(p):
        print(p, flush=True)

    try:
        asyncio.run(relay.serve(args.port, ready))
    except (KeyboardInterrupt, SystemExit):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
