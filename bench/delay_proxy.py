#!/usr/bin/env python3
"""A TCP proxy that delays what the client sends by a fixed time, as a link with that one-way
latency would: every byte reaches the server DELAY ms after the client wrote it, so each request
costs one such delay more before its answer can start, and a server behind it sees the slow
reading of a distant peer. Answers flow back at once. Connections are kept as the client keeps
them (keep-alive works through it); nothing of HTTP is parsed.

  delay_proxy.py LISTEN_PORT TARGET_HOST TARGET_PORT [DELAY_MS]     (default 20 ms)

Prints "delay proxy listening on 127.0.0.1:PORT" once it accepts connections. At most WINDOW
bytes per connection are held back at once (the proxy stops reading beyond that, as a TCP window
would), so the proxy's own memory stays bounded whatever the client sends; DELAY_PROXY_WINDOW
sets other bytes (256 KiB makes a slow reader: one 256 KiB chunk per delay and connection).
"""

import asyncio
import os
import signal
import socket
import sys

CHUNK = 256 * 1024
WINDOW = int(os.environ.get("DELAY_PROXY_WINDOW", 8 * 1024 * 1024))


async def delayed_pump(reader, writer, delay):
    """Copies reader to writer, each chunk sent `delay` seconds after it was read."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=max(1, WINDOW // CHUNK))

    async def receive():
        try:
            while True:
                data = await reader.read(CHUNK)
                await queue.put((loop.time() + delay, data))
                if not data:
                    return
        except (ConnectionError, asyncio.CancelledError):
            await queue.put((loop.time(), b""))

    async def send():
        try:
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            return

    await asyncio.gather(receive(), send())


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    port, host, target_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    delay = (float(sys.argv[4]) if len(sys.argv) > 4 else 20.0) / 1000.0

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, target_port)
        except OSError:
            client_writer.close()
            return
        # What arrives is passed on at once: no Nagle wait on top of the delay.
        for w in (client_writer, server_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up = asyncio.create_task(delayed_pump(client_reader, server_writer, delay))
        down = asyncio.create_task(pump(server_reader, client_writer))
        await asyncio.wait({up, down}, return_when=asyncio.FIRST_COMPLETED)
        await down  # the server's answer is relayed to its end
        up.cancel()
        server_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=256)
    print("delay proxy listening on 127.0.0.1:%d" % port, flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
