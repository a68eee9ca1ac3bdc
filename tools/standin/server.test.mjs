// The stand-in room program itself: framing, pub/sub fan-out, peer
// replacement, the REST cipher and every control command.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import WebSocket from 'ws';
import { Peer, Standin, sleep } from './harness.mjs';

const KEY = 'k'.repeat(16) + 'K'.repeat(16);
const IV = '0123456789abcdef';

test('framing: responses, notifications and server requests; raw frames reported unchanged', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'r1', 'a');
  const conn = await s.wait((e) => e.event === 'connection' && e.peer === 'a');
  assert.equal(conn.protocol, 'protoo');
  assert.equal(conn.query.roomId, 'r1');

  const raw = '{"request":true,"id":77,"method":"connectWebRtcTransport","data":{"z":1,"a":2}}';
  a.ws.send(raw);
  assert.deepEqual(await a.wait((f) => f.id === 77), { response: true, id: 77, ok: true, data: {} });
  assert.equal((await s.wait((e) => e.event === 'frame' && e.raw === raw)).peer, 'a');

  const caps = await a.request('getRouterRtpCapabilities');
  assert.deepEqual(caps.data.codecs.map((c) => c.preferredPayloadType), [100, 101, 102, 107, 108]);
  const t = (await a.request('createWebRtcTransport', { forceTcp: false })).data;
  assert.equal(t.iceParameters.iceLite, true);
  assert.equal(t.iceCandidates[0].ip, '127.0.0.1');
  assert.equal(t.dtlsParameters.role, 'auto');
  assert.equal(t.dtlsParameters.fingerprints[0].algorithm, 'sha-256');
  assert.deepEqual(t.sctpParameters, { port: 5000, OS: 1024, MIS: 1024, maxMessageSize: 262144 });
  assert.equal(typeof (await a.request('produce', {})).data.id, 'string');
  assert.equal(typeof (await a.request('produceData', {})).data.id, 'string');
  await a.request('requestEntry', { displayName: 'A' });
  const entry = await a.notification('entryResponded');
  assert.equal(entry.data.allowed, true);
  assert.equal(entry.data.peerId, 'a');
  const unknown = await a.request('fly', {});
  assert.deepEqual(unknown, { response: true, id: unknown.id, ok: false, errorCode: 500, errorReason: 'unknown method fly' });

  const ack = await s.command({ cmd: 'request', room: 'r1', peer: 'a', method: 'newConsumer', data: { x: 1 } });
  const req = await a.wait((f) => f.request === true && f.method === 'newConsumer');
  assert.equal(req.id, ack.id);
  a.ws.send(JSON.stringify({ response: true, id: req.id, ok: true, data: { fine: 1 } }));
  const reply = await s.wait((e) => e.event === 'reply' && e.id === req.id);
  assert.equal(reply.matched, true);
  assert.equal(reply.method, 'newConsumer');
  // A second answer to the same id is reported as unmatched.
  a.ws.send(JSON.stringify({ response: true, id: req.id, ok: true }));
  assert.equal((await s.wait((e) => e.event === 'reply' && e.id === req.id && !e.matched)).method, null);
  const ack2 = await s.command({ cmd: 'request', room: 'r1', peer: 'a', method: 'other' });
  assert.notEqual(ack2.id, ack.id);
  await s.stop();
});

test('join lists the other peers, announces the newcomer, and close/drop give reasons 1101 and 1001', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'r', 'a');
  assert.deepEqual((await a.request('join', { displayName: 'A', mode: 'SEND_AND_RECV' })).data, { peers: [] });
  const b = await Peer.open(s.port, 'r', 'b');
  const joined = await b.request('join', { displayName: 'B' });
  assert.deepEqual(joined.data.peers.map((p) => [p.id, p.displayName]), [['a', 'A']]);
  assert.equal((await a.notification('newPeer')).data.id, 'b');
  const c = await Peer.open(s.port, 'r', 'c');
  await c.request('join', {});
  await c.request('close');
  assert.deepEqual((await a.wait((f) => f.method === 'peerClosed' && f.data.peerId === 'c')).data, { peerId: 'c', reason: 1101 });
  b.ws.terminate();
  assert.deepEqual((await a.wait((f) => f.method === 'peerClosed' && f.data.peerId === 'b')).data, { peerId: 'b', reason: 1001 });
  assert.equal(a.frames.filter((f) => f.method === 'peerClosed' && f.data.peerId === 'c').length, 1);
  await s.stop();
});

test('a second connection with the same peer id replaces the first with reason 1011', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'r', 'a');
  const b1 = await Peer.open(s.port, 'r', 'b');
  const b2 = await Peer.open(s.port, 'r', 'b');
  assert.deepEqual((await a.notification('peerClosed')).data, { peerId: 'b', reason: 1011 });
  await b1.closed;
  await sleep(100);
  assert.equal(a.frames.filter((f) => f.method === 'peerClosed').length, 1, 'the replaced socket adds no 1001');
  assert.equal((await b2.request('join', {})).ok, true);
  await s.stop();
});

test('pub/sub: fan-out to every subscriber, sendOnly and persist', async () => {
  const s = await Standin.start();
  const [a, b, c] = await Promise.all(['a', 'b', 'c'].map((id) => Peer.open(s.port, 'ps', id)));
  for (const p of [a, b, c]) assert.deepEqual((await p.request('pubsubSubscribe', { topic: 't' })).data, { messages: [] });
  await a.request('pubsubPublish', { topic: 't', message: 'all', options: null, payload: null });
  for (const p of [a, b, c]) {
    const m = (await p.wait((f) => f.method === 'pubsubMessage' && f.data.message === 'all')).data;
    assert.equal(m.senderId, 'a');
    assert.deepEqual(Object.keys(m), ['topic', 'message', 'senderId', 'senderName', 'timestamp', 'payload']);
  }
  await a.request('pubsubPublish', { topic: 't', message: 'only-b', options: { sendOnly: ['b'] }, payload: null });
  await b.wait((f) => f.method === 'pubsubMessage' && f.data.message === 'only-b');
  await a.request('pubsubPublish', { topic: 't', message: 'kept', options: { persist: true }, payload: null });
  await a.request('pubsubPublish', { topic: 't', message: 'none', options: { sendOnly: [] }, payload: null });
  await c.wait((f) => f.method === 'pubsubMessage' && f.data.message === 'kept');
  await sleep(100);
  for (const p of [a, c]) assert.equal(p.frames.some((f) => f.data?.message === 'only-b'), false);
  for (const p of [a, b, c]) assert.equal(p.frames.some((f) => f.data?.message === 'none'), false);
  const d = await Peer.open(s.port, 'ps', 'd');
  const history = (await d.request('pubsubSubscribe', { topic: 't' })).data.messages;
  assert.deepEqual(history.map((m) => m.message), ['kept']);
  // Another room shares nothing.
  const e = await Peer.open(s.port, 'other', 'e');
  assert.deepEqual((await e.request('pubsubSubscribe', { topic: 't' })).data.messages, []);
  await s.stop();
});

test('REST: the ICE list deciphers with the given key; 503 without a key; scripted answer', async () => {
  const s = await Standin.start(['--ice-key', KEY, '--ice-iv', IV]);
  const post = (body, headers = {}) => fetch(`http://127.0.0.1:${s.port}/infra/v1/meetings/server-init-config`,
    { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body });
  const r = await post('{"roomId":"r"}', { authorization: 'tok' });
  assert.equal(r.status, 200);
  const d = (await r.json()).data;
  assert.equal(d.baseUrl, `127.0.0.1:${s.port}`);
  assert.equal(d.signalingUrl, `ws://127.0.0.1:${s.port}`);
  assert.deepEqual(d.observability, { jwt: 'test', traces: {}, logs: {}, metaData: {} });
  const dec = crypto.createDecipheriv('aes-256-cbc', Buffer.from(KEY), Buffer.from(IV));
  const plain = Buffer.concat([dec.update(Buffer.from(d.iceServers, 'base64')), dec.final()]).toString();
  assert.deepEqual(JSON.parse(plain), []);
  const seen = await s.wait((e) => e.event === 'rest');
  assert.equal(seen.headers.authorization, 'tok');
  assert.equal(seen.body, '{"roomId":"r"}');
  await s.command({ cmd: 'rest', status: 404, body: 'gone' });
  const r2 = await post('{}');
  assert.equal(r2.status, 404);
  assert.equal(await r2.text(), 'gone');
  assert.equal((await post('{}')).status, 200, 'the scripted answer is used once');
  await s.stop();
  const bare = await Standin.start();
  const r3 = await fetch(`http://127.0.0.1:${bare.port}/infra/v1/meetings/server-init-config`, { method: 'POST', body: '{}' });
  assert.equal(r3.status, 503);
  await bare.stop();
});

test('control: push to a peer, raw and binary frames, Close, TCP drop', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'c', 'a');
  await s.command({ cmd: 'notify', room: 'c', peer: 'a', method: 'activeSpeaker', data: { peerId: 'x' } });
  assert.deepEqual((await a.notification('activeSpeaker')).data, { peerId: 'x' });
  await s.command({ cmd: 'text', room: 'c', peer: 'a', text: 'not json{' });
  await s.command({ cmd: 'binary', room: 'c', peer: 'a', base64: Buffer.from([0, 1, 255]).toString('base64') });
  await a.wait((f) => f.text === 'not json{');
  await a.wait((f) => f.binary?.equals(Buffer.from([0, 1, 255])));
  a.ws.send(Buffer.from([9, 9]));
  assert.equal((await s.wait((e) => e.event === 'binary')).base64, Buffer.from([9, 9]).toString('base64'));
  await s.command({ cmd: 'close', room: 'c', peer: 'a', code: 4001, reason: 'bye' });
  assert.equal(await a.closed, 4001);
  const b = await Peer.open(s.port, 'c', 'b');
  await s.command({ cmd: 'drop', room: 'c', peer: 'b' });
  assert.equal(await b.closed, 1006);
  assert.equal((await s.wait((e) => e.event === 'close' && e.peer === 'b')).code, 1006);
  // Errors name what was wrong.
  assert.match((await s.command({ cmd: 'notify', room: 'c', peer: 'zz', method: 'x' })).error, /no peer "zz"/);
  assert.match((await s.command({ cmd: 'teleport' })).error, /unknown command "teleport"/);
  assert.match((await s.command({ cmd: 'script', method: 'join', answer: { kind: 'maybe' } })).error, /answer kind "maybe"/);
  s.proc.stdin.write('{oops\n');
  assert.match((await s.wait((e) => e.event === 'error' && e.seq === null)).error, /unreadable command/);
  await s.stop();
});

test('control: scripted answers (data, error, raw, twice, delayed, never) and wedge', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'w', 'a');
  await s.command({ cmd: 'script', method: 'join', answer: { kind: 'data', data: { peers: [{ id: 'ghost' }] } } });
  assert.deepEqual((await a.request('join')).data, { peers: [{ id: 'ghost' }] });
  await s.command({ cmd: 'script', method: 'join', answer: { kind: 'error', code: 403, reason: 'no' } });
  const err = await a.request('join');
  assert.deepEqual([err.ok, err.errorCode, err.errorReason], [false, 403, 'no']);
  await s.command({ cmd: 'script', method: 'produce', answer: { kind: 'raw', raw: '{"response":true,"id":1,"x":[]}' } });
  a.ws.send('{"request":true,"id":1,"method":"produce","data":{}}');
  assert.deepEqual(await a.wait((f) => f.x), { response: true, id: 1, x: [] });
  await s.command({ cmd: 'script', method: 'produceData', answer: { kind: 'data', data: { id: 'd' }, twice: true } });
  const before = a.frames.length;
  const first = await a.request('produceData');
  await a.wait((f) => f.id === first.id && f !== first);
  assert.equal(a.frames.filter((f, i) => i >= before && f.id === first.id).length, 2);
  await s.command({ cmd: 'script', method: 'resumeConsumer', answer: { kind: 'data', delay_ms: 300 } });
  const t0 = Date.now();
  await a.request('resumeConsumer');
  assert.ok(Date.now() - t0 >= 280);
  await s.command({ cmd: 'script', method: 'closeProducer', answer: { kind: 'never' } });
  await assert.rejects(a.request('closeProducer', {}, 400), /timed out/);
  await s.command({ cmd: 'unscript' });
  assert.equal((await a.request('closeProducer')).ok, true);

  await s.command({ cmd: 'wedge' });
  const id = a.nextId;
  a.ws.send(JSON.stringify({ request: true, id, method: 'join', data: {} }));
  a.nextId++;
  await s.wait((e) => e.event === 'frame' && e.raw.includes(`"id":${id}`));
  await sleep(200);
  assert.equal(a.frames.some((f) => f.id === id), false);
  assert.equal(a.ws.readyState, WebSocket.OPEN);
  await s.command({ cmd: 'unwedge' });
  assert.equal((await a.request('join')).ok, true);
  await s.stop();
});

test('control: a script for one topic answers only the requests naming it', async () => {
  const s = await Standin.start();
  const a = await Peer.open(s.port, 'st', 'a');
  await s.command({ cmd: 'script', method: 'pubsubSubscribe', topic: 'x', answer: { kind: 'error', code: 403, reason: 'not x' } });
  assert.match((await s.command({ cmd: 'script', method: 'pubsubSubscribe', topic: 7, answer: { kind: 'never' } })).error,
               /"topic" must be a string/);
  const [x, y] = await Promise.all([a.request('pubsubSubscribe', { topic: 'x' }), a.request('pubsubSubscribe', { topic: 'y' })]);
  assert.deepEqual([x.ok, x.errorCode, x.errorReason], [false, 403, 'not x']);
  assert.deepEqual([y.ok, y.data], [true, { messages: [] }]);
  // A method-wide script answers the other topics; the topic's own goes first.
  await s.command({ cmd: 'script', method: 'pubsubSubscribe', answer: { kind: 'data', data: { all: true } } });
  assert.deepEqual((await a.request('pubsubSubscribe', { topic: 'z' })).data, { all: true });
  assert.equal((await a.request('pubsubSubscribe', { topic: 'x' })).errorReason, 'not x');
  await s.command({ cmd: 'unscript', method: 'pubsubSubscribe', topic: 'x' });
  assert.deepEqual((await a.request('pubsubSubscribe', { topic: 'x' })).data, { all: true });
  await s.command({ cmd: 'script', method: 'pubsubSubscribe', topic: 'x', answer: { kind: 'never' } });
  await s.command({ cmd: 'unscript' });
  assert.equal((await a.request('pubsubSubscribe', { topic: 'x' })).ok, true);
  await s.stop();
});

test('ends when stdin closes and when its life limit passes', async () => {
  const s = await Standin.start(['--max-life-s', '0.3']);
  const t0 = Date.now();
  await new Promise((r) => s.proc.once('exit', r));
  assert.ok(Date.now() - t0 < 2000);
  const s2 = await Standin.start();
  assert.equal(await s2.stop(), 0);
});
