#!/usr/bin/python3
"""A far peer built on aiortc, a WebRTC stack nobody here wrote.

Usage: aiortc_peer.py offerer|answerer

Speaks JSON lines: descriptions {"type": "offer"|"answer", "sdp": ...} and
candidates {"type": "candidate", "candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
on stdin and stdout. Channels: negotiated 0 "reliable" (ordered) and 1
"unreliable" (unordered, no retransmissions); as offerer it also opens the
in-band channel "inband". Every message received is echoed back on its own
channel with its kind kept, and reported as {"type": "message", "label": ...,
"text": bool, "data": ...} (binary data in hex). Ends when stdin closes.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# aioice leaves loopback out; the adapter under test is on 127.0.0.1.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: ["127.0.0.1"]


def emit(obj):
    try:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # the test already left


def wire(channel):
    @channel.on("message")
    def on_message(message):
        text = isinstance(message, str)
        emit({"type": "message", "label": channel.label, "text": text,
              "data": message if text else message.hex()})
        channel.send(message)

    @channel.on("open")
    def on_open():
        emit({"type": "open", "label": channel.label})


async def main(role):
    pc = RTCPeerConnection()
    channels = [
        pc.createDataChannel("reliable", negotiated=True, id=0, ordered=True),
        pc.createDataChannel("unreliable", negotiated=True, id=1, ordered=False, maxRetransmits=0),
    ]
    if role == "offerer":
        channels.append(pc.createDataChannel("inband"))
    for c in channels:
        wire(c)

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit({"type": "datachannel", "label": channel.label})
        wire(channel)
        emit({"type": "open", "label": channel.label})

    @pc.on("connectionstatechange")
    def on_state():
        emit({"type": "state", "state": pc.connectionState})

    if role == "offerer":
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if msg["type"] == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"type": "answer", "sdp": pc.localDescription.sdp})
        elif msg["type"] == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
        elif msg["type"] == "candidate" and msg.get("candidate"):
            text = msg["candidate"]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            cand = candidate_from_sdp(text)
            cand.sdpMid = msg.get("sdpMid")
            cand.sdpMLineIndex = msg.get("sdpMLineIndex")
            await pc.addIceCandidate(cand)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
