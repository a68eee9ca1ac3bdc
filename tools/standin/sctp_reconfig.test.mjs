// The SFU's SCTP association fed stream reset requests, some of them sent
// again as a peer's stack does when the answer is late: each copy is
// answered, only the first is performed, so a channel opened on the stream
// id in between is left alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { crc32c } from 'werift';
import { SctpAssociation } from './sctp_reconfig.mjs';

const TAG = 0x5eed;
const ESTABLISHED = 4;
const RECONFIG_CHUNK = 130;
const RESET_REQUEST = 13;
const RESPONSE = 16;
const SUCCESS_PERFORMED = 1;

function packet(chunk) {
  const header = Buffer.alloc(12);
  header.writeUInt16BE(5000, 0);
  header.writeUInt16BE(5000, 2);
  header.writeUInt32BE(TAG, 4);
  header.writeUInt32LE(crc32c(Buffer.concat([header, chunk])), 8);
  return Buffer.concat([header, chunk]);
}

// A RECONFIG chunk carrying one Outgoing SSN Reset Request.
function resetRequest(seq, streams) {
  const param = Buffer.alloc(16 + 2 * streams.length + (streams.length % 2 ? 2 : 0));
  param.writeUInt16BE(RESET_REQUEST, 0);
  param.writeUInt16BE(16 + 2 * streams.length, 2);
  param.writeUInt32BE(seq, 4);
  param.writeUInt32BE(0, 8);  // the last response sequence number it saw
  param.writeUInt32BE(0, 12); // its last assigned TSN
  streams.forEach((s, i) => param.writeUInt16BE(s, 16 + 2 * i));
  const head = Buffer.alloc(4);
  head.writeUInt8(RECONFIG_CHUNK, 0);
  head.writeUInt16BE(4 + param.length, 2);
  return packet(Buffer.concat([head, param]));
}

// The [response sequence number, result] pairs of the responses in `sent`.
function responses(sent) {
  const out = [];
  for (const p of sent) {
    for (let at = 12; at + 4 <= p.length;) {
      const type = p.readUInt8(at);
      const length = p.readUInt16BE(at + 2);
      if (type === RECONFIG_CHUNK && p.readUInt16BE(at + 4) === RESPONSE) {
        out.push([p.readUInt32BE(at + 8), p.readUInt32BE(at + 12)]);
      }
      at += length + ((4 - (length % 4)) % 4);
    }
  }
  return out;
}

// Each step: the request that arrives, then the streams it resets and the
// answer it gets (a retransmission resets nothing).
const SEQ = 0xfffffffe; // the sequence number wraps along the way
const steps = [
  { name: 'a request', seq: SEQ, streams: [1], resets: [1] },
  { name: 'the same request again', seq: SEQ, streams: [1], resets: [] },
  { name: 'and once more', seq: SEQ, streams: [1], resets: [] },
  { name: 'the next request', seq: SEQ + 1, streams: [0, 1], resets: [0, 1] },
  { name: 'the next after the wrap', seq: 0, streams: [2], resets: [2] },
  { name: 'that one again', seq: 0, streams: [2], resets: [] },
];

test('a retransmitted stream reset is answered again and not performed again', async () => {
  const sent = [];
  const a = new SctpAssociation({ set onData(_) {}, send: async (p) => { sent.push(p); } });
  a.localVerificationTag = TAG;
  a.remoteVerificationTag = TAG;
  a.remotePort = 5000;
  a.associationState = ESTABLISHED;
  const reset = [];
  a.onReconfigStreams.subscribe((ids) => reset.push(...ids));

  for (const step of steps) {
    sent.length = 0;
    reset.length = 0;
    await a.handleData(resetRequest(step.seq, step.streams));
    assert.deepEqual(reset, step.resets, `${step.name}: streams reset`);
    assert.deepEqual(responses(sent), [[step.seq >>> 0, SUCCESS_PERFORMED]], `${step.name}: answer`);
  }
});
