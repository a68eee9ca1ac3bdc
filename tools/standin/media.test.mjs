// The media mode on its own: werift clients play the library's part through
// the whole protoo flow, so a fault of the stand-in shows without the library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { RTCPeerConnection } from 'werift';
import { Client, Peer, Standin, here, sleep, until } from './harness.mjs';
import { LOOPBACK, gathered, loopbackPeerConfig, sendKept } from './sfu.mjs';

// werift leaves RTCP timers of a closed sending transceiver running; once
// every test has reported, they must not keep the file from ending (the
// exit code node:test set is kept).
after(() => setTimeout(() => process.exit(), 1000).unref());

// A client that sends on the two data producers the library opens.
async function joinData(port, room, peerId, options) {
  const c = await Client.join(port, room, peerId, options);
  await c.produceData();
  return c;
}

test('two werift clients through the whole flow: data both ways, kinds kept, late joiner, leave, damage', { timeout: 60000 }, async () => {
  const s = await Standin.start(['--media']);
  try {
    const a = await joinData(s.port, 'm1', 'a');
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
    const b = await joinData(s.port, 'm1', 'b', { recvRole: 'client' });
    await until(() => a.dataConsumers.length === 2 && b.dataConsumers.length === 2, 10000, 'both consumers each');
    assert.deepEqual(b.dataConsumers.map((c) => c.data.sctpStreamParameters),
                     [{ streamId: 0, ordered: true }, { streamId: 1, ordered: false, maxRetransmits: 0 }]);
    assert.deepEqual(b.dataConsumers.map((c) => [c.data.peerId, c.data.label, c.data.protocol]),
                     [['a', 'reliable_data_producer', ''], ['a', 'unreliable_data_producer', '']]);
    await a.channelsOpen();
    await b.channelsOpen();
    await until(() => [...a.dataConsumers, ...b.dataConsumers].every((c) => c.channel.readyState === 'open'), 15000, 'consumer channels');

    const n = 500;
    for (let i = 0; i < n; ++i) {
      // The SFU's own queued send: werift's is quadratic under a burst.
      sendKept(a.reliable, Buffer.from(`a${i}`));
      sendKept(b.reliable, Buffer.from(`b${i}`));
    }
    sendKept(a.reliable, 'text');
    sendKept(a.reliable, Buffer.alloc(0));
    sendKept(a.reliable, '');
    await until(() => b.got('a', 'reliable_data_producer').length === n + 3 &&
                      a.got('b', 'reliable_data_producer').length === n, 10000, 'reliable messages');
    assert.deepEqual(b.got('a', 'reliable_data_producer').slice(0, n).map(String), [...Array(n).keys()].map((i) => `a${i}`));
    assert.ok(Buffer.isBuffer(b.got('a', 'reliable_data_producer')[0]));
    assert.equal(b.got('a', 'reliable_data_producer')[n], 'text');
    assert.ok(Buffer.isBuffer(b.got('a', 'reliable_data_producer')[n + 1]));
    assert.equal(b.got('a', 'reliable_data_producer')[n + 1].length, 0);
    assert.equal(b.got('a', 'reliable_data_producer')[n + 2], '');
    assert.deepEqual(a.got('b', 'reliable_data_producer').map(String), [...Array(n).keys()].map((i) => `b${i}`));
    for (let i = 0; i < 50; ++i) a.unreliable.send(Buffer.from([i]));
    await until(() => b.got('a', 'unreliable_data_producer').length === 50, 5000, 'unreliable messages');

    // A third client joining later hears of both producers of both.
    const c = await joinData(s.port, 'm1', 'c');
    await until(() => c.dataConsumers.length === 4, 10000, 'four consumers at c');
    assert.deepEqual(c.dataConsumers.map((x) => x.data.sctpStreamParameters.streamId).sort(), [0, 1, 2, 3]);
    await until(() => c.dataConsumers.every((x) => x.channel.readyState === 'open'), 15000, 'c channels');
    a.reliable.send(Buffer.from('late'));
    await until(() => c.got('a', 'reliable_data_producer').length === 1, 5000, 'message at c');

    // Damage: every 3rd message from a to b is dropped, and counted.
    await s.ack({ cmd: 'damage', from: 'a', to: 'b', drop_every: 3 });
    const before = b.got('a', 'reliable_data_producer').length;
    assert.equal(before, n + 4);  // with 'late'
    for (let i = 0; i < 30; ++i) a.reliable.send(Buffer.from(`d${i}`));
    await until(() => c.got('a', 'reliable_data_producer').length === 31, 5000, 'all at c');
    await until(() => b.got('a', 'reliable_data_producer').length === before + 20, 5000, 'undamaged at b');
    const stats = await s.ack({ cmd: 'stats' });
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

// The links' counts from one `stats`: `${from}>${to}` -> kind -> counts, each
// checked to add up.
function linkCounts(stats) {
  const out = {};
  for (const l of stats.links) {
    assert.equal(l.seen, l.forwarded + l.dropped, JSON.stringify(l));
    (out[`${l.from}>${l.to}`] ??= {})[l.kind] = { seen: l.seen, forwarded: l.forwarded, dropped: l.dropped };
  }
  return out;
}
const whole = (n) => ({ seen: n, forwarded: n, dropped: 0 });

test('damage limited to one kind drops every n-th data message of that kind only; stats count per link and kind',
     { timeout: 60000 }, async () => {
  const s = await Standin.start(['--media']);
  try {
    for (const kind of [256, -1, 1.5, '1']) {
      const e = await s.command({ cmd: 'damage', from: 'a', to: 'b', drop_every: 3, kind });
      assert.equal(e.event, 'error', JSON.stringify(kind));
      assert.match(e.error, /"kind"/);
    }
    // A sends data and video on one transport; B is the damaged link's end,
    // C the whole one's.
    const a = await Client.join(s.port, 'k1', 'a');
    const b = await Client.join(s.port, 'k1', 'b');
    const c = await Client.join(s.port, 'k1', 'c');
    await a.produceVideo({ data: true });
    await a.channelsOpen();
    for (const x of [b, c]) {
      await until(() => x.error || (x.dataConsumers.length === 2 && x.consumers.length === 1 &&
                                    x.dataConsumers.every((d) => d.channel.readyState === 'open') &&
                                    x.recvPc?.connectionState === 'connected'), 15000, `consumers at ${x.peerId}`);
      assert.equal(x.error, undefined);
      await x.call('resumeConsumer', { consumerId: x.consumers[0].id });
    }
    const reliable = (x) => x.got('a', 'reliable_data_producer');
    const ofKind = (x, k) => reliable(x).filter((m) => m.length > 0 && m[0] === k).map((m) => m[1]);

    await s.ack({ cmd: 'damage', from: 'a', to: 'b', drop_every: 3, kind: 1 });
    const n = 30;
    for (let i = 0; i < n; ++i) {
      a.reliable.send(Buffer.from([1, i]));
      a.reliable.send(Buffer.from([2, i]));
    }
    sendKept(a.reliable, Buffer.alloc(0));
    for (let i = 0; i < 10; ++i) await a.send(i);
    await until(() => reliable(c).length === 2 * n + 1 && c.rtp.length >= 10, 5000, 'all at c');
    await until(() => reliable(b).length === 2 * n + 1 - n / 3 && b.rtp.length >= 10, 5000, 'the undamaged at b');
    // Time for a message that should have been dropped to show.
    await sleep(100);
    const all = [...Array(n).keys()];
    assert.deepEqual(ofKind(b, 1), all.filter((i) => (i + 1) % 3 !== 0));
    assert.deepEqual(ofKind(b, 2), all);
    assert.equal(reliable(b).filter((m) => m.length === 0).length, 1);
    assert.equal(b.rtp.length, 10);

    let stats = await s.ack({ cmd: 'stats', reset: true });
    assert.deepEqual(stats.dropped, [{ from: 'a', to: 'b', drop_every: 3, kind: 1, dropped: n / 3 }]);
    assert.deepEqual(linkCounts(stats), {
      'a>b': { 1: { seen: n, forwarded: n - n / 3, dropped: n / 3 }, 2: whole(n), empty: whole(1), rtp: whole(10) },
      'a>c': { 1: whole(n), 2: whole(n), empty: whole(1), rtp: whole(10) },
    });
    assert.deepEqual((await s.ack({ cmd: 'stats' })).links, []);

    // Without a kind, as it always was: one count over data and RTP together
    // (4 + 5 messages, every 3rd: 3 dropped; counted apart it would be 2).
    await s.ack({ cmd: 'damage', from: 'a', to: 'b', drop_every: 3 });
    const [bData, bRtp, cData, cRtp] = [reliable(b).length, b.rtp.length, reliable(c).length, c.rtp.length];
    for (let i = 0; i < 4; ++i) a.reliable.send(Buffer.from([3, i]));
    for (let i = 20; i < 25; ++i) await a.send(i);
    await until(() => reliable(c).length === cData + 4 && c.rtp.length >= cRtp + 5, 5000, 'all at c again');
    await until(() => reliable(b).length - bData + b.rtp.length - bRtp === 6, 5000, 'the undamaged at b again');
    await sleep(100);
    assert.equal(reliable(b).length - bData + b.rtp.length - bRtp, 6);
    stats = await s.ack({ cmd: 'stats' });
    assert.deepEqual(stats.dropped, [{ from: 'a', to: 'b', drop_every: 3, dropped: 3 }]);
    const ab = linkCounts(stats)['a>b'];
    assert.deepEqual(Object.keys(ab).sort(), ['3', 'rtp']);
    assert.deepEqual([ab[3].seen, ab.rtp.seen], [4, 5]);
    assert.equal(ab[3].dropped + ab.rtp.dropped, 3);
    assert.deepEqual(linkCounts(stats)['a>c'], { 3: whole(4), rtp: whole(5) });

    await s.ack({ cmd: 'damage', from: 'a', to: 'b', drop_every: 0 });
    assert.deepEqual((await s.ack({ cmd: 'stats' })).dropped, []);
    for (const x of [a, b, c]) await x.close();
    assert.equal(a.error ?? b.error ?? c.error, undefined);
  } finally {
    await s.stop();
  }
});

// A benchmark splits a command's or a picture's way through the room at the
// stand-in's instants: each message and packet forwarded, in order, with the
// bytes that name it, on the wall clock the peers write too.
test('stamps asked for: every forwarded message and packet in order, with its head, queue and instants',
     { timeout: 60000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-stamps-'));
  const file = path.join(dir, 'stamps.jsonl');
  process.env.TELEOP_STANDIN_STAMPS = file;
  let s;
  try {
    s = await Standin.start(['--media']);
  } finally {
    delete process.env.TELEOP_STANDIN_STAMPS;
  }
  // Longer than the head kept, so that a head of the whole message shows.
  const frame = (i) => Buffer.from([1, 0xde, 0xad, 0xbe, 0xef, i, 0, 0, 0, ...Array(12).fill(i)]);
  const n = 20;
  const started = Date.now();
  try {
    const a = await Client.join(s.port, 's1', 'a');
    const b = await Client.join(s.port, 's1', 'b');
    await a.produceVideo({ data: true });
    await a.channelsOpen();
    await until(() => b.error || (b.dataConsumers.length === 2 && b.consumers.length === 1 &&
                                  b.dataConsumers.every((d) => d.channel.readyState === 'open') &&
                                  b.recvPc?.connectionState === 'connected'), 15000, 'consumers at b');
    assert.equal(b.error, undefined);
    await b.call('resumeConsumer', { consumerId: b.consumers[0].id });
    for (let i = 0; i < n; ++i) a.reliable.send(frame(i));
    for (let i = 0; i < 5; ++i) await a.send(i);
    await until(() => b.got('a', 'reliable_data_producer').length === n && b.rtp.length >= 5, 5000, 'all at b');
    for (const x of [a, b]) await x.close();
  } finally {
    await s.stop();
  }
  const ended = Date.now();
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  fs.rmSync(dir, { recursive: true, force: true });
  const within = (t) => t >= started - 1 && t <= ended + 1;

  const data = lines.filter((l) => l.d === 1 && l.from === 'a' && l.to === 'b');
  assert.deepEqual(data.map((l) => l.head), [...Array(n).keys()].map((i) => frame(i).subarray(0, 17).toString('hex')));
  for (const l of data) {
    assert.deepEqual([l.kind, l.len], [1, 21]);
    assert.ok(Number.isInteger(l.q) && l.q >= 0 && l.q < n, JSON.stringify(l));
    assert.ok(within(l.in) && l.in <= l.out && l.out <= l.done && within(l.done), JSON.stringify(l));
  }
  const rtp = lines.filter((l) => l.r === 1 && l.from === 'a' && l.to === 'b');
  assert.deepEqual(rtp.map((l) => [l.seq, l.ts, l.m, l.abs]),
                   [...Array(5).keys()].map((i) => [i, i * 3000, 1, Buffer.from([1, 2, 3, 4, 5, 6, 7, i]).toString('hex')]));
  for (const l of rtp) assert.ok(within(l.in) && l.in <= l.out && within(l.out), JSON.stringify(l));
  const loop = lines.filter((l) => l.loop === 1);
  assert.ok(loop.length > 0);
  for (const l of loop) assert.ok(within(l.at) && l.p50 >= 0 && l.p50 <= l.p99 && l.p99 <= l.max, JSON.stringify(l));
});

test('a refused connect and an unknown transport are error answers, not crashes', async () => {
  const s = await Standin.start(['--media']);
  try {
    const p = await Peer.open(s.port, 'm2', 'x');
    const ask = (method, data) => p.request(method, data, 5000);
    const t = (await ask('createWebRtcTransport', { producing: true })).data;
    assert.equal((await ask('connectWebRtcTransport', { transportId: 'nope', dtlsParameters: {} })).errorReason, 'no transport "nope"');
    assert.match((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: { role: 'x' } })).errorReason, /role/);
    // Another SFU's words for the same refusals; a second connect is refused
    // in them too, and in the stand-in's own once the rewording ends.
    await s.ack({ cmd: 'reword', method: 'connectWebRtcTransport', reason: 'DTLS parameters were given before' });
    assert.equal((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: { role: 'x' } })).errorReason,
                 'DTLS parameters were given before');
    const dtls = { role: 'client', fingerprints: [{ algorithm: 'sha-256', value: 'AB:CD' }] };
    assert.equal((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: dtls })).ok, true);
    assert.equal((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: dtls })).errorReason,
                 'DTLS parameters were given before');
    await s.ack({ cmd: 'reword', method: 'connectWebRtcTransport' });
    assert.match((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: dtls })).errorReason,
                 /already connected/);
    assert.match((await s.command({ cmd: 'reword', method: 'connectWebRtcTransport', reason: 7 })).error, /reason/);
    assert.match((await ask('produceData', { transportId: t.id, sctpStreamParameters: {} })).errorReason, /streamId/);
    assert.equal((await ask('produceData', { transportId: t.id, sctpStreamParameters: { streamId: 3 } })).ok, true);
    assert.match((await ask('produceData', { transportId: t.id, sctpStreamParameters: { streamId: 3 } })).errorReason, /in use/);
    p.ws.close();
  } finally {
    await s.stop();
  }
});

// werift lists the host's other addresses too (its sockets are bound to
// 127.0.0.1 all the same); only the 127.0.0.1 one is ever handed out, and an
// ICE-lite end never sends a check of its own.
test('a werift peer of the stand-in has host candidates only, a 127.0.0.1 one among them, and asks no STUN server', async () => {
  const pc = new RTCPeerConnection(loopbackPeerConfig({ iceLite: true }));
  try {
    assert.deepEqual(pc.config.iceServers, []);
    pc.createSctpTransport();
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const candidates = pc.localDescription.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    assert.ok(candidates.length > 0);
    for (const c of candidates) assert.match(c, / typ host/, c);
    assert.ok(candidates.some((c) => / 127\.0\.0\.1 \d+ typ host/.test(c)), candidates.join('\n'));
  } finally {
    await pc.close();
  }
});

test('--router serves the table without abs-capture-time that later checks need', async () => {
  const s = await Standin.start(['--media', '--router', path.join(here, 'router-without-abs-capture-time.json')]);
  try {
    const p = await Peer.open(s.port, 'm3', 'x');
    const uris = (await p.call('getRouterRtpCapabilities')).headerExtensions.map((h) => h.uri);
    assert.ok(uris.length > 0);
    assert.ok(!uris.some((u) => u.includes('abs-capture-time')), uris.join(' '));
    p.ws.close();
  } finally {
    await s.stop();
  }
});

// A held link: nothing reaches its end while the hold lasts, then the whole
// backlog in order, faster than it was sent, and the link goes straight
// again; the other consumer of the same video never waits.
test('hold: one consumer\'s video held, then its backlog let go in order until it is gone', { timeout: 60000 }, async () => {
  const s = await Standin.start(['--media']);
  try {
    for (const bad of [{ hold_ms: -1, speed: 2 }, { hold_ms: 100, speed: 1 }, { hold_ms: 100 }]) {
      const e = await s.command({ cmd: 'hold', from: 'a', to: 'b', ...bad });
      assert.equal(e.event, 'error', JSON.stringify(bad));
    }
    const a = await Client.join(s.port, 'h1', 'a');
    const b = await Client.join(s.port, 'h1', 'b');
    const c = await Client.join(s.port, 'h1', 'c');
    await a.produceVideo();
    for (const x of [b, c]) {
      await until(() => x.error || (x.consumers.length === 1 && x.recvPc?.connectionState === 'connected'), 15000,
                  `consumer at ${x.peerId}`);
      assert.equal(x.error, undefined);
      await x.call('resumeConsumer', { consumerId: x.consumers[0].id });
    }
    await s.ack({ cmd: 'hold', from: 'a', to: 'b', hold_ms: 1500, speed: 2 });
    const n = 40;
    for (let i = 0; i < n / 2; ++i) await a.send(i);
    await until(() => c.rtp.length === n / 2, 5000, 'the unheld consumer');
    assert.equal(b.rtp.length, 0, 'a packet passed the hold');
    assert.deepEqual((await s.ack({ cmd: 'stats' })).held, [{ from: 'a', to: 'b', held: n / 2, waiting: n / 2 }]);
    for (let i = n / 2; i < n; ++i) {
      await a.send(i);
      await sleep(20);
    }
    await until(() => b.rtp.length === n, 10000, 'the backlog');
    const payloads = (x) => x.rtp.map((p) => p.payload[1]);
    assert.deepEqual(payloads(b), payloads(c));
    for (const end = Date.now() + 10000; (await s.ack({ cmd: 'stats' })).held.length > 0; await sleep(20)) {
      assert.ok(Date.now() < end, 'the hold never ended');
    }
    await a.send(n);
    await until(() => b.rtp.length === n + 1, 5000, 'straight again');
    for (const x of [a, b, c]) await x.close();
  } finally {
    await s.stop();
  }
});
