// Mends werift's SCTP receiver for an association that carries a reliable and
// an unreliable stream side by side, as a room client's two data lanes do in
// the same ticks. Imported once by the SFU; it patches werift's association
// and inbound-stream classes, which werift does not export, through a
// throwaway transport.
//
// What goes wrong in werift 0.24 without it:
// - Reassembly: after handing up one message, the stream's queue is walked on
//   only while the next chunk's TSN directly follows. A later message of the
//   same stream whose TSN sits after the other stream's stays queued, though
//   complete, until another chunk of its stream comes; every interleaved
//   message adds to that backlog.
// - FORWARD-TSN (the sender gave up unreliable messages): every queued chunk
//   at or below the new cumulative TSN is dropped, in every stream, so the
//   complete reliable messages of that backlog go; their stream then waits for
//   a sequence number that will never come and delivers nothing more. It also
//   sets a named stream's next sequence number even backwards.
// - The cumulative TSN advances over a string-sorted copy of the out-of-order
//   TSNs, taken per chunk: it sticks where the TSN wraps.
//
// Here a stream hands up every message that is complete and due (unordered:
// at once; ordered: in sequence), every stream is looked at after each DATA
// and FORWARD-TSN chunk, and a FORWARD-TSN drops only a partial message that
// misses a TSN at or below the new cumulative TSN (it can never complete);
// complete messages are never dropped.
import { RTCSctpTransport, uint16Add, uint16Gt, uint16Gte, uint32Gt, uint32Gte } from 'werift';

const LAST_FRAGMENT = 1;
const FIRST_FRAGMENT = 2;
const UNORDERED = 4;

const tsnAfter = (tsn) => (tsn + 1) % 2 ** 32;

// werift's association class and its per-stream reassembly class.
function weriftClasses() {
  const probe = new RTCSctpTransport();
  const dtls = {
    id: 'sctp-reassembly-probe',
    onStateChange: { subscribe: () => ({ unSubscribe() {} }) },
    sendData: async () => {},
  };
  probe.setDtlsTransport(dtls);
  const association = probe.sctp;
  const classes = { Association: association.constructor, InboundStream: association.getInboundStream(0).constructor };
  for (const dispose of probe.eventDisposer) dispose();
  return classes;
}

// A stream's queued chunks (in TSN order) as messages: a run from a first
// fragment on through consecutive TSNs of the same message to a last one.
// A run that lacks its first or last fragment is partial.
function runsOf(queue) {
  const runs = [];
  let run = null;
  for (const c of queue) {
    const prev = run?.chunks[run.chunks.length - 1];
    const goesOn = run && !run.last && !(c.flags & FIRST_FRAGMENT) && c.tsn === tsnAfter(prev.tsn) &&
                   (c.flags & UNORDERED) === (prev.flags & UNORDERED) &&
                   ((c.flags & UNORDERED) !== 0 || c.streamSeqNum === prev.streamSeqNum);
    if (!goesOn) {
      run = { chunks: [], first: (c.flags & FIRST_FRAGMENT) !== 0, last: false };
      runs.push(run);
    }
    run.chunks.push(c);
    if (c.flags & LAST_FRAGMENT) run.last = true;
  }
  return runs;
}

const complete = (run) => run.first && run.last;
const ordered = (run) => (run.chunks[0].flags & UNORDERED) === 0;
const ssnOf = (run) => run.chunks[0].streamSeqNum;
const bytesOf = (chunks) => chunks.reduce((n, c) => n + c.userData.length, 0);

function without(queue, runs) {
  const gone = new Set(runs.flatMap((r) => r.chunks));
  return queue.filter((c) => !gone.has(c));
}

// Replaces InboundStream.popMessages (same contract: yields [streamId,
// protocol, userData] and takes the messages out of the queue).
function* popMessages() {
  const due = [];
  const waiting = new Map(); // ssn -> complete ordered run
  const unordered = [];
  for (const run of runsOf(this.reassembly)) {
    if (!complete(run)) continue;
    if (ordered(run)) waiting.set(ssnOf(run), run);
    else unordered.push(run);
  }
  for (let run; (run = waiting.get(this.streamSequenceNumber)); ) {
    due.push(run);
    this.streamSequenceNumber = uint16Add(this.streamSequenceNumber, 1);
  }
  due.push(...unordered);
  if (!due.length) return;
  this.reassembly = without(this.reassembly, due);
  for (const run of due) {
    const last = run.chunks[run.chunks.length - 1];
    yield [last.streamId, last.protocol, Buffer.concat(run.chunks.map((c) => c.userData))];
  }
}

function deliverAll(association) {
  for (const stream of Object.values(association.inboundStreams)) {
    if (!stream.reassembly.length) continue;
    for (const message of stream.popMessages()) {
      association.advertisedRwnd += message[2].length;
      association.receive(...message);
    }
  }
}

// Takes the out-of-order TSNs that now follow the cumulative TSN into it.
function advanceCumulativeTsn(association) {
  const a = association;
  for (const tsn of a.sackMisOrdered) if (!uint32Gt(tsn, a.lastReceivedTsn)) a.sackMisOrdered.delete(tsn);
  for (let next = tsnAfter(a.lastReceivedTsn); a.sackMisOrdered.delete(next); next = tsnAfter(next)) {
    a.lastReceivedTsn = next;
  }
  a.sackDuplicates = a.sackDuplicates.filter((tsn) => uint32Gt(tsn, a.lastReceivedTsn));
}

function markReceived(tsn) {
  if (uint32Gte(this.lastReceivedTsn, tsn) || this.sackMisOrdered.has(tsn)) {
    this.sackDuplicates.push(tsn);
    return true;
  }
  this.sackMisOrdered.add(tsn);
  advanceCumulativeTsn(this);
  return false;
}

// The sender gave up every message up to `cumulativeTsn`; for an ordered
// stream it names the last sequence number it gave up.
function receiveForwardTsnChunk(chunk) {
  this.sackNeeded = true;
  this.sackImmediate = true;
  if (uint32Gte(this.lastReceivedTsn, chunk.cumulativeTsn)) return;
  this.lastReceivedTsn = chunk.cumulativeTsn;
  advanceCumulativeTsn(this);
  for (const [streamId, lastGivenUp] of chunk.streams) {
    const stream = this.getInboundStream(streamId);
    const expected = stream.streamSequenceNumber;
    if (!uint16Gte(lastGivenUp, expected)) continue; // already past it
    // Within the skipped sequence numbers a complete message is still handed
    // up, in order; a partial one is dropped.
    const skipped = runsOf(stream.reassembly)
      .filter((r) => ordered(r) && uint16Gte(ssnOf(r), expected) && !uint16Gt(ssnOf(r), lastGivenUp))
      .sort((x, y) => uint16Add(ssnOf(x), -expected) - uint16Add(ssnOf(y), -expected));
    stream.reassembly = without(stream.reassembly, skipped);
    for (const run of skipped) {
      if (complete(run)) {
        const last = run.chunks[run.chunks.length - 1];
        this.receive(last.streamId, last.protocol, Buffer.concat(run.chunks.map((c) => c.userData)));
      }
    }
    this.advertisedRwnd += bytesOf(skipped.flatMap((r) => r.chunks));
    stream.streamSequenceNumber = uint16Add(lastGivenUp, 1);
  }
  deliverAll(this);
  // A partial message missing a TSN at or below the cumulative TSN was given
  // up (that TSN will never come); one missing only later TSNs may complete.
  const cum = this.lastReceivedTsn;
  for (const stream of Object.values(this.inboundStreams)) {
    const dead = runsOf(stream.reassembly).filter(
      (r) => !complete(r) && ((!r.first && !uint32Gt(r.chunks[0].tsn, tsnAfter(cum))) ||
                              (!r.last && uint32Gt(cum, r.chunks[r.chunks.length - 1].tsn))));
    if (!dead.length) continue;
    stream.reassembly = without(stream.reassembly, dead);
    this.advertisedRwnd += bytesOf(dead.flatMap((r) => r.chunks));
  }
}

const { Association, InboundStream } = weriftClasses();
if (!Association.prototype.standinReassembly) {
  Association.prototype.standinReassembly = true;
  const receiveDataChunk = Association.prototype.receiveDataChunk;
  Association.prototype.receiveDataChunk = function (chunk) {
    receiveDataChunk.call(this, chunk);
    deliverAll(this);
  };
  Association.prototype.markReceived = markReceived;
  Association.prototype.receiveForwardTsnChunk = receiveForwardTsnChunk;
  InboundStream.prototype.popMessages = popMessages;
}

// werift's association class, patched: for tests that feed it packets.
export const SctpAssociation = Association;
