#!/usr/bin/python3
"""A far peer built on aiortc, a WebRTC stack nobody here wrote.

Usage: aiortc_peer.py offerer|answerer|video-sender|video-receiver

Speaks JSON lines: descriptions {"type": "offer"|"answer", "sdp": ...} and
candidates {"type": "candidate", "candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
on stdin and stdout. Channels: negotiated 0 "reliable" (ordered) and 1
"unreliable" (unordered, no retransmissions); as offerer it also opens the
in-band channel "inband". Every message received is echoed back on its own
channel with its kind kept, and reported as {"type": "message", "label": ...,
"text": bool, "data": ...} (binary data in hex). The video roles answer: a
video sender sends a moving 320x240 picture as VP8 in the offer's video
section, encoded and packetized by aiortc itself; a video receiver reports
every frame it decodes as {"type": "frame", "width": ..., "height": ...}.
Ends when stdin closes.
"""
import asyncio
import json
import sys

import aioice.ice
import av
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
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


class MovingPicture(VideoStreamTrack):
    """A bright square moving over a gradient, 320x240."""

    def __init__(self):
        super().__init__()
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        w, h = 320, 240
        frame = av.VideoFrame(w, h, "yuv420p")
        x0, y0 = (self.n * 4) % (w - 60), (self.n * 3) % (h - 60)
        luma = bytearray((16 + (c + r) % 200) for r in range(h) for c in range(w))
        for r in range(y0, y0 + 60):
            luma[r * w + x0:r * w + x0 + 60] = b"\xeb" * 60
        planes = [bytes(luma), bytes([128]) * (w * h // 4), bytes([128]) * (w * h // 4)]
        for plane, data in zip(frame.planes, planes):
            stride = plane.line_size
            width = plane.width
            rows = bytearray(stride * plane.height)
            for r in range(plane.height):
                rows[r * stride:r * stride + width] = data[r * width:(r + 1) * width]
            plane.update(bytes(rows))
        frame.pts, frame.time_base = pts, time_base
        self.n += 1
        return frame


async def report_frames(track):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        emit({"type": "frame", "width": frame.width, "height": frame.height})


async def main(role):
    pc = RTCPeerConnection()
    sends_video = role == "video-sender"
    role = "answerer" if role.startswith("video-") else role

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(report_frames(track))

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
            if sends_video:  # into the offer's receive-only video section
                pc.addTrack(MovingPicture())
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
