// The media mode on its own: werift clients play the library's part (they
// write the SFU-side SDP themselves from the transport parameters, as the
// library does) through the whole protoo flow, so a fault of the stand-in
// shows without the library.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { RTCPeerConnection } from 'werift';
import WebSocket from 'ws';
import { LOOPBACK, gathered, loopbackPeerConfig, readLocalSdp } from './sfu.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, ms, what) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

class Standin {
  static async start(extra = []) {
    const s = new Standin();
    s.proc = spawn(process.execPath, [path.join(here, 'server.mjs'), '--listen', '127.0.0.1:0', '--media', ...extra],
                   { stdio: ['pipe', 'pipe', 'inherit'] });
    s.events = [];
    s.seq = 0;
    readline.createInterface({ input: s.proc.stdout }).on('line', (l) => s.events.push(JSON.parse(l)));
    await until(() => s.events.some((e) => e.event === 'ready'), 5000, 'ready');
    s.port = s.events.find((e) => e.event === 'ready').port;
    return s;
  }
  async command(c) {
    const seq = ++this.seq;
    this.proc.stdin.write(JSON.stringify({ seq, ...c }) + '\n');
    await until(() => this.events.some((e) => e.seq === seq), 3000, `command ${c.cmd}`);
    const e = this.events.find((x) => x.seq === seq);
    if (e.event !== 'ack') throw new Error(e.error);
    return e;
  }
  stop() {
    return new Promise((resolve) => { this.proc.once('exit', resolve); this.proc.stdin.end(); });
  }
}

// The SFU's side of a negotiation as the client writes it: ICE-lite, the
// handed-out candidates and fingerprints, one data section.
function sfuSide(params, type, setup) {
  const lines = ['v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=ice-lite', 'a=group:BUNDLE 0',
                 'm=application 7 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 127.0.0.1', 'a=mid:0',
                 `a=ice-ufrag:${params.iceParameters.usernameFragment}`, `a=ice-pwd:${params.iceParameters.password}`];
  for (const c of params.iceCandidates) {
    lines.push(`a=candidate:${c.foundation} 1 ${c.protocol} ${c.priority} ${c.ip} ${c.port} typ ${c.type}`);
  }
  lines.push('a=end-of-candidates');
  for (const f of params.dtlsParameters.fingerprints) lines.push(`a=fingerprint:${f.algorithm} ${f.value}`);
  lines.push(`a=setup:${setup}`, `a=sctp-port:${params.sctpParameters.port}`,
             `a=max-message-size:${params.sctpParameters.maxMessageSize}`);
  return { type, sdp: lines.join('\r\n') + '\r\n' };
}

function dtlsOf(sdp) {
  const setup = /a=setup:(\w+)/.exec(sdp)[1];
  const role = setup === 'active' ? 'client' : setup === 'passive' ? 'server' : 'auto';
  return { role, fingerprints: readLocalSdp(sdp).fingerprints };
}

class Client {
  static async join(port, room, peerId, { recv = true, recvRole = null } = {}) {
    const c = new Client();
    c.peerId = peerId;
    c.frames = [];
    c.nextId = 1;
    c.received = new Map();  // label -> [messages]
    c.consumers = [];
    c.chain = Promise.resolve();
    c.ws = new WebSocket(`ws://127.0.0.1:${port}/?roomId=${room}&peerId=${peerId}`, ['protoo']);
    c.ws.on('message', (d) => c.onFrame(JSON.parse(d.toString())));
    await new Promise((resolve, reject) => { c.ws.on('open', resolve); c.ws.on('error', reject); });
    await c.request('getRouterRtpCapabilities');
    const sctpCapabilities = { numStreams: { MIS: 1024, OS: 1024 } };
    c.sendParams = await c.request('createWebRtcTransport', { consuming: false, forceTcp: false, producing: true, sctpCapabilities });
    if (recv) {
      c.recvParams = await c.request('createWebRtcTransport', { consuming: true, forceTcp: false, producing: false, sctpCapabilities });
    }
    c.recvRole = recvRole;
    await c.request('requestEntry', { displayName: peerId });
    c.peers = (await c.request('join', { displayName: peerId })).peers;
    await c.produce();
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
    if (f.request && f.method === 'newDataConsumer') {
      this.ws.send(JSON.stringify({ response: true, id: f.id, ok: true, data: {} }));
      this.chain = this.chain.then(() => this.consume(f.data)).catch((e) => { this.error = e; });
    }
  }

  async produce() {
    this.sendPc = new RTCPeerConnection(loopbackPeerConfig());
    this.reliable = this.sendPc.createDataChannel('reliable_data_producer', { negotiated: true, id: 0, ordered: true });
    this.unreliable = this.sendPc.createDataChannel('unreliable_data_producer',
                                                    { negotiated: true, id: 1, ordered: false, maxRetransmits: 0 });
    await this.sendPc.setLocalDescription(await this.sendPc.createOffer());
    await gathered(this.sendPc);
    const offer = this.sendPc.localDescription.sdp;
    const dtls = dtlsOf(offer);
    assert.equal(dtls.role, 'auto');
    await this.request('connectWebRtcTransport', { dtlsParameters: dtls, transportId: this.sendParams.id });
    for (const [label, sp] of [['reliable_data_producer', { ordered: true, streamId: 0 }],
                               ['unreliable_data_producer', { maxRetransmits: 0, ordered: false, streamId: 1 }]]) {
      await this.request('produceData', { appData: {}, label, protocol: '', sctpStreamParameters: sp,
                                          transportId: this.sendParams.id });
    }
    await this.sendPc.setRemoteDescription(sfuSide(this.sendParams, 'answer', 'active'));
  }

  async consume(d) {
    if (!this.recvPc) {
      this.recvPc = new RTCPeerConnection(loopbackPeerConfig());
      await this.recvPc.setRemoteDescription(sfuSide(this.recvParams, 'offer', 'actpass'));
      await this.recvPc.setLocalDescription(await this.recvPc.createAnswer());
      await gathered(this.recvPc);
      const dtls = dtlsOf(this.recvPc.localDescription.sdp);
      if (this.recvRole) dtls.role = this.recvRole;
      await this.request('connectWebRtcTransport', { dtlsParameters: dtls, transportId: this.recvParams.id });
    }
    const sp = d.sctpStreamParameters;
    const options = { negotiated: true, id: sp.streamId, ordered: sp.ordered };
    if (sp.maxRetransmits !== undefined) options.maxRetransmits = sp.maxRetransmits;
    const ch = this.recvPc.createDataChannel(d.label, options);
    const key = `${d.peerId}/${d.label}`;
    this.received.set(key, []);
    ch.onMessage.subscribe((m) => this.received.get(key).push(m));
    this.consumers.push({ data: d, channel: ch });
  }

  got(from, label) { return this.received.get(`${from}/${label}`) ?? []; }

  async open() {
    await until(() => this.reliable.readyState === 'open' && this.unreliable.readyState === 'open', 5000, 'producer channels');
  }

  async close() {
    this.ws.close();
    await this.sendPc?.close();
    await this.recvPc?.close();
  }
}

test('two werift clients through the whole flow: data both ways, kinds kept, late joiner, leave, damage', { timeout: 60000 }, async () => {
  const s = await Standin.start();
  try {
    const a = await Client.join(s.port, 'm1', 'a');
    // Every candidate handed out is the loopback one.
    for (const p of [a.sendParams, a.recvParams]) {
      assert.ok(p.iceCandidates.length > 0);
      for (const c of p.iceCandidates) assert.equal(c.ip, LOOPBACK);
      assert.equal(p.iceParameters.iceLite, true);
      assert.equal(p.dtlsParameters.role, 'auto');
      assert.equal(p.dtlsParameters.fingerprints[0].algorithm, 'sha-256');
      assert.deepEqual(p.sctpParameters, { port: 5000, OS: 1024, MIS: 1024, maxMessageSize: 262144 });
    }
    // B's receive transport reports "client" (a werift answer says so too).
    const b = await Client.join(s.port, 'm1', 'b', { recvRole: 'client' });
    await until(() => a.consumers.length === 2 && b.consumers.length === 2, 10000, 'both consumers each');
    assert.deepEqual(b.consumers.map((c) => c.data.sctpStreamParameters),
                     [{ streamId: 0, ordered: true }, { streamId: 1, ordered: false, maxRetransmits: 0 }]);
    assert.deepEqual(b.consumers.map((c) => [c.data.peerId, c.data.label, c.data.protocol]),
                     [['a', 'reliable_data_producer', ''], ['a', 'unreliable_data_producer', '']]);
    await a.open();
    await b.open();
    await until(() => [...a.consumers, ...b.consumers].every((c) => c.channel.readyState === 'open'), 10000, 'consumer channels');

    const n = 500;
    for (let i = 0; i < n; ++i) {
      a.reliable.send(Buffer.from(`a${i}`));
      b.reliable.send(Buffer.from(`b${i}`));
    }
    a.reliable.send('text');
    // Empty text is rejected by werift's own send, so the SFU's empty path is
    // checked one way: the stand-in keeps the kind of what it forwards.
    await until(() => b.got('a', 'reliable_data_producer').length === n + 1 &&
                      a.got('b', 'reliable_data_producer').length === n, 10000, 'reliable messages');
    assert.deepEqual(b.got('a', 'reliable_data_producer').slice(0, n).map(String), [...Array(n).keys()].map((i) => `a${i}`));
    assert.ok(Buffer.isBuffer(b.got('a', 'reliable_data_producer')[0]));
    assert.equal(b.got('a', 'reliable_data_producer')[n], 'text');
    assert.deepEqual(a.got('b', 'reliable_data_producer').map(String), [...Array(n).keys()].map((i) => `b${i}`));
    for (let i = 0; i < 50; ++i) a.unreliable.send(Buffer.from([i]));
    await until(() => b.got('a', 'unreliable_data_producer').length === 50, 5000, 'unreliable messages');

    // A third client joining later hears of both producers of both.
    const c = await Client.join(s.port, 'm1', 'c');
    await until(() => c.consumers.length === 4, 10000, 'four consumers at c');
    assert.deepEqual(c.consumers.map((x) => x.data.sctpStreamParameters.streamId).sort(), [0, 1, 2, 3]);
    await until(() => c.consumers.every((x) => x.channel.readyState === 'open'), 10000, 'c channels');
    a.reliable.send(Buffer.from('late'));
    await until(() => c.got('a', 'reliable_data_producer').length === 1, 5000, 'message at c');

    // Damage: every 3rd message from a to b is dropped, and counted.
    await s.command({ cmd: 'damage', from: 'a', to: 'b', drop_every: 3 });
    const before = b.got('a', 'reliable_data_producer').length;
    for (let i = 0; i < 30; ++i) a.reliable.send(Buffer.from(`d${i}`));
    await until(() => c.got('a', 'reliable_data_producer').length === 31, 5000, 'all at c');
    await until(() => b.got('a', 'reliable_data_producer').length === before + 20, 5000, 'undamaged at b');
    const stats = await s.command({ cmd: 'stats' });
    assert.deepEqual(stats.dropped, [{ from: 'a', to: 'b', drop_every: 3, dropped: 10 }]);
    assert.ok(stats.forwarded > n && stats.forward_p50_us > 0 && stats.forward_p99_us >= stats.forward_p50_us);

    // A leaving peer: the others hear peerClosed and nothing more from it.
    await a.close();
    await until(() => b.frames.some((f) => f.method === 'peerClosed' && f.data.peerId === 'a'), 5000, 'peerClosed');
    b.reliable.send(Buffer.from('after'));
    await until(() => c.got('b', 'reliable_data_producer').length === 1, 5000, 'b still reaches c');
    await sleep(100);
    assert.equal(b.got('a', 'reliable_data_producer').length, before + 20);
    await b.close();
    await c.close();
    assert.equal(a.error ?? b.error ?? c.error, undefined);
  } finally {
    await s.stop();
  }
});

test('a refused connect and an unknown transport are error answers, not crashes', async () => {
  const s = await Standin.start();
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${s.port}/?roomId=m2&peerId=x`, ['protoo']);
    const frames = [];
    ws.on('message', (d) => frames.push(JSON.parse(d.toString())));
    await new Promise((r) => ws.on('open', r));
    const ask = async (id, method, data) => {
      ws.send(JSON.stringify({ request: true, id, method, data }));
      await until(() => frames.some((f) => f.id === id), 5000, method);
      return frames.find((f) => f.id === id);
    };
    const t = (await ask(1, 'createWebRtcTransport', { producing: true })).data;
    assert.equal((await ask(2, 'connectWebRtcTransport', { transportId: 'nope', dtlsParameters: {} })).errorReason, 'no transport "nope"');
    assert.match((await ask(3, 'connectWebRtcTransport', { transportId: t.id, dtlsParameters: { role: 'x' } })).errorReason, /role/);
    assert.match((await ask(4, 'produceData', { transportId: t.id, sctpStreamParameters: {} })).errorReason, /streamId/);
    assert.equal((await ask(5, 'produceData', { transportId: t.id, sctpStreamParameters: { streamId: 3 } })).ok, true);
    assert.match((await ask(6, 'produceData', { transportId: t.id, sctpStreamParameters: { streamId: 3 } })).errorReason, /in use/);
    ws.close();
  } finally {
    await s.stop();
  }
});
