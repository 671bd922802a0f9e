"""A relay that carries TCP connections across a simulated long link: each
direction a line of `rate` bytes a second, then `delay` seconds, in order,
with TCP's push-back (the benchmarks over a long link and the restore test of
a slow link use it).

    threading.Thread(target=run_relay, args=(listen, to_port, delay, rate, ready), daemon=True).start()
"""

import asyncio

CHUNK = 16384


class Link:
    """One direction: a line that carries `rate` bytes a second, then `delay`."""

    def __init__(self, delay, rate):
        self.delay, self.rate, self.free_at = delay, rate, 0.0

    def arrival(self, now, size):
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at + self.delay


async def carry(reader, writer, link):
    """Moves one direction of one connection across the link, in order; an end
    of file arrives after the data before it."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(maxsize=64)  # beyond it, stop reading: TCP pushes back

    async def deliver():
        while True:
            at, data = await queue.get()
            await asyncio.sleep(max(0.0, at - loop.time()))
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            now = loop.time()
            await queue.put((link.arrival(now, len(data)) if data else now + link.delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()
        writer.close()


def run_relay(listen, to_port, delay, rate, ready):
    """The relay on its own event loop (in a thread): listen -> 127.0.0.1:to_port."""
    loop = asyncio.new_event_loop()
    up, down = Link(delay, rate), Link(delay, rate)

    async def handle(creader, cwriter):
        try:
            sreader, swriter = await asyncio.open_connection("127.0.0.1", to_port)
        except OSError:
            cwriter.close()
            return
        await asyncio.gather(carry(creader, swriter, up), carry(sreader, cwriter, down), return_exceptions=True)
        cwriter.close()
        swriter.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", listen)
        loop.call_soon_threadsafe(ready.set)
        async with server:
            await server.serve_forever()

    loop.run_until_complete(main())
