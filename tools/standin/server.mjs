// The stand-in room: a scripted signalling server for the hosted-path tests.
// It speaks protoo over WebSocket and answers the REST server-init call on
// 127.0.0.1 only, reports what it sees as JSON lines on stdout, takes control
// commands as JSON lines on stdin, and logs to stderr only. Its framing is its
// own so that it can misbehave on demand (binary frames, unreadable text,
// duplicate answers, a Close without an answer, a dropped TCP connection).
// With --media the transports are real: see sfu.mjs.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const HOST = '127.0.0.1';
const here = path.dirname(fileURLToPath(import.meta.url));

function log(...args) { process.stderr.write(`[standin] ${args.join(' ')}\n`); }
function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

function usage(text) {
  log(`error: ${text}`);
  log('usage: node server.mjs --listen 127.0.0.1:PORT [--tls-cert F --tls-key F [--tls-port Q]]' +
      ' [--ice-key K --ice-iv V] [--router FILE] [--max-life-s S] [--media]');
  process.exit(2);
}

function parseArgs(argv) {
  const o = { port: 0, tlsPort: 0, tlsCert: null, tlsKey: null, iceKey: null, iceIv: null,
              router: path.join(here, 'router-capabilities.json'), maxLifeS: 600, media: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const v = () => { if (i + 1 >= argv.length) usage(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--listen': {
        const s = v();
        const m = /^127\.0\.0\.1:(\d{1,5})$/.exec(s);
        if (!m || Number(m[1]) > 65535) usage(`--listen must be 127.0.0.1:PORT, not "${s}"`);
        o.port = Number(m[1]);
        break;
      }
      case '--tls-port': {
        const s = v();
        if (!/^\d{1,5}$/.test(s) || Number(s) > 65535) usage(`--tls-port must be a port, not "${s}"`);
        o.tlsPort = Number(s);
        break;
      }
      case '--tls-cert': o.tlsCert = v(); break;
      case '--tls-key': o.tlsKey = v(); break;
      case '--ice-key': o.iceKey = v(); break;
      case '--ice-iv': o.iceIv = v(); break;
      case '--router': o.router = v(); break;
      case '--media': o.media = true; break;
      case '--max-life-s': {
        const s = v();
        if (!/^\d+(\.\d+)?$/.test(s) || Number(s) <= 0) usage(`--max-life-s must be a positive number, not "${s}"`);
        o.maxLifeS = Number(s);
        break;
      }
      default: usage(`unknown argument "${a}"`);
    }
  }
  if ((o.tlsCert === null) !== (o.tlsKey === null)) usage('--tls-cert and --tls-key go together');
  if ((o.iceKey === null) !== (o.iceIv === null)) usage('--ice-key and --ice-iv go together');
  if (o.iceKey !== null && Buffer.byteLength(o.iceKey) !== 32) usage('--ice-key must be 32 bytes');
  if (o.iceIv !== null && Buffer.byteLength(o.iceIv) !== 16) usage('--ice-iv must be 16 bytes');
  return o;
}

const opts = parseArgs(process.argv.slice(2));
// A room's media server runs on a machine of its own and forwards in
// microseconds; the media mode shares the machine with the peers it serves,
// in pure JavaScript on one thread. It asks for a raised priority so that on
// a busy machine the peers meet a room that keeps up, and what a test
// measures is theirs, not this process's share of the processor. Without
// the right to (not root) it runs as it is. Threads started later inherit it.
const MEDIA_NICE = -10;
if (opts.media) {
  try {
    os.setPriority(0, MEDIA_NICE);
  } catch {
    log(`running at the usual priority: raising it to nice ${MEDIA_NICE} was refused`);
  }
}
// werift loads only in the media mode: the scripted mode starts quicker.
const { MediaSfu } = opts.media ? await import('./sfu.mjs') : {};
let router;
try {
  router = JSON.parse(fs.readFileSync(opts.router, 'utf8'));
} catch (e) {
  usage(`cannot read the router table ${opts.router}: ${e.message}`);
}

// ---------------------------------------------------------------- state
const rooms = new Map();        // roomId -> { peers: Map(peerId -> Peer), topics: Map(topic -> {subs:Set, history:[]}) }
const scripts = new Map();      // method -> [answer, ...]; the last one stays
// The same for the requests of one method that name one topic ("topic" in
// their data): these go first, so one of several subscriptions sent at
// once can be answered apart.
const topicScripts = new Map(); // `${method}\n${topic}` -> [answer, ...]
const topicKey = (method, t) => `${method}\n${t}`;
// A method's refusals in other words than the handlers' own: method -> reason.
const rewordings = new Map();
let wedged = false;
let nextRest = null;            // { status, body } for the next REST answer
let serverRequestId = 1;

function room(id) {
  let r = rooms.get(id);
  if (!r) { r = { peers: new Map(), topics: new Map() }; rooms.set(id, r); }
  return r;
}
function topic(r, name) {
  let t = r.topics.get(name);
  if (!t) { t = { subs: new Set(), history: [] }; r.topics.set(name, t); }
  return t;
}
function findPeer(roomId, peerId) {
  const r = rooms.get(roomId);
  return r ? r.peers.get(peerId) : undefined;
}

// ---------------------------------------------------------------- framing
function sendRaw(peer, text) {
  if (peer.ws.readyState === peer.ws.OPEN) peer.ws.send(text);
}
function notify(peer, method, data) {
  if (wedged) return;
  sendRaw(peer, JSON.stringify({ notification: true, method, data }));
}
function respondOk(peer, id, data) {
  sendRaw(peer, JSON.stringify({ response: true, id, ok: true, data }));
}
function respondError(peer, id, code, reason) {
  sendRaw(peer, JSON.stringify({ response: true, id, ok: false, errorCode: code, errorReason: reason }));
}
function others(peer, joinedOnly) {
  const r = rooms.get(peer.roomId);
  if (!r) return [];
  return [...r.peers.values()].filter((p) => p !== peer && (!joinedOnly || p.joined));
}
function peerData(p) {
  return { id: p.peerId, displayName: p.displayName, device: p.device, mode: p.mode,
           peerType: p.peerType, metaData: p.metaData };
}
function leave(peer, reason) {
  const r = rooms.get(peer.roomId);
  if (!r || r.peers.get(peer.peerId) !== peer) return;
  r.peers.delete(peer.peerId);
  if (sfu) sfu.onLeave(peer);
  for (const t of r.topics.values()) t.subs.delete(peer);
  for (const o of r.peers.values()) notify(o, 'peerClosed', { peerId: peer.peerId, reason });
}

// ---------------------------------------------------------------- default handlers
function fakeTransport() {
  const id = crypto.randomUUID();
  const fp = [...crypto.randomBytes(32)].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
  return {
    id,
    iceParameters: { usernameFragment: crypto.randomBytes(8).toString('hex'),
                     password: crypto.randomBytes(16).toString('hex'), iceLite: true },
    iceCandidates: [{ foundation: 'udpcandidate', priority: 1076302079, ip: HOST, address: HOST,
                      protocol: 'udp', port: 40000, type: 'host' }],
    dtlsParameters: { role: 'auto', fingerprints: [{ algorithm: 'sha-256', value: fp }] },
    sctpParameters: { port: 5000, OS: 1024, MIS: 1024, maxMessageSize: 262144 },
  };
}

// Returns the answer data; side effects run after the answer is sent.
const handlers = {
  getRouterRtpCapabilities: () => ({ data: router }),
  createWebRtcTransport: () => ({ data: fakeTransport() }),
  connectWebRtcTransport: () => ({ data: {} }),
  closeProducer: () => ({ data: {} }),
  resumeConsumer: () => ({ data: {} }),
  requestConsumerKeyFrame: () => ({ data: {} }),
  requestEntry: (peer) => ({
    data: {},
    after: () => notify(peer, 'entryResponded', { sessionId: peer.sessionId, allowed: true, peerId: peer.peerId }),
  }),
  join: (peer, data) => {
    const d = data && typeof data === 'object' ? data : {};
    if (typeof d.displayName === 'string') peer.displayName = d.displayName;
    if (d.device !== undefined) peer.device = d.device;
    if (typeof d.mode === 'string') peer.mode = d.mode;
    if (d.metaData !== undefined) peer.metaData = d.metaData;
    const peers = others(peer, true).map(peerData);
    return {
      data: { peers },
      after: () => {
        peer.joined = true;
        for (const o of others(peer, true)) notify(o, 'newPeer', peerData(peer));
        if (sfu) sfu.onJoined(peer);
      },
    };
  },
  produce: () => ({ data: { id: crypto.randomUUID() } }),
  produceData: () => ({ data: { id: crypto.randomUUID() } }),
  pubsubSubscribe: (peer, data) => {
    const name = data && typeof data.topic === 'string' ? data.topic : '';
    const t = topic(room(peer.roomId), name);
    t.subs.add(peer);
    return { data: { messages: t.history } };
  },
  pubsubPublish: (peer, data) => {
    const d = data && typeof data === 'object' ? data : {};
    const name = typeof d.topic === 'string' ? d.topic : '';
    const options = d.options && typeof d.options === 'object' ? d.options : {};
    const msg = { topic: name, message: d.message ?? '', senderId: peer.peerId, senderName: peer.displayName,
                  timestamp: Date.now(), payload: d.payload ?? null };
    const t = topic(room(peer.roomId), name);
    if (options.persist === true) t.history.push(msg);
    const only = Array.isArray(options.sendOnly) ? new Set(options.sendOnly) : null;
    return {
      data: {},
      after: () => {
        for (const s of t.subs) if (!only || only.has(s.peerId)) notify(s, 'pubsubMessage', msg);
      },
    };
  },
  close: (peer) => ({
    data: {},
    after: () => { peer.closedByRequest = true; leave(peer, 1101); },
  }),
};

// ---------------------------------------------------------------- requests
function answer(peer, req, a) {
  const send = () => {
    if (wedged) return;
    switch (a.kind) {
      case 'data': respondOk(peer, req.id, a.data ?? {}); break;
      case 'error': respondError(peer, req.id, a.code ?? 500, a.reason ?? 'scripted error'); break;
      case 'raw': sendRaw(peer, a.raw); break;
      default: break;
    }
  };
  if (a.kind === 'never') return;
  const times = a.twice ? 2 : 1;
  const go = () => { for (let i = 0; i < times; ++i) send(); };
  if (a.delay_ms > 0) setTimeout(go, a.delay_ms); else go();
}

function onRequest(peer, req) {
  if (wedged) return;
  const named = req.data && typeof req.data === 'object' && typeof req.data.topic === 'string'
    ? topicScripts.get(topicKey(req.method, req.data.topic)) : undefined;
  const scripted = named && named.length ? named : scripts.get(req.method);
  if (scripted && scripted.length) {
    const a = scripted.length > 1 ? scripted.shift() : scripted[0];
    answer(peer, req, a);
    return;
  }
  const h = handlers[req.method];
  if (!h) { respondError(peer, req.id, 500, `unknown method ${req.method}`); return; }
  const failed = (e) => {
    if (e && e.name === 'RequestError') { respondError(peer, req.id, 500, rewordings.get(req.method) ?? e.message); return; }
    log(`handler ${req.method} failed: ${e.stack}`);
    respondError(peer, req.id, 500, `internal error in ${req.method}`);
  };
  const done = (out) => {
    respondOk(peer, req.id, out.data);
    if (out.after) out.after();
  };
  let out;
  try {
    out = h(peer, req.data);
  } catch (e) {
    failed(e);
    return;
  }
  // The media handlers work on werift peers and may answer later.
  if (out instanceof Promise) out.then(done, failed); else done(out);
}

function onResponse(peer, msg, raw) {
  const pending = peer.pending.get(msg.id);
  if (!pending) {
    emit({ event: 'reply', room: peer.roomId, peer: peer.peerId, id: msg.id, method: null, matched: false, raw });
    return;
  }
  peer.pending.delete(msg.id);
  if (pending.resolve) pending.resolve(msg);
  emit({ event: 'reply', room: peer.roomId, peer: peer.peerId, id: msg.id, method: pending.method,
         seq: pending.seq, matched: true, raw });
}

function onText(peer, text) {
  emit({ event: 'frame', room: peer.roomId, peer: peer.peerId, raw: text });
  let msg;
  try { msg = JSON.parse(text); } catch { log(`unreadable frame from ${peer.peerId}`); return; }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (msg.response === true && Number.isInteger(msg.id)) onResponse(peer, msg, text);
  else if (msg.request === true && Number.isInteger(msg.id) && typeof msg.method === 'string') onRequest(peer, msg);
  else log(`frame of no known kind from ${peer.peerId}`);
}

// A request of the SFU's own; resolves with the client's answer message,
// or with null when the peer goes before answering.
function serverRequest(peer, method, data) {
  return new Promise((resolve) => {
    const id = serverRequestId++;
    peer.pending.set(id, { method, seq: null, resolve });
    peer.ws.once('close', () => { if (peer.pending.delete(id)) resolve(null); });
    sendRaw(peer, JSON.stringify({ request: true, id, method, data }));
  });
}

const sfu = opts.media ? new MediaSfu({
  notify,
  request: serverRequest,
  joinedPeers: (peer) => others(peer, true),
  allPeers: () => [...rooms.values()].flatMap((r) => [...r.peers.values()]),
  log,
  router,
}) : null;
if (sfu) {
  handlers.createWebRtcTransport = (peer, data) => sfu.createWebRtcTransport(peer, data);
  handlers.connectWebRtcTransport = (peer, data) => sfu.connectWebRtcTransport(peer, data);
  handlers.produceData = (peer, data) => sfu.produceData(peer, data);
  for (const m of ['produce', 'resumeConsumer', 'requestConsumerKeyFrame', 'closeProducer']) {
    handlers[m] = (peer, data) => sfu[m](peer, data);
  }
}

// ---------------------------------------------------------------- connections
const wss = new WebSocketServer({
  noServer: true,
  // A client without "protoo" is still accepted (and reported) so that tests
  // can check what the client asked for.
  handleProtocols: (set) => (set.has('protoo') ? 'protoo' : false),
});

function onUpgrade(req, socket, head) {
  const url = new URL(req.url, `http://${HOST}`);
  const query = Object.fromEntries(url.searchParams.entries());
  wss.handleUpgrade(req, socket, head, (ws) => {
    const peer = {
      ws, socket, roomId: query.roomId ?? '', peerId: query.peerId ?? '', secret: query.secret ?? null,
      mode: query.mode ?? null, peerType: query.peerType ?? null, displayName: '', device: null, metaData: null,
      joined: false, closedByRequest: false, pending: new Map(), sessionId: crypto.randomUUID(),
    };
    const r = room(peer.roomId);
    const old = r.peers.get(peer.peerId);
    emit({ event: 'connection', room: peer.roomId, peer: peer.peerId, path: url.pathname, query,
           protocol: ws.protocol || null, headers: req.headers });
    if (old) {
      leave(old, 1011);
      old.replaced = true;
      old.ws.close(4000, 'replaced');
    }
    r.peers.set(peer.peerId, peer);
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        emit({ event: 'binary', room: peer.roomId, peer: peer.peerId, base64: Buffer.from(data).toString('base64') });
        return;
      }
      onText(peer, data.toString('utf8'));
    });
    ws.on('close', (code, reason) => {
      emit({ event: 'close', room: peer.roomId, peer: peer.peerId, code, reason: reason.toString('utf8') });
      if (!peer.closedByRequest && !peer.replaced) leave(peer, 1001);
    });
    ws.on('error', (e) => log(`socket of ${peer.peerId}: ${e.message}`));
  });
}

// ---------------------------------------------------------------- REST
function encipherIce(list) {
  const c = crypto.createCipheriv('aes-256-cbc', Buffer.from(opts.iceKey), Buffer.from(opts.iceIv));
  return Buffer.concat([c.update(JSON.stringify(list), 'utf8'), c.final()]).toString('base64');
}

function onHttp(req, res, port) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    emit({ event: 'rest', method: req.method, path: req.url, headers: req.headers, body });
    const reply = (status, text) => {
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      res.end(text);
    };
    if (nextRest) {
      const n = nextRest;
      nextRest = null;
      reply(n.status, n.body);
      return;
    }
    if (req.method !== 'POST' || req.url !== '/infra/v1/meetings/server-init-config') {
      reply(404, JSON.stringify({ error: `no route ${req.method} ${req.url}` }));
      return;
    }
    if (opts.iceKey === null) {
      reply(503, JSON.stringify({ error: 'the stand-in has no ICE key' }));
      return;
    }
    reply(200, JSON.stringify({ data: {
      baseUrl: `${HOST}:${port}`,
      iceServers: encipherIce([]),
      signalingUrl: `ws://${HOST}:${port}`,
      observability: { jwt: 'test', traces: {}, logs: {}, metaData: {} },
    } }));
  });
}

// ---------------------------------------------------------------- control
function peerOf(cmd) {
  const p = findPeer(cmd.room ?? '', cmd.peer ?? '');
  if (!p) throw new Error(`no peer "${cmd.peer}" in room "${cmd.room}"`);
  return p;
}

function readAnswer(cmd) {
  const a = cmd.answer;
  if (!a || typeof a !== 'object') throw new Error('"answer" must be an object');
  if (!['data', 'error', 'raw', 'never'].includes(a.kind)) throw new Error(`unknown answer kind "${a.kind}"`);
  if (a.kind === 'raw' && typeof a.raw !== 'string') throw new Error('"raw" must be a string');
  if (a.kind === 'error' && a.code !== undefined && !Number.isInteger(a.code)) throw new Error('"code" must be an integer');
  if (a.delay_ms !== undefined && !(Number.isFinite(a.delay_ms) && a.delay_ms >= 0)) throw new Error('"delay_ms" must be a non-negative number');
  return a;
}

// Control commands, one JSON object a line, each with an integer "seq" that
// its "ack" (with any fields the command answers) or "error" line repeats.
// The media mode's three:
//   {"cmd":"damage","from":P,"to":Q,"drop_every":N[,"kind":K]}: drops every
//     N-th message the SFU forwards from peer P to peer Q, data messages and
//     RTP packets counted together; with K (0 to 255) only data messages
//     whose first byte is K are counted and dropped. One damage per link: a
//     new one replaces the last and counts afresh; N = 0 ends it.
//   {"cmd":"stats"[,"reset":true]}: "forwarded", "forward_p50_us" and
//     "forward_p99_us" (the SFU's own share per data message); "dropped", one
//     {from, to, drop_every, dropped} per damaged link, with "kind" when the
//     damage has one; "links", one {from, to, kind, seen, forwarded, dropped}
//     per link and kind, where seen = forwarded + dropped (by the damage, or
//     a hand-over to the receiving transport that failed) and kind is a data
//     message's first byte, "empty" for an empty one, or "rtp", counted once
//     the link carries messages (a data consumer's channel open, a video
//     consumer resumed); "consumers", the video consumers' forwarding. With
//     "reset" the share, "forwarded" and "links" start afresh after this
//     answer; "held", one {from, to, held, waiting} per link still held.
//   {"cmd":"hold","from":P,"to":Q,"hold_ms":H,"speed":S}: holds the video the
//     SFU forwards from peer P to peer Q for H ms, then lets the backlog go
//     at S (above 1) times real time until it is gone.
const commands = {
  notify: (c) => {
    if (typeof c.method !== 'string') throw new Error('"method" must be a string');
    sendRaw(peerOf(c), JSON.stringify({ notification: true, method: c.method, data: c.data ?? null }));
  },
  request: (c) => {
    if (typeof c.method !== 'string') throw new Error('"method" must be a string');
    const p = peerOf(c);
    const id = serverRequestId++;
    p.pending.set(id, { method: c.method, seq: c.seq });
    sendRaw(p, JSON.stringify({ request: true, id, method: c.method, data: c.data ?? {} }));
    return { id };
  },
  text: (c) => {
    if (typeof c.text !== 'string') throw new Error('"text" must be a string');
    sendRaw(peerOf(c), c.text);
  },
  binary: (c) => {
    if (typeof c.base64 !== 'string') throw new Error('"base64" must be a string');
    const p = peerOf(c);
    if (p.ws.readyState === p.ws.OPEN) p.ws.send(Buffer.from(c.base64, 'base64'), { binary: true });
  },
  close: (c) => {
    const p = peerOf(c);
    if (c.code !== undefined) p.ws.close(c.code, c.reason ?? ''); else p.ws.close();
  },
  drop: (c) => { peerOf(c).ws.terminate(); },
  script: (c) => {
    if (typeof c.method !== 'string') throw new Error('"method" must be a string');
    const list = Array.isArray(c.answers) ? c.answers.map((a) => readAnswer({ answer: a })) : [readAnswer(c)];
    if (!list.length) throw new Error('"answers" must not be empty');
    if (c.topic === undefined) scripts.set(c.method, list);
    else if (typeof c.topic !== 'string') throw new Error('"topic" must be a string');
    else topicScripts.set(topicKey(c.method, c.topic), list);
  },
  unscript: (c) => {
    if (c.method === undefined) { scripts.clear(); topicScripts.clear(); return; }
    if (c.topic === undefined) scripts.delete(c.method); else topicScripts.delete(topicKey(c.method, c.topic));
  },
  // {"cmd":"reword","method":M[,"reason":R]}: the handlers' refusals of M
  // (not scripted answers) give R as their reason, as another room's SFU
  // words them; without R their own words again.
  reword: (c) => {
    if (typeof c.method !== 'string') throw new Error('"method" must be a string');
    if (c.reason === undefined) { rewordings.delete(c.method); return; }
    if (typeof c.reason !== 'string') throw new Error('"reason" must be a string');
    rewordings.set(c.method, c.reason);
  },
  wedge: () => { wedged = true; },
  unwedge: () => { wedged = false; },
  damage: (c) => {
    if (!sfu) throw new Error('"damage" needs --media');
    sfu.setDamage(c);
  },
  hold: (c) => {
    if (!sfu) throw new Error('"hold" needs --media');
    sfu.setHold(c);
  },
  stats: (c) => {
    if (!sfu) throw new Error('"stats" needs --media');
    return sfu.stats(c);
  },
  // Answered only after every line written before it: a reader that sees
  // its ack has read every earlier report.
  sync: () => {},
  rest: (c) => {
    if (!Number.isInteger(c.status) || c.status < 100 || c.status > 599) throw new Error('"status" must be an HTTP status');
    nextRest = { status: c.status, body: typeof c.body === 'string' ? c.body : '' };
  },
};

function onCommand(line) {
  if (!line.trim()) return;
  let c;
  try { c = JSON.parse(line); } catch (e) { emit({ event: 'error', seq: null, error: `unreadable command: ${e.message}` }); return; }
  const seq = c && Number.isInteger(c.seq) ? c.seq : null;
  if (seq === null) { emit({ event: 'error', seq: null, error: 'command without an integer "seq"' }); return; }
  const f = commands[c.cmd];
  if (!f) { emit({ event: 'error', seq, error: `unknown command "${c.cmd}"` }); return; }
  try {
    const extra = f(c) ?? {};
    emit({ event: 'ack', seq, ...extra });
  } catch (e) {
    emit({ event: 'error', seq, error: e.message });
  }
}

// ---------------------------------------------------------------- life
const servers = [];
function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => resolve(server.address().port));
  });
}

function shutdown(why) {
  log(`stopping: ${why}`);
  if (sfu) sfu.closeAll();
  for (const r of rooms.values()) for (const p of r.peers.values()) p.ws.terminate();
  for (const s of servers) s.close();
  process.exit(0);
}

try {
  const plain = http.createServer();
  servers.push(plain);
  const port = await listen(plain, opts.port);
  plain.on('request', (req, res) => onHttp(req, res, port));
  plain.on('upgrade', onUpgrade);
  let tlsPort = null;
  if (opts.tlsCert) {
    const tls = https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) });
    servers.push(tls);
    tlsPort = await listen(tls, opts.tlsPort);
    tls.on('request', (req, res) => onHttp(req, res, port));
    tls.on('upgrade', onUpgrade);
  }
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));
  setTimeout(() => shutdown('life limit'), opts.maxLifeS * 1000).unref();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', onCommand);
  // A closed stdin means the parent is gone (or let go of us): never linger.
  rl.on('close', () => shutdown('stdin closed'));
  emit({ event: 'ready', port, tls_port: tlsPort });
} catch (e) {
  log(`cannot start: ${e.message}`);
  process.exit(1);
}
