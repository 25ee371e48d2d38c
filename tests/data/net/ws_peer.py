#!/usr/bin/env python3
# An independent WebSocket peer for the WebSocket carrier's tests, on python3-websockets over TLS.
# client URL CAFILE: upgrade with subprotocol qv1, ping, one ECHO control record, then a text
#   message, which the server must answer by closing. Prints one line per step.
# server CERT KEY: serves wss on 127.0.0.1 (port printed first), prints the client's first message
#   in hex, then sends a text message, which the client must answer by closing.
import asyncio
import ssl
import sys

import websockets


def say(*words):
    print(*words, flush=True)


async def send_text_until_closed(ws):
    """A text message, which the other side must answer by closing; prints the close code."""
    await ws.send("a text message")
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 10)
    except websockets.ConnectionClosed as closed:
        say("closed", closed.rcvd.code if closed.rcvd else "none")


async def client(url, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(url, ssl=ctx, subprotocols=["qv1"], max_size=None) as ws:
        say("subprotocol", ws.subprotocol)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        say("pong")
        # ECHO (control kind 5) with 8 bytes: the session answers ECHO_REPLY with the same bytes.
        await ws.send(bytes([32, 5]) + bytes(range(1, 9)))
        answer = await asyncio.wait_for(ws.recv(), 10)
        say("record", answer.hex())
        await send_text_until_closed(ws)


async def server(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        say("subprotocol", ws.subprotocol)
        first = await asyncio.wait_for(ws.recv(), 20)
        say("first", first.hex() if isinstance(first, bytes) else "text")
        await send_text_until_closed(ws)
        if not done.done():
            done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, subprotocols=["qv1"]) as srv:
        say("port", srv.sockets[0].getsockname()[1])
        await asyncio.wait_for(done, 30)


if __name__ == "__main__":
    if sys.argv[1] == "client":
        asyncio.run(client(sys.argv[2], sys.argv[3]))
    else:
        asyncio.run(server(sys.argv[2], sys.argv[3]))
