#!/usr/bin/python3
# A WebRTC peer for the data-channel interop test: reads an SDP offer from a file, answers it into
# another file, opens negotiated data channels 0 to 17 and on each sends "from peer <id>" once
# open, answers every "from qv ..." message with "echo " + the message, and ends after "bye".
# Usage: rtc_peer.py OFFER ANSWER SECONDS
import asyncio
import os
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


async def main(offer_path, answer_path, seconds):
    while not os.path.exists(offer_path):
        await asyncio.sleep(0.05)
    with open(offer_path) as f:
        offer = f.read()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()

    def bind(channel, number):
        @channel.on("open")
        def on_open():
            print("open", number, flush=True)
            channel.send(b"from peer %d" % number)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                print("text on", number, flush=True)
                return
            print("got", number, message, flush=True)
            if message.startswith(b"from qv"):
                channel.send(b"echo " + message)
            if message == b"bye":
                done.set()

    for number in range(18):
        bind(pc.createDataChannel("c%d" % number, negotiated=True, id=number), number)

    @pc.on("connectionstatechange")
    def on_state():
        print("state", pc.connectionState, flush=True)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    with open(answer_path + ".tmp", "w") as f:
        f.write(pc.localDescription.sdp)
    os.rename(answer_path + ".tmp", answer_path)
    try:
        await asyncio.wait_for(done.wait(), seconds)
        print("bye", flush=True)
        await asyncio.sleep(0.5)
    finally:
        await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
