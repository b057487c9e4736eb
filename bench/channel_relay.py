#!/usr/bin/python3
"""A plain relay to compare the TCP channel with: a TLS WebSocket server that,
for each page, connects to a TCP peer and sends every chunk read from it to the
page as one JSON message, the bytes as Latin-1 text.

Usage: channel_relay.py CERT KEY PEER_PORT   (prints its own port, then serves)
"""
import asyncio
import json
import ssl
import sys

import websockets


async def relay(ws, path=None):
    reader, writer = await asyncio.open_connection("127.0.0.1", int(sys.argv[3]))
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(json.dumps({"id": "r", "type": "message", "data": {"data": data.decode("latin-1")}}))
    finally:
        writer.close()


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(relay, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
