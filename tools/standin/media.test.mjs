// The media mode on its own: werift clients play the library's part through
// the whole protoo flow, so a fault of the stand-in shows without the library.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { RTCPeerConnection } from 'werift';
import { Client, Peer, Standin, here, sleep, until } from './harness.mjs';
import { LOOPBACK, gathered, loopbackPeerConfig, sendKept } from './sfu.mjs';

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

test('a refused connect and an unknown transport are error answers, not crashes', async () => {
  const s = await Standin.start(['--media']);
  try {
    const p = await Peer.open(s.port, 'm2', 'x');
    const ask = (method, data) => p.request(method, data, 5000);
    const t = (await ask('createWebRtcTransport', { producing: true })).data;
    assert.equal((await ask('connectWebRtcTransport', { transportId: 'nope', dtlsParameters: {} })).errorReason, 'no transport "nope"');
    assert.match((await ask('connectWebRtcTransport', { transportId: t.id, dtlsParameters: { role: 'x' } })).errorReason, /role/);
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
