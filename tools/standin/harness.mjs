// What the stand-in's node tests share: the stand-in as a child process
// driven through its control pipe, a protoo peer on its WebSocket, and a
// werift client that plays the library's part in the media mode (it writes
// the SFU's side of each SDP itself from what it was told, as the library
// does), so a fault of the stand-in shows without the library.
//
// The file name is kept out of the shapes `node --test` runs on its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { RTCPeerConnection, RTCRtpCodecParameters, RTCRtpHeaderExtensionParameters, RtpHeader, RtpPacket } from 'werift';
import WebSocket from 'ws';
import { URI_ABS_CAPTURE_TIME, URI_MID, URI_TRANSPORT_CC, gathered, loopbackPeerConfig, readLocalSdp } from './sfu.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// For state that changes without an event to wait on (werift's channel and
// connection states). A bound only caps a failing wait; ICE and DTLS set-up
// get 15 s, which a loaded machine can need.
export async function until(pred, ms, what) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// The first item of `seen` that satisfies `pred`, or the first to arrive
// within `ms`; arrivals are offered to `waiters`.
function waitFor(seen, waiters, pred, ms, what) {
  const found = seen.find(pred);
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    waiters.push((e) => { if (pred(e)) { clearTimeout(t); resolve(e); return true; } return false; });
  });
}

// server.mjs on a free 127.0.0.1 port; every line it prints is an event.
export class Standin {
  static async start(extra = []) {
    const s = new Standin();
    s.proc = spawn(process.execPath, [path.join(here, 'server.mjs'), '--listen', '127.0.0.1:0', ...extra],
                   { stdio: ['pipe', 'pipe', 'inherit'] });
    s.events = [];
    s.waiters = [];
    s.seq = 0;
    readline.createInterface({ input: s.proc.stdout }).on('line', (l) => {
      const e = JSON.parse(l);
      s.events.push(e);
      s.waiters = s.waiters.filter((w) => !w(e));
    });
    s.port = (await s.wait((e) => e.event === 'ready', 15000)).port;
    return s;
  }
  wait(pred, ms = 3000) { return waitFor(this.events, this.waiters, pred, ms, 'an event'); }
  // The stand-in's answer to a command: its ack or its error.
  command(c) {
    const seq = ++this.seq;
    this.proc.stdin.write(JSON.stringify({ seq, ...c }) + '\n');
    return this.wait((e) => e.seq === seq && (e.event === 'ack' || e.event === 'error'));
  }
  // A command that has to succeed.
  async ack(c) {
    const e = await this.command(c);
    if (e.event !== 'ack') throw new Error(`command ${c.cmd}: ${e.error}`);
    return e;
  }
  // Resolves with the exit code once closing its stdin has ended it.
  stop() {
    return new Promise((resolve) => { this.proc.once('exit', (code) => resolve(code)); this.proc.stdin.end(); });
  }
}

// One protoo connection. Frames are kept as they came: JSON as parsed, a
// binary frame as { binary }, unreadable text as { text }.
export class Peer {
  constructor() {
    this.frames = [];
    this.waiters = [];
    this.nextId = 1;
  }
  static open(port, room, peerId, protocols = ['protoo']) {
    const p = new this();
    p.peerId = peerId;
    p.ws = new WebSocket(`ws://127.0.0.1:${port}/?roomId=${room}&peerId=${peerId}`, protocols);
    p.ws.on('message', (d, bin) => {
      let f;
      try { f = bin ? { binary: Buffer.from(d) } : JSON.parse(d.toString()); } catch { f = { text: d.toString() }; }
      p.frames.push(f);
      p.waiters = p.waiters.filter((w) => !w(f));
      p.onFrame(f);
    });
    p.closed = new Promise((r) => p.ws.on('close', (code) => r(code)));
    p.ws.on('error', () => {});
    return new Promise((resolve, reject) => { p.ws.on('open', () => resolve(p)); p.ws.on('error', reject); });
  }
  onFrame() {}
  wait(pred, ms = 3000, what = 'a frame') { return waitFor(this.frames, this.waiters, pred, ms, what); }
  // The response frame, whatever it says.
  request(method, data = {}, ms = 3000) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ request: true, id, method, data }));
    return this.wait((f) => f.response === true && f.id === id, ms, method);
  }
  // The response's data; an error answer throws with its reason.
  async call(method, data = {}, ms = 5000) {
    const f = await this.request(method, data, ms);
    if (!f.ok) throw new Error(`${method}: ${f.errorReason}`);
    return f.data;
  }
  notification(method, ms) { return this.wait((f) => f.notification === true && f.method === method, ms); }
}

// The producer's own ids differ from the consumer's (mid 1, capture time 7,
// transport-cc 5, payload type 101), so forwarding has to rewrite them.
export const PRODUCER_PT = 96;
export const PRODUCER_MID_ID = 4;
export const PRODUCER_ABS_ID = 3;
const CONSUMER_PT = 101;
const FEEDBACK = [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }];

const vp8 = (pt) => new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: pt,
                                                 rtcpFeedback: FEEDBACK });

// The SFU's side of a negotiation as the client writes it: ICE-lite, the
// handed-out candidates and fingerprints, one data section, then one section
// per video ({ mid, direction, pt, exts, ssrc?, cname? }).
function sfuSide(params, type, setup, videos = []) {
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

// A client sends data (produceData), video (produceVideo) or both on one
// transport (produceVideo({ data: true })), and takes whatever consumers the
// SFU offers it, both kinds on one receive transport: data consumers land in
// `dataConsumers` ({ data, channel }, messages in `received`), video ones in
// `consumers` (the newConsumer data, packets in `rtp`). A fault while
// setting a consumer up is kept in `error`.
export class Client extends Peer {
  constructor() {
    super();
    this.dataConsumers = [];
    this.received = new Map();  // `${peerId}/${label}` -> [messages]
    this.consumers = [];
    this.rtp = [];
    this.chain = Promise.resolve();
  }

  // Joins as the library does. `recvRole` overrides the DTLS role the
  // receive transport reports.
  static async join(port, room, peerId, { recv = true, recvRole = null } = {}) {
    const c = await this.open(port, room, peerId);
    c.recvRole = recvRole;
    c.router = await c.call('getRouterRtpCapabilities');
    const sctpCapabilities = { numStreams: { MIS: 1024, OS: 1024 } };
    c.sendParams = await c.call('createWebRtcTransport', { consuming: false, forceTcp: false, producing: true, sctpCapabilities });
    if (recv) {
      c.recvParams = await c.call('createWebRtcTransport', { consuming: true, forceTcp: false, producing: false, sctpCapabilities });
    }
    await c.call('requestEntry', { displayName: peerId });
    c.peers = (await c.call('join', { displayName: peerId })).peers;
    return c;
  }

  onFrame(f) {
    if (!f.request) return;
    this.ws.send(JSON.stringify({ response: true, id: f.id, ok: true, data: {} }));
    const consume = { newDataConsumer: this.consumeData, newConsumer: this.consumeVideo }[f.method];
    if (consume) this.chain = this.chain.then(() => consume.call(this, f.data)).catch((e) => { this.error = e; });
  }

  async produceData() {
    this.sendPc = new RTCPeerConnection(loopbackPeerConfig());
    this.dataChannels();
    await this.sendPc.setLocalDescription(await this.sendPc.createOffer());
    await gathered(this.sendPc);
    const dtls = dtlsOf(this.sendPc.localDescription.sdp);
    assert.equal(dtls.role, 'auto');
    await this.call('connectWebRtcTransport', { dtlsParameters: dtls, transportId: this.sendParams.id });
    await this.produceChannels();
    await this.sendPc.setRemoteDescription(sfuSide(this.sendParams, 'answer', 'active'));
  }

  // The library's two lanes on the send transport.
  dataChannels() {
    this.reliable = this.sendPc.createDataChannel('reliable_data_producer', { negotiated: true, id: 0, ordered: true });
    this.unreliable = this.sendPc.createDataChannel('unreliable_data_producer',
                                                    { negotiated: true, id: 1, ordered: false, maxRetransmits: 0 });
  }

  async produceChannels() {
    for (const [label, sp] of [['reliable_data_producer', { ordered: true, streamId: 0 }],
                               ['unreliable_data_producer', { maxRetransmits: 0, ordered: false, streamId: 1 }]]) {
      await this.call('produceData', { appData: {}, label, protocol: '', sctpStreamParameters: sp,
                                       transportId: this.sendParams.id });
    }
  }

  async channelsOpen() {
    await until(() => this.reliable.readyState === 'open' && this.unreliable.readyState === 'open', 15000, 'producer channels');
  }

  // The receive transport, able to take video sections later.
  recvPeer() {
    if (!this.recvPc) {
      this.recvPc = new RTCPeerConnection(loopbackPeerConfig({
        codecs: { audio: [], video: [vp8(CONSUMER_PT)] },
        headerExtensions: { audio: [], video: [new RTCRtpHeaderExtensionParameters({ id: 1, uri: URI_MID }),
                                               new RTCRtpHeaderExtensionParameters({ id: 5, uri: URI_TRANSPORT_CC })] },
      }));
      this.recvPc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => this.rtp.push(rtp)));
    }
    return this.recvPc;
  }

  // The first negotiation of the receive transport, data section only, and
  // its connect; a video consumer renegotiates it afterwards.
  async connectRecv() {
    if (this.recvConnected) return;
    const pc = this.recvPeer();
    if (!pc.remoteDescription) {
      await pc.setRemoteDescription(sfuSide(this.recvParams, 'offer', 'actpass'));
      await pc.setLocalDescription(await pc.createAnswer());
    }
    await gathered(pc);
    const dtls = dtlsOf(pc.localDescription.sdp);
    if (this.recvRole) dtls.role = this.recvRole;
    await this.call('connectWebRtcTransport', { dtlsParameters: dtls, transportId: this.recvParams.id });
    this.recvConnected = true;
  }

  async consumeData(d) {
    await this.connectRecv();
    const sp = d.sctpStreamParameters;
    const options = { negotiated: true, id: sp.streamId, ordered: sp.ordered };
    if (sp.maxRetransmits !== undefined) options.maxRetransmits = sp.maxRetransmits;
    const ch = this.recvPc.createDataChannel(d.label, options);
    const key = `${d.peerId}/${d.label}`;
    this.received.set(key, []);
    ch.onMessage.subscribe((m) => this.received.get(key).push(m));
    this.dataConsumers.push({ data: d, channel: ch });
  }

  got(from, label) { return this.received.get(`${from}/${label}`) ?? []; }

  // One VP8 track (with a data channel, as the library's send transport has),
  // produced with the producer's own ids; `plis` counts the key-frame
  // requests that reach it.
  async produceVideo({ data = false } = {}) {
    this.sendPc = new RTCPeerConnection(loopbackPeerConfig({
      codecs: { audio: [], video: [vp8(PRODUCER_PT)] },
      headerExtensions: { audio: [], video: [new RTCRtpHeaderExtensionParameters({ id: PRODUCER_MID_ID, uri: URI_MID })] },
    }));
    if (data) this.dataChannels();
    else this.sendPc.createDataChannel('x', { negotiated: true, id: 0 });
    this.sender = this.sendPc.addTransceiver('video', { direction: 'sendonly' });
    this.plis = 0;
    this.sender.sender.onPictureLossIndication.subscribe(() => { this.plis += 1; });
    await this.sendPc.setLocalDescription(await this.sendPc.createOffer());
    await gathered(this.sendPc);
    await this.call('connectWebRtcTransport', { dtlsParameters: dtlsOf(this.sendPc.localDescription.sdp),
                                                transportId: this.sendParams.id });
    if (data) await this.produceChannels();
    const exts = [{ uri: URI_MID, id: PRODUCER_MID_ID }, { uri: URI_ABS_CAPTURE_TIME, id: PRODUCER_ABS_ID }];
    this.producerId = (await this.call('produce', {
      transportId: this.sendParams.id, kind: 'video', appData: { camera: 'front' },
      rtpParameters: { mid: this.sender.mid, codecs: [{ mimeType: 'video/VP8', payloadType: PRODUCER_PT, clockRate: 90000 }],
                       headerExtensions: exts, encodings: [{ ssrc: this.sender.sender.ssrc }],
                       rtcp: { cname: 'a-cname' } },
    })).id;
    await this.sendPc.setRemoteDescription(sfuSide(this.sendParams, 'answer', 'active', [
      { mid: this.sender.mid, direction: 'recvonly', pt: PRODUCER_PT, exts }]));
    await until(() => this.sendPc.connectionState === 'connected', 15000, 'send transport');
  }

  // One fake VP8 packet with a capture time of eight known bytes.
  async send(i) {
    const header = new RtpHeader({ payloadType: PRODUCER_PT, sequenceNumber: i, timestamp: i * 3000, marker: true,
                                   extension: true,
                                   extensions: [{ id: PRODUCER_ABS_ID, payload: Buffer.from([1, 2, 3, 4, 5, 6, 7, i & 0xff]) }] });
    await this.sender.sender.sendRtp(new RtpPacket(header, Buffer.from([0x10, i & 0xff, 0xaa])));
  }

  // Every new consumer renegotiates the receive transport with one more
  // video section; the first one also connects it.
  async consumeVideo(d) {
    this.consumers.push(d);
    const pc = this.recvPeer();
    const videos = this.consumers.map((c) => ({ mid: c.rtpParameters.mid, direction: 'sendonly', pt: CONSUMER_PT,
                                                exts: c.rtpParameters.headerExtensions,
                                                ssrc: c.rtpParameters.encodings[0].ssrc, cname: c.rtpParameters.rtcp.cname }));
    await pc.setRemoteDescription(sfuSide(this.recvParams, 'offer', 'actpass', videos));
    await pc.setLocalDescription(await pc.createAnswer());
    await this.connectRecv();
  }

  // A full intra request as RFC 5104 writes it: the media source field is
  // 0 and the stream is named in the request entry.
  async sendFir(ssrc) {
    const receiver = this.recvPc.getTransceivers()[0].receiver;
    this.firSeq = ((this.firSeq ?? 0) + 1) & 0xff;
    const fir = Buffer.alloc(20);
    fir.writeUInt8(0x84, 0);  // version 2, FMT 4
    fir.writeUInt8(206, 1);   // payload-specific feedback
    fir.writeUInt16BE(4, 2);  // 5 words
    fir.writeUInt32BE(receiver.rtcpSsrc, 4);
    fir.writeUInt32BE(0, 8);
    fir.writeUInt32BE(ssrc, 12);
    fir.writeUInt8(this.firSeq, 16);
    await receiver.dtlsTransport.sendRtcp([{ serialize: () => fir }]);
  }

  async close() {
    this.ws.close();
    await this.sendPc?.close();
    await this.recvPc?.close();
  }
}
