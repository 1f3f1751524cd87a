"""A python3-websockets server on 127.0.0.1 that echoes every message; prints its port, then one
line per connection that ends ("closed CODE")."""

import asyncio
import sys

import websockets
import websockets.exceptions


async def echo(ws, _path):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        print(f"closed {ws.close_code}", flush=True)


async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
