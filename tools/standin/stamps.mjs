// The instants at which the stand-in took in and handed on each data message
// and RTP packet, for a benchmark that splits a command's or a picture's way
// through the room into its stages. Only when TELEOP_STANDIN_STAMPS names a
// file: otherwise `stamps` is null and forwarding pays one test per packet.
//
// One JSON object a line, appended:
//   data: {"d":1,"from","to","kind","len","head","q","in","out","done"}
//     head  the message's first bytes in hex (a frame's kind, fingerprint,
//           sequence number and send instant sit there), so that the stand-in
//           needs to know nothing of the frames it carries
//     q     messages already queued to the receiver's association when this
//           one joined them
//     in    the message taken from the sender's association
//     out   handed to the receiver's association; done: that send resolved
//   rtp:  {"r":1,"from","to","ssrc","seq","ts","m","abs","in","out"}
//     ts    the RTP timestamp, m the marker bit, abs the absolute capture
//           time extension's payload in hex (null without one)
//   loop: {"loop":1,"at","p50","p99","max"} at each write: how late the
//           stand-in's event loop ran since the last one, in ms; a packet
//           waits as long before the stand-in takes it in
// Instants are wall-clock milliseconds, to the microsecond, so that they
// compare with the instants the peers write on the same machine.
import fs from 'node:fs';
import { monitorEventLoopDelay, performance } from 'node:perf_hooks';

const HEAD_BYTES = 17;
const FLUSH_BYTES = 1 << 16;
const FLUSH_MS = 200;

class Stamps {
  constructor(path) {
    this.fd = fs.openSync(path, 'a');
    this.lines = [];
    this.bytes = 0;
    this.lag = monitorEventLoopDelay({ resolution: 10 });
    this.lag.enable();
    // Written in batches, off the forwarding path, and whatever is left when
    // the process exits (shutdown ends with process.exit).
    setInterval(() => this.flush(), FLUSH_MS).unref();
    process.on('exit', () => this.flush());
  }

  now() { return performance.timeOrigin + performance.now(); }

  push(line) {
    this.lines.push(line);
    this.bytes += line.length;
    if (this.bytes >= FLUSH_BYTES) this.flush();
  }

  flush() {
    if (this.lag.count > 0) {
      const ms = (ns) => round(ns / 1e6);
      this.lines.push(JSON.stringify({ loop: 1, at: round(this.now()), p50: ms(this.lag.percentile(50)),
                                       p99: ms(this.lag.percentile(99)), max: ms(this.lag.max) }));
      this.lag.reset();
    }
    if (!this.lines.length) return;
    const text = this.lines.join('\n') + '\n';
    this.lines = [];
    this.bytes = 0;
    try { fs.writeSync(this.fd, text); } catch { /* a full disk costs the stamps, never the forwarding */ }
  }

  data(ctx, data, out, done) {
    const head = data.subarray(0, HEAD_BYTES).toString('hex');
    this.push(JSON.stringify({ d: 1, from: ctx.from, to: ctx.to, kind: ctx.kind, len: data.length, head, q: ctx.q,
                               in: round(ctx.in), out: round(out), done: round(done) }));
  }

  rtp(from, to, header, abs, inMs, outMs) {
    this.push(JSON.stringify({ r: 1, from, to, ssrc: header.ssrc, seq: header.sequenceNumber, ts: header.timestamp,
                               m: header.marker ? 1 : 0, abs: abs ? Buffer.from(abs.payload).toString('hex') : null,
                               in: round(inMs), out: round(outMs) }));
  }
}

function round(ms) { return Math.round(ms * 1000) / 1000; }

export const stamps = process.env.TELEOP_STANDIN_STAMPS ? new Stamps(process.env.TELEOP_STANDIN_STAMPS) : null;
