// Video through the media mode with werift clients playing the library's
// part: each client writes the SFU's side of its SDP from what it was told
// (transport parameters, consumer rtpParameters), as the library does.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { Client, PRODUCER_ABS_ID, Standin, here, sleep, until } from './harness.mjs';
import { URI_ABS_CAPTURE_TIME, URI_MID, URI_TRANSPORT_CC } from './sfu.mjs';

// werift leaves RTCP timers of a closed sending transceiver running; once
// every test has reported, they must not keep the file from ending (the
// exit code node:test set is kept).
after(() => setTimeout(() => process.exit(), 1000).unref());

test('video: rewritten headers with the capture time kept, key frames on request, late joiner, closeProducer',
     { timeout: 60000 }, async () => {
  const s = await Standin.start(['--media']);
  try {
    const a = await Client.join(s.port, 'v1', 'a');
    const b = await Client.join(s.port, 'v1', 'b');
    await a.produceVideo();
    await until(() => b.consumers.length === 1, 10000, 'newConsumer at b');
    const d = b.consumers[0];
    assert.equal(d.producerId, a.producerId);
    assert.equal(d.kind, 'video');
    assert.equal(d.peerId, 'a');
    assert.deepEqual(d.appData, { camera: 'front' });
    assert.equal(typeof d.rtpParameters.mid, 'string');
    assert.deepEqual(d.rtpParameters.codecs.map((c) => [c.mimeType, c.payloadType, c.rtcpFeedback.length]),
                     [['video/VP8', 101, 5]]);
    assert.deepEqual(d.rtpParameters.headerExtensions.map((h) => [h.uri, h.id]),
                     [[URI_MID, 1], [URI_ABS_CAPTURE_TIME, 7], [URI_TRANSPORT_CC, 5]]);
    assert.equal(d.rtpParameters.encodings.length, 1);
    assert.equal(d.rtpParameters.encodings[0].rtx, undefined);
    assert.equal(typeof d.rtpParameters.rtcp.cname, 'string');
    const ssrc = d.rtpParameters.encodings[0].ssrc;
    assert.notEqual(ssrc, a.sender.sender.ssrc);
    await until(() => b.error || b.recvPc?.connectionState === 'connected', 15000, 'b receive transport');
    assert.equal(b.error, undefined);

    // Paused until resumed: nothing reaches b.
    for (let i = 1; i <= 5; ++i) await a.send(i);
    await sleep(200);
    assert.equal(b.rtp.length, 0);

    // Resuming asks the producer for a key frame.
    const plis0 = a.plis;
    await b.call('resumeConsumer', { consumerId: d.id });
    await until(() => a.plis > plis0, 3000, 'PLI after resume');
    for (let i = 10; i < 40; ++i) await a.send(i);
    await until(() => b.rtp.length >= 30, 5000, 'forwarded packets');
    for (const [k, p] of b.rtp.entries()) {
      const i = 10 + k;
      assert.equal(p.header.ssrc, ssrc);
      assert.equal(p.header.payloadType, 101);
      assert.equal(p.header.timestamp, i * 3000);
      const ext = (id) => p.header.extensions.find((e) => e.id === id)?.payload;
      assert.deepEqual(ext(7), Buffer.from([1, 2, 3, 4, 5, 6, 7, i]), 'capture time byte for byte');
      assert.equal(ext(1)?.toString(), d.rtpParameters.mid);
      assert.equal(ext(PRODUCER_ABS_ID), undefined);
      assert.deepEqual(p.payload, Buffer.from([0x10, i, 0xaa]));
    }

    // requestConsumerKeyFrame and a consumer's own PLI or FIR reach the producer.
    const plis1 = a.plis;
    await b.call('requestConsumerKeyFrame', { consumerId: d.id });
    await until(() => a.plis > plis1, 3000, 'PLI after requestConsumerKeyFrame');
    const plis2 = a.plis;
    await b.recvPc.getTransceivers()[0].receiver.sendRtcpPLI(ssrc);
    await until(() => a.plis > plis2, 3000, 'PLI from the consumer');
    const plis3 = a.plis;
    await b.sendFir(ssrc);
    await until(() => a.plis > plis3, 3000, 'PLI after a FIR from the consumer');

    // A later joiner is told of the existing producer.
    const c = await Client.join(s.port, 'v1', 'c');
    await until(() => c.consumers.length === 1 && c.recvPc?.connectionState === 'connected', 15000, 'newConsumer at c');
    assert.equal(c.consumers[0].producerId, a.producerId);
    await c.call('resumeConsumer', { consumerId: c.consumers[0].id });
    for (let i = 50; i < 55; ++i) await a.send(i);
    await until(() => c.rtp.length >= 5, 5000, 'packets at c');

    const stats = await s.ack({ cmd: 'stats' });
    const atB = stats.consumers.find((x) => x.id === d.id);
    assert.ok(atB.packets_forwarded >= 35 && atB.forward_us > 0, JSON.stringify(atB));

    // Damage applies to RTP: every 2nd packet from a to b is dropped.
    await s.ack({ cmd: 'damage', from: 'a', to: 'b', drop_every: 2 });
    const before = b.rtp.length;
    for (let i = 60; i < 70; ++i) await a.send(i);
    await until(() => c.rtp.length >= 15, 5000, 'all at c');
    await until(() => b.rtp.length - before >= 5, 5000, 'undamaged at b');
    // Time for a packet that should have been dropped to show.
    await sleep(100);
    assert.equal(b.rtp.length - before, 5);

    await a.call('closeProducer', { producerId: a.producerId });
    await until(() => b.frames.some((f) => f.method === 'consumerClosed' && f.data.consumerId === d.id) &&
                      c.frames.some((f) => f.method === 'consumerClosed'), 5000, 'consumerClosed');
    await assert.rejects(b.call('resumeConsumer', { consumerId: d.id }), /no consumer/);
    for (const x of [a, b, c]) await x.close();
    assert.equal(a.error ?? b.error ?? c.error, undefined);
  } finally {
    await s.stop();
  }
});

test('a router without abs-capture-time: consumers are told of no capture time and get none', { timeout: 30000 }, async () => {
  const s = await Standin.start(['--media', '--router', path.join(here, 'router-without-abs-capture-time.json')]);
  try {
    const a = await Client.join(s.port, 'v2', 'a');
    const b = await Client.join(s.port, 'v2', 'b');
    await a.produceVideo();
    await until(() => b.consumers.length === 1 && b.recvPc?.connectionState === 'connected', 15000, 'consumer');
    assert.deepEqual(b.consumers[0].rtpParameters.headerExtensions.map((h) => h.id), [1, 5]);
    await b.call('resumeConsumer', { consumerId: b.consumers[0].id });
    for (let i = 1; i <= 5; ++i) await a.send(i);
    await until(() => b.rtp.length >= 5, 5000, 'packets');
    for (const p of b.rtp) assert.equal(p.header.extensions.find((e) => e.id === 7), undefined);
    for (const x of [a, b]) await x.close();
  } finally {
    await s.stop();
  }
});
