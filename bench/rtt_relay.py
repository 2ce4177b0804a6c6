#!/usr/bin/python3
"""A relay on loopback that adds a link's round-trip time to every connection through it, for
the benchmarks: a client connects to the relay, the relay connects on to the server, and bytes
go both ways with the delays of a link whose round trip is RTT milliseconds. The first bytes of
a new connection wait one round trip (the handshake of a real link), and every chunk then takes
half a round trip in each direction, in order.

With --rate MBIT the link also has that bandwidth, in each direction, shared by all the
connections through the relay as on a real link: each direction is one serial line, and a chunk
(in pieces of at most 16 KiB, so that connections take turns) is written only once the line has
carried it, after the chunks queued before it on any connection. A connection holds at most a
few chunks in the relay and reads no more from its sender until they have gone, so a sender
waits as it would behind a full link. Without --rate bandwidth is not limited.

Usage: rtt_relay.py --to HOST:PORT --rtt MS [--rate MBIT] [--port PORT]
Prints the port it listens on (127.0.0.1), then relays until it is terminated."""
import argparse
import asyncio
import signal
import sys

# The pieces a rate-limited line carries in turn, and the chunks a connection may hold in the
# relay in each direction before it stops reading from its sender.
PIECE = 16384
QUEUED_CHUNKS = 4


class Line:
    """One direction of a link of `rate` bytes a second, shared by every connection: pieces
    are carried one after the other, in the order they are offered. A token bucket two pieces
    deep: a line that was idle has carried them already, which also makes up for the time a
    sleeping sender oversleeps."""

    def __init__(self, rate: float):
        self.rate = rate
        self.depth = 2 * PIECE / rate  # seconds
        self.free_at = 0.0  # when the line has carried everything offered so far

    async def carry(self, size: int) -> None:
        """Waits until a piece of `size` bytes offered now has crossed the line."""
        loop = asyncio.get_running_loop()
        self.free_at = max(self.free_at, loop.time() - self.depth) + size / self.rate
        delay = self.free_at - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)


async def _deliver(queue, writer, line):
    """Writes each queued chunk at its time (and, with a `line`, once the line has carried
    it); None (at its time) ends the direction."""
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
            if line is None:
                writer.write(data)
                await writer.drain()
                continue
            for at in range(0, len(data), PIECE):
                piece = data[at:at + PIECE]
                await line.carry(len(piece))
                writer.write(piece)
                await writer.drain()
    except (ConnectionError, OSError):
        return


async def _carry(reader, queue, one_way, not_before):
    """Reads chunks and queues each for delivery `one_way` seconds later (and never before
    `not_before`), in the order read; the end of the stream is queued the same way. Waits
    while the queue is full (bounded when the bandwidth is)."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            data = await reader.read(65536)
        except (ConnectionError, OSError):
            data = b""
        when = max(loop.time(), not_before) + one_way
        await queue.put((when, data or None))
        if not data:
            return


class Relay:
    def __init__(self, host, port, rtt_ms, rate_mbit=0.0):
        self.host, self.port = host, port
        self.rtt = rtt_ms / 1000.0
        # Client to server and server to client, each a line of its own (None: unlimited).
        rate = rate_mbit * 1e6 / 8
        self.up_line = Line(rate) if rate > 0 else None
        self.down_line = Line(rate) if rate > 0 else None

    async def _connection(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        opened = loop.time()
        try:
            server_reader, server_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            client_writer.close()
            return
        bound = QUEUED_CHUNKS if self.down_line else 0
        up, down = asyncio.Queue(bound), asyncio.Queue(bound)
        half = self.rtt / 2
        tasks = [
            _carry(client_reader, up, half, opened + self.rtt),
            _deliver(up, server_writer, self.up_line),
            _carry(server_reader, down, half, 0.0),
            _deliver(down, client_writer, self.down_line),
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
    ap.add_argument("--rate", type=float, default=0.0,
                    help="bandwidth in Mbit/s each way, shared by all connections (0: unlimited)")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    host, port = args.to.rsplit(":", 1)
    relay = Relay(host, int(port), args.rtt, args.rate)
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
