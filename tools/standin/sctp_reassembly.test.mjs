// The SFU's SCTP receiver fed packets in a bad order, with FORWARD-TSNs, on a
// reliable and an unreliable stream side by side as the two data lanes are
// sent: no complete message is lost, each ordered stream keeps its order, a
// given-up partial message leaves nothing behind, and the peer is told
// everything arrived.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { crc32c } from 'werift';
import { SctpAssociation } from './sctp_reassembly.mjs';

const RELIABLE = 0;   // ordered, never given up
const UNRELIABLE = 1; // unordered, given up at once
const PARTIAL = 2;    // ordered, may be given up
const TAG = 0x5eed;
const PPID_BINARY = 53;
const LAST = 1;
const FIRST = 2;
const UNORDERED = 4;
const WHOLE = FIRST | LAST;

const R = (ssn, text, frag = WHOLE) => ({ sid: RELIABLE, ssn, flags: frag, text });
const U = (text, frag = WHOLE) => ({ sid: UNRELIABLE, ssn: 0, flags: frag | UNORDERED, text });
const P = (ssn, text) => ({ sid: PARTIAL, ssn, flags: WHOLE, text });
// A FORWARD-TSN up to the chunk sent `upTo`-th, naming [stream, ssn] pairs.
const forward = (upTo, streams = []) => ({ forward: upTo, streams });

const tsnAt = (base, i) => (base + i) % 2 ** 32;

function packet(chunks) {
  const header = Buffer.alloc(12);
  header.writeUInt16BE(5000, 0);
  header.writeUInt16BE(5000, 2);
  header.writeUInt32BE(TAG, 4);
  const body = Buffer.concat(chunks);
  header.writeUInt32LE(crc32c(Buffer.concat([header, body])), 8);
  return Buffer.concat([header, body]);
}

function dataChunk(tsn, c) {
  const data = Buffer.from(c.text);
  const chunk = Buffer.alloc(16 + data.length + ((4 - (data.length % 4)) % 4));
  chunk.writeUInt8(0, 0);
  chunk.writeUInt8(c.flags, 1);
  chunk.writeUInt16BE(16 + data.length, 2);
  chunk.writeUInt32BE(tsn, 4);
  chunk.writeUInt16BE(c.sid, 8);
  chunk.writeUInt16BE(c.ssn, 10);
  chunk.writeUInt32BE(PPID_BINARY, 12);
  data.copy(chunk, 16);
  return chunk;
}

function forwardTsnChunk(cumulativeTsn, streams) {
  const chunk = Buffer.alloc(8 + 4 * streams.length);
  chunk.writeUInt8(192, 0);
  chunk.writeUInt16BE(chunk.length, 2);
  chunk.writeUInt32BE(cumulativeTsn, 4);
  streams.forEach(([sid, ssn], i) => {
    chunk.writeUInt16BE(sid, 8 + 4 * i);
    chunk.writeUInt16BE(ssn, 10 + 4 * i);
  });
  return chunk;
}

// The cumulative TSN of the last SACK the association sent.
function lastSackedTsn(sent) {
  for (const p of [...sent].reverse()) {
    if (p.readUInt8(12) === 3) return p.readUInt32BE(16);
  }
  return undefined;
}

// `sent`: the chunks in TSN order; `arrive`: indices into `sent` (several in
// one packet as an array) or FORWARD-TSNs; `want`: what each stream hands
// up (unordered ones compared as a set).
const cases = [
  {
    name: 'lanes interleaved, the first reliable message late, the unreliable one between given up',
    sent: [R(0, 'r0'), U('u0'), R(1, 'r1'), U('u1'), R(2, 'r2'), U('u2'), R(3, 'r3'), R(4, 'r4'), U('u3')],
    arrive: [1, 2, 4, [5, 6], 0, forward(3), 7, 8],
    want: { [RELIABLE]: ['r0', 'r1', 'r2', 'r3', 'r4'], [UNRELIABLE]: ['u0', 'u2', 'u3'] },
  },
  {
    name: 'a given-up message in fragments is dropped, later fragments kept until complete',
    sent: [U('ua1', FIRST), U('ua2', 0), U('ua3', LAST), R(0, 'rb1', FIRST), R(0, 'rb2', LAST),
           U('uc1', FIRST), U('uc2', LAST), R(1, 'rd1', FIRST), R(1, 'rd2', 0), R(1, 'rd3', LAST)],
    arrive: [0, 2, 3, 5, 7, 4, forward(2), 6, 9, 8],
    want: { [RELIABLE]: ['rb1rb2', 'rd1rd2rd3'], [UNRELIABLE]: ['uc1uc2'] },
  },
  {
    name: 'an ordered stream skips what it is told was given up, and delivers what it already has',
    sent: [P(0, 'p0'), P(1, 'p1'), P(2, 'p2'), P(3, 'p3'), R(0, 'r0'), P(4, 'p4')],
    arrive: [0, 2, 4, forward(3, [[PARTIAL, 3]]), 5],
    want: { [PARTIAL]: ['p0', 'p2', 'p4'], [RELIABLE]: ['r0'] },
  },
  {
    name: 'a FORWARD-TSN naming a sequence number already delivered does not set the stream back',
    sent: [P(0, 'p0'), P(1, 'p1'), U('u0'), R(0, 'r0'), P(2, 'p2'), R(1, 'r1')],
    arrive: [0, 1, 3, forward(2, [[PARTIAL, 0]]), 4, 5],
    want: { [PARTIAL]: ['p0', 'p1', 'p2'], [RELIABLE]: ['r0', 'r1'] },
  },
];

test('no complete message is lost, each ordered stream keeps its order, nothing given up is left behind', async () => {
  // A base that puts the TSN wrap inside each case as well as an ordinary one.
  for (const base of [1000, 2 ** 32 - 4]) {
    for (const c of cases) {
      const label = `${c.name} (first TSN ${base})`;
      const sent = [];
      const a = new SctpAssociation({ set onData(_) {}, send: async (p) => { sent.push(p); } });
      a.localVerificationTag = TAG;
      a.remotePort = 5000;
      a.lastReceivedTsn = tsnAt(base, -1 + 2 ** 32);
      const window = a.advertisedRwnd;
      const got = {};
      a.onReceive.subscribe((sid, _ppid, data) => { (got[sid] ??= []).push(data.toString()); });

      for (const step of c.arrive) {
        const chunks = step.forward !== undefined
          ? [forwardTsnChunk(tsnAt(base, step.forward), step.streams)]
          : [step].flat().map((i) => dataChunk(tsnAt(base, i), c.sent[i]));
        await a.handleData(packet(chunks));
      }

      for (const [sid, want] of Object.entries(c.want)) {
        const arrived = got[sid] ?? [];
        if (Number(sid) === UNRELIABLE) assert.deepEqual([...arrived].sort(), [...want].sort(), `${label}: stream ${sid}`);
        else assert.deepEqual(arrived, want, `${label}: stream ${sid}`);
      }
      for (const [sid, stream] of Object.entries(a.inboundStreams)) {
        assert.deepEqual(stream.reassembly.map((x) => x.userData.toString()), [], `${label}: left in stream ${sid}`);
      }
      assert.equal(a.advertisedRwnd, window, `${label}: receive window`);
      assert.equal(lastSackedTsn(sent), tsnAt(base, c.sent.length - 1), `${label}: cumulative TSN acknowledged`);
    }
  }
});
