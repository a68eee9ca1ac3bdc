// Video through the media mode with werift clients playing the library's
// part: each client writes the SFU's side of its SDP from what it was told
// (transport parameters, consumer rtpParameters), as the library does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { RTCPeerConnection, RTCRtpCodecParameters, RTCRtpHeaderExtensionParameters, RtpHeader, RtpPacket } from 'werift';
import WebSocket from 'ws';
import { URI_ABS_CAPTURE_TIME, URI_MID, URI_TRANSPORT_CC, gathered, loopbackPeerConfig, readLocalSdp } from './sfu.mjs';

// werift leaves RTCP timers of a closed sending transceiver running; once
// every test has reported, they must not keep the file from ending (the
// exit code node:test set is kept).
after(() => setTimeout(() => process.exit(), 1000).unref());

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, ms, what) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

async function standin(extra = []) {
  const proc = spawn(process.execPath, [path.join(here, 'server.mjs'), '--listen', '127.0.0.1:0', '--media', ...extra],
                     { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => events.push(JSON.parse(l)));
  await until(() => events.some((e) => e.event === 'ready'), 5000, 'ready');
  let seq = 0;
  return {
    port: events.find((e) => e.event === 'ready').port,
    async command(c) {
      const s = ++seq;
      proc.stdin.write(JSON.stringify({ seq: s, ...c }) + '\n');
      await until(() => events.some((e) => e.seq === s), 3000, `command ${c.cmd}`);
      return events.find((e) => e.seq === s);
    },
    stop: () => new Promise((resolve) => { proc.once('exit', resolve); proc.stdin.end(); }),
  };
}

// The producer's own ids differ from the consumer's (mid 1, capture time 7,
// transport-cc 5, payload type 101), so forwarding has to rewrite them.
const PRODUCER_PT = 96;
const PRODUCER_MID_ID = 4;
const PRODUCER_ABS_ID = 3;
const FEEDBACK = [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }];

function sfuSide(params, type, setup, videos) {
  const mids = ['0', ...videos.map((v) => v.mid)];
  const lines = ['v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=ice-lite', `a=group:BUNDLE ${mids.join(' ')}`];
  const common = (mid) => {
    lines.push('c=IN IP4 127.0.0.1', `a=mid:${mid}`, `a=ice-ufrag:${params.iceParameters.usernameFragment}`,
               `a=ice-pwd:${params.iceParameters.password}`);
    for (const c of params.iceCandidates) {
      lines.push(`a=candidate:${c.foundation} 1 ${c.protocol} ${c.priority} ${c.ip} ${c.port} typ ${c.type}`);
    }
    lines.push('a=end-of-candidates');
    for (const f of params.dtlsParameters.fingerprints) lines.push(`a=fingerprint:${f.algorithm} ${f.value}`);
    lines.push(`a=setup:${setup}`);
  };
  lines.push('m=application 7 UDP/DTLS/SCTP webrtc-datachannel');
  common('0');
  lines.push(`a=sctp-port:${params.sctpParameters.port}`, `a=max-message-size:${params.sctpParameters.maxMessageSize}`);
  for (const v of videos) {
    lines.push(`m=video 7 UDP/TLS/RTP/SAVPF ${v.pt}`);
    common(v.mid);
    lines.push('a=rtcp-mux', `a=${v.direction}`, `a=rtpmap:${v.pt} VP8/90000`);
    for (const f of FEEDBACK) lines.push(`a=rtcp-fb:${v.pt} ${f.type}${f.parameter ? ` ${f.parameter}` : ''}`);
    for (const h of v.exts) lines.push(`a=extmap:${h.id} ${h.uri}`);
    if (v.ssrc) lines.push(`a=ssrc:${v.ssrc} cname:${v.cname}`);
  }
  return { type, sdp: lines.join('\r\n') + '\r\n' };
}

function dtlsOf(sdp) {
  const setup = /a=setup:(\w+)/.exec(sdp)[1];
  return { role: setup === 'active' ? 'client' : setup === 'passive' ? 'server' : 'auto',
           fingerprints: readLocalSdp(sdp).fingerprints };
}

const vp8 = (pt) => new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: pt,
                                                 rtcpFeedback: FEEDBACK });

class Client {
  static async join(port, room, peerId) {
    const c = new Client();
    Object.assign(c, { peerId, frames: [], nextId: 1, consumers: [], rtp: [], chain: Promise.resolve() });
    c.ws = new WebSocket(`ws://127.0.0.1:${port}/?roomId=${room}&peerId=${peerId}`, ['protoo']);
    c.ws.on('message', (d) => c.onFrame(JSON.parse(d.toString())));
    await new Promise((resolve, reject) => { c.ws.on('open', resolve); c.ws.on('error', reject); });
    c.router = await c.request('getRouterRtpCapabilities');
    c.sendParams = await c.request('createWebRtcTransport', { consuming: false, producing: true });
    c.recvParams = await c.request('createWebRtcTransport', { consuming: true, producing: false });
    await c.request('join', { displayName: peerId });
    return c;
  }

  request(method, data = {}) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ request: true, id, method, data }));
    return until(() => this.frames.some((f) => f.response && f.id === id), 5000, method).then(() => {
      const f = this.frames.find((x) => x.response && x.id === id);
      if (!f.ok) throw new Error(`${method}: ${f.errorReason}`);
      return f.data;
    });
  }

  onFrame(f) {
    this.frames.push(f);
    if (f.request && f.method === 'newConsumer') {
      this.ws.send(JSON.stringify({ response: true, id: f.id, ok: true, data: {} }));
      this.chain = this.chain.then(() => this.consume(f.data)).catch((e) => { this.error = e; });
    } else if (f.request) {
      this.ws.send(JSON.stringify({ response: true, id: f.id, ok: true, data: {} }));
    }
  }

  async produce() {
    this.sendPc = new RTCPeerConnection(loopbackPeerConfig({
      codecs: { audio: [], video: [vp8(PRODUCER_PT)] },
      headerExtensions: { audio: [], video: [new RTCRtpHeaderExtensionParameters({ id: PRODUCER_MID_ID, uri: URI_MID })] },
    }));
    this.sendPc.createDataChannel('x', { negotiated: true, id: 0 });
    this.sender = this.sendPc.addTransceiver('video', { direction: 'sendonly' });
    this.plis = 0;
    this.sender.sender.onPictureLossIndication.subscribe(() => { this.plis += 1; });
    await this.sendPc.setLocalDescription(await this.sendPc.createOffer());
    await gathered(this.sendPc);
    await this.request('connectWebRtcTransport', { dtlsParameters: dtlsOf(this.sendPc.localDescription.sdp),
                                                   transportId: this.sendParams.id });
    const exts = [{ uri: URI_MID, id: PRODUCER_MID_ID }, { uri: URI_ABS_CAPTURE_TIME, id: PRODUCER_ABS_ID }];
    this.producerId = (await this.request('produce', {
      transportId: this.sendParams.id, kind: 'video', appData: { camera: 'front' },
      rtpParameters: { mid: this.sender.mid, codecs: [{ mimeType: 'video/VP8', payloadType: PRODUCER_PT, clockRate: 90000 }],
                       headerExtensions: exts, encodings: [{ ssrc: this.sender.sender.ssrc }],
                       rtcp: { cname: 'a-cname' } },
    })).id;
    await this.sendPc.setRemoteDescription(sfuSide(this.sendParams, 'answer', 'active', [
      { mid: this.sender.mid, direction: 'recvonly', pt: PRODUCER_PT, exts }]));
    await until(() => this.sendPc.connectionState === 'connected', 5000, 'send transport');
  }

  // One fake VP8 packet with a capture time of eight known bytes.
  async send(i) {
    const header = new RtpHeader({ payloadType: PRODUCER_PT, sequenceNumber: i, timestamp: i * 3000, marker: true,
                                   extension: true,
                                   extensions: [{ id: PRODUCER_ABS_ID, payload: Buffer.from([1, 2, 3, 4, 5, 6, 7, i & 0xff]) }] });
    await this.sender.sender.sendRtp(new RtpPacket(header, Buffer.from([0x10, i & 0xff, 0xaa])));
  }

  async consume(d) {
    this.consumers.push(d);
    if (!this.recvPc) {
      this.recvPc = new RTCPeerConnection(loopbackPeerConfig({
        codecs: { audio: [], video: [vp8(101)] },
        headerExtensions: { audio: [], video: [new RTCRtpHeaderExtensionParameters({ id: 1, uri: URI_MID }),
                                               new RTCRtpHeaderExtensionParameters({ id: 5, uri: URI_TRANSPORT_CC })] },
      }));
      this.recvPc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => this.rtp.push(rtp)));
    }
    const videos = this.consumers.map((c) => ({ mid: c.rtpParameters.mid, direction: 'sendonly', pt: 101,
                                                exts: c.rtpParameters.headerExtensions,
                                                ssrc: c.rtpParameters.encodings[0].ssrc, cname: c.rtpParameters.rtcp.cname }));
    await this.recvPc.setRemoteDescription(sfuSide(this.recvParams, 'offer', 'actpass', videos));
    await this.recvPc.setLocalDescription(await this.recvPc.createAnswer());
    if (this.consumers.length === 1) {
      await gathered(this.recvPc);
      await this.request('connectWebRtcTransport', { dtlsParameters: dtlsOf(this.recvPc.localDescription.sdp),
                                                     transportId: this.recvParams.id });
    }
  }

  async close() {
    this.ws.close();
    await this.sendPc?.close();
    await this.recvPc?.close();
  }
}

test('video: rewritten headers with the capture time kept, key frames on request, late joiner, closeProducer',
     { timeout: 60000 }, async () => {
  const s = await standin();
  try {
    const a = await Client.join(s.port, 'v1', 'a');
    const b = await Client.join(s.port, 'v1', 'b');
    await a.produce();
    await until(() => b.consumers.length === 1, 10000, 'newConsumer at b');
    const d = b.consumers[0];
    assert.equal(d.producerId, a.producerId);
    assert.equal(d.kind, 'video');
    assert.equal(d.peerId, 'a');
    assert.deepEqual(d.appData, { camera: 'front' });
    assert.equal(typeof d.rtpParameters.mid, 'string');
    assert.deepEqual(d.rtpParameters.codecs.map((c) => [c.mimeType, c.payloadType, c.rtcpFeedback.length]),
                     [['video/VP8', 101, 5]]);
    assert.deepEqual(d.rtpParameters.headerExtensions.map((h) => [h.uri, h.id]),
                     [[URI_MID, 1], [URI_ABS_CAPTURE_TIME, 7], [URI_TRANSPORT_CC, 5]]);
    assert.equal(d.rtpParameters.encodings.length, 1);
    assert.equal(d.rtpParameters.encodings[0].rtx, undefined);
    assert.equal(typeof d.rtpParameters.rtcp.cname, 'string');
    const ssrc = d.rtpParameters.encodings[0].ssrc;
    assert.notEqual(ssrc, a.sender.sender.ssrc);
    await until(() => b.error || b.recvPc?.connectionState === 'connected', 5000, 'b receive transport');
    assert.equal(b.error, undefined);

    // Paused until resumed: nothing reaches b.
    for (let i = 1; i <= 5; ++i) await a.send(i);
    await sleep(200);
    assert.equal(b.rtp.length, 0);

    // Resuming asks the producer for a key frame.
    const plis0 = a.plis;
    await b.request('resumeConsumer', { consumerId: d.id });
    await until(() => a.plis > plis0, 3000, 'PLI after resume');
    for (let i = 10; i < 40; ++i) await a.send(i);
    await until(() => b.rtp.length >= 30, 5000, 'forwarded packets');
    for (const [k, p] of b.rtp.entries()) {
      const i = 10 + k;
      assert.equal(p.header.ssrc, ssrc);
      assert.equal(p.header.payloadType, 101);
      assert.equal(p.header.timestamp, i * 3000);
      const ext = (id) => p.header.extensions.find((e) => e.id === id)?.payload;
      assert.deepEqual(ext(7), Buffer.from([1, 2, 3, 4, 5, 6, 7, i]), 'capture time byte for byte');
      assert.equal(ext(1)?.toString(), d.rtpParameters.mid);
      assert.equal(ext(PRODUCER_ABS_ID), undefined);
      assert.deepEqual(p.payload, Buffer.from([0x10, i, 0xaa]));
    }

    // requestConsumerKeyFrame and a consumer's own PLI reach the producer.
    const plis1 = a.plis;
    await b.request('requestConsumerKeyFrame', { consumerId: d.id });
    await until(() => a.plis > plis1, 3000, 'PLI after requestConsumerKeyFrame');
    const plis2 = a.plis;
    await b.recvPc.getTransceivers()[0].receiver.sendRtcpPLI(ssrc);
    await until(() => a.plis > plis2, 3000, 'PLI from the consumer');

    // A later joiner is told of the existing producer.
    const c = await Client.join(s.port, 'v1', 'c');
    await until(() => c.consumers.length === 1 && c.recvPc?.connectionState === 'connected', 10000, 'newConsumer at c');
    assert.equal(c.consumers[0].producerId, a.producerId);
    await c.request('resumeConsumer', { consumerId: c.consumers[0].id });
    for (let i = 50; i < 55; ++i) await a.send(i);
    await until(() => c.rtp.length >= 5, 5000, 'packets at c');

    const stats = await s.command({ cmd: 'stats' });
    const atB = stats.consumers.find((x) => x.id === d.id);
    assert.ok(atB.packets_forwarded >= 35 && atB.forward_us > 0, JSON.stringify(atB));

    // Damage applies to RTP: every 2nd packet from a to b is dropped.
    await s.command({ cmd: 'damage', from: 'a', to: 'b', drop_every: 2 });
    const before = b.rtp.length;
    for (let i = 60; i < 70; ++i) await a.send(i);
    await until(() => c.rtp.length >= 15, 5000, 'all at c');
    await sleep(100);
    assert.equal(b.rtp.length - before, 5);

    await a.request('closeProducer', { producerId: a.producerId });
    await until(() => b.frames.some((f) => f.method === 'consumerClosed' && f.data.consumerId === d.id) &&
                      c.frames.some((f) => f.method === 'consumerClosed'), 5000, 'consumerClosed');
    await assert.rejects(b.request('resumeConsumer', { consumerId: d.id }), /no consumer/);
    for (const x of [a, b, c]) await x.close();
    assert.equal(a.error ?? b.error ?? c.error, undefined);
  } finally {
    await s.stop();
  }
});

test('a router without abs-capture-time: consumers are told of no capture time and get none', { timeout: 30000 }, async () => {
  const s = await standin(['--router', path.join(here, 'router-without-abs-capture-time.json')]);
  try {
    const a = await Client.join(s.port, 'v2', 'a');
    const b = await Client.join(s.port, 'v2', 'b');
    await a.produce();
    await until(() => b.consumers.length === 1 && b.recvPc?.connectionState === 'connected', 10000, 'consumer');
    assert.deepEqual(b.consumers[0].rtpParameters.headerExtensions.map((h) => h.id), [1, 5]);
    await b.request('resumeConsumer', { consumerId: b.consumers[0].id });
    for (let i = 1; i <= 5; ++i) await a.send(i);
    await until(() => b.rtp.length >= 5, 5000, 'packets');
    for (const p of b.rtp) assert.equal(p.header.extensions.find((e) => e.id === 7), undefined);
    for (const x of [a, b]) await x.close();
  } finally {
    await s.stop();
  }
});
