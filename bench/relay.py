#!/usr/bin/env python3
"""A loopback TCP relay that gives connections the shape of a long path.

  bench/relay.py --listen PORT --upstream PORT [--delay-ms 75]
                 [--conn-rate 2000000] [--total-rate 20000000] [--log FILE]

Every connection accepted on 127.0.0.1:PORT is joined to a new connection
to 127.0.0.1:UPSTREAM, and bytes are forwarded both ways unchanged (TLS
passes through end to end). Each direction is delayed by --delay-ms, as a
path with that one-way latency would; opening a connection costs one round
trip before its first byte goes on. Each direction of each connection is
paced to --conn-rate bytes a second, and all connections together (per
direction) to --total-rate, the limit of one TCP connection on a long or
lossy path and of the player's line. Bytes read from one side and not yet
delivered to the other are bounded (the path's bandwidth-delay product,
plus small socket buffers), so a server never runs far ahead of what the
client received.

With --log, one line per connection goes to FILE: "open ID" when it is
accepted, "close ID UP DOWN" when both directions are over, UP and DOWN the
bytes delivered to the server and to the client. Stop it with SIGTERM (the
bench scripts do, by its PID).
"""
import argparse
import asyncio
import signal
import socket
import time

PIECE = 16 * 1024  # paced one at a time, 8 ms at 2 MB/s
SOCKET_BUFFER = 128 * 1024  # of the relay's own sockets, both sides


class Pacer:
    """A link of fixed rate: each piece starts when the link is free."""

    def __init__(self, rate):
        self.rate = rate
        self.free = 0.0

    def take(self, start, n):
        """The time the piece of n bytes ready at start has gone through."""
        begin = max(start, self.free)
        self.free = begin + n / self.rate
        return self.free


class Relay:
    def __init__(self, args):
        self.args = args
        self.delay = args.delay_ms / 1000.0
        # One per direction: towards the client (down) and the server (up).
        self.total = {"down": Pacer(args.total_rate), "up": Pacer(args.total_rate)}
        # What one direction may hold: what the path itself carries.
        self.held_limit = max(PIECE * 4, int(args.conn_rate * self.delay * 2))
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.next_id = 0

    def note(self, line):
        if self.log:
            self.log.write(line + "\n")

    async def pipe(self, reader, writer, direction, counts):
        """Forwards one direction, delayed and paced, until its end."""
        conn = Pacer(self.args.conn_rate)
        queue = asyncio.Queue()
        held = [0]
        room = asyncio.Event()
        room.set()

        async def receive():
            while True:
                try:
                    data = await reader.read(PIECE)
                except (ConnectionError, OSError):
                    data = b""  # a reset ends the direction as its end does
                await queue.put((time.monotonic() + self.delay, data))
                if not data:
                    return
                held[0] += len(data)
                if held[0] >= self.held_limit:
                    room.clear()
                    await room.wait()

        async def deliver():
            while True:
                ready, data = await queue.get()
                if not data:
                    return
                end = max(conn.take(ready, len(data)),
                          self.total[direction].take(ready, len(data)))
                wait = end - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
                counts[direction] += len(data)
                held[0] -= len(data)
                if held[0] < self.held_limit:
                    room.set()

        receiving = asyncio.ensure_future(receive())
        try:
            await deliver()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass
        finally:
            receiving.cancel()

    async def serve(self, client_reader, client_writer):
        ident = self.next_id
        self.next_id += 1
        self.note("open %d" % ident)
        counts = {"up": 0, "down": 0}
        server_writer = None
        try:
            client_writer.get_extra_info("socket").setsockopt(
                socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
            # The round trip of the TCP handshake on the long path.
            await asyncio.sleep(2 * self.delay)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(
                sock, ("127.0.0.1", self.args.upstream))
            server_reader, server_writer = await asyncio.open_connection(sock=sock)
            await asyncio.gather(
                self.pipe(client_reader, server_writer, "up", counts),
                self.pipe(server_reader, client_writer, "down", counts))
        except (ConnectionError, OSError):
            pass
        finally:
            for w in (client_writer, server_writer):
                if w is not None:
                    w.close()
            self.note("close %d %d %d" % (ident, counts["up"], counts["down"]))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--upstream", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=75)
    ap.add_argument("--conn-rate", type=float, default=2e6)
    ap.add_argument("--total-rate", type=float, default=20e6)
    ap.add_argument("--log")
    args = ap.parse_args()
    relay = Relay(args)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", args.listen,
                                        reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
