// The stand-in's media mode: a small SFU on werift peer connections, one per
// createWebRtcTransport, ICE-lite and loopback only. The client never sends
// SDP, so each transport reads what it hands out (ICE credentials, the
// loopback candidate, the DTLS fingerprint) from a local offer of its own,
// and writes the answer of its werift peer itself from what the client
// reports in connectWebRtcTransport.
//
// Data: produceData opens a negotiated channel on the producer's transport;
// every other joined peer with a receive transport is sent newDataConsumer
// and, once it has answered, gets the matching negotiated channel on its
// receive transport. Messages are forwarded straight from the SCTP receive
// callback, in order, with their kind (binary, text, empty) kept.
//
// RTP (produce/consume of media) has its places marked below; this module
// carries data channels only so far.
import crypto from 'node:crypto';
import { RTCPeerConnection } from 'werift';

export const LOOPBACK = '127.0.0.1';

// SCTP payload protocol ids (RFC 8831) for the empty messages werift cannot
// send itself: it would put a DATA chunk without user data on the wire.
const PPID_STRING_EMPTY = 56;
const PPID_BINARY_EMPTY = 57;

const SCTP_PARAMETERS = Object.freeze({ port: 5000, OS: 1024, MIS: 1024, maxMessageSize: 262144 });

// Every werift peer of this process gathers on 127.0.0.1 only, and pairs
// only 127.0.0.1 with 127.0.0.1: werift would otherwise gather on every
// interface, unique-local IPv6 included.
export function loopbackPeerConfig(extra = {}) {
  return {
    iceAdditionalHostAddresses: [LOOPBACK],
    iceInterfaceAddresses: { udp4: LOOPBACK },
    iceUseIpv6: false,
    iceFilterCandidatePair: (pair) =>
      pair.localCandidate.host === LOOPBACK && pair.remoteCandidate.host === LOOPBACK,
    ...extra,
  };
}

// Waits until the peer's gathering is complete (loopback gathering is quick).
export async function gathered(pc, ms = 5000) {
  if (pc.iceGatheringState === 'complete') return;
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('ICE gathering did not complete')), ms);
    const { unSubscribe } = pc.iceGatheringStateChange.subscribe((s) => {
      if (s === 'complete') { clearTimeout(t); unSubscribe(); resolve(); }
    });
  });
}

// The lines of an SDP text, without their terminators.
export function sdpLines(sdp) { return sdp.split(/\r?\n/).filter((l) => l.length > 0); }

// ICE credentials, fingerprints and 127.0.0.1 UDP host candidates of a
// local description, and its m-sections as {kind, mid, mline}.
export function readLocalSdp(sdp) {
  const out = { ufrag: null, pwd: null, fingerprints: [], candidates: [], sections: [] };
  let section = null;
  for (const l of sdpLines(sdp)) {
    if (l.startsWith('m=')) {
      section = { kind: l.slice(2).split(' ')[0], mid: null, mline: l };
      out.sections.push(section);
    } else if (l.startsWith('a=mid:') && section) section.mid = l.slice(6).trim();
    else if (l.startsWith('a=ice-ufrag:') && out.ufrag === null) out.ufrag = l.slice(12).trim();
    else if (l.startsWith('a=ice-pwd:') && out.pwd === null) out.pwd = l.slice(10).trim();
    else if (l.startsWith('a=fingerprint:')) {
      const [algorithm, value] = l.slice(14).trim().split(' ');
      if (algorithm && value && !out.fingerprints.some((f) => f.value === value)) out.fingerprints.push({ algorithm, value });
    } else if (l.startsWith('a=candidate:')) {
      // foundation component transport priority address port "typ" type ...
      const w = l.slice(12).trim().split(/\s+/);
      if (w.length >= 8 && w[2].toLowerCase() === 'udp' && w[4] === LOOPBACK && w[6] === 'typ' &&
          !out.candidates.some((c) => c.port === Number(w[5]))) {
        out.candidates.push({ foundation: w[0], priority: Number(w[3]), ip: w[4], address: w[4], protocol: 'udp',
                              port: Number(w[5]), type: w[7] });
      }
    }
  }
  return out;
}

// The role a client reports for its end makes this end the other one; a
// send transport's "auto" (its actpass offer) makes the SFU the DTLS client,
// as the setup:active the client writes on the SFU's behalf says.
export function sfuDtlsRole(clientRole) {
  return clientRole === 'client' ? 'server' : 'client';
}

// Percentiles of a list of numbers (nearest rank).
function percentile(sorted, p) {
  if (!sorted.length) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// Sends one message on a werift channel with its kind kept: a Buffer as
// binary, a string as text, and an empty one of either as the empty kind.
export function sendKept(channel, msg) {
  const empty = typeof msg === 'string' ? msg.length === 0 : msg.length === 0;
  if (!empty) { channel.send(msg); return; }
  const sctp = channel.sctp;
  const ppid = typeof msg === 'string' ? PPID_STRING_EMPTY : PPID_BINARY_EMPTY;
  channel.addBufferedAmount(1);
  sctp.dataChannelQueue.push([channel, ppid, Buffer.from([0])]);
  void sctp.dataChannelFlush();
}

class SfuTransport {
  constructor(peer, consuming, producing) {
    this.id = crypto.randomUUID();
    this.peer = peer;
    this.consuming = consuming;
    this.producing = producing;
    this.pc = null;
    this.local = null;        // readLocalSdp of our own offer
    this.clientDtls = null;   // what connectWebRtcTransport reported
    this.channels = new Map(); // streamId -> werift channel
    this.closed = false;
  }

  async open() {
    this.pc = new RTCPeerConnection(loopbackPeerConfig({ iceLite: true }));
    // The data section exists from the start; werift then has SCTP to run
    // as soon as DTLS is up. RTP transceivers (produce/consume) would be
    // added here, before the first offer, or later by renegotiation.
    this.pc.createSctpTransport();
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    await gathered(this.pc);
    this.local = readLocalSdp(this.pc.localDescription.sdp);
    if (!this.local.ufrag || !this.local.pwd || !this.local.fingerprints.length || !this.local.candidates.length) {
      throw new Error('the transport\'s own description lacks ICE credentials, a fingerprint or a loopback candidate');
    }
  }

  // The createWebRtcTransport answer.
  parameters() {
    const sha = this.local.fingerprints.filter((f) => f.algorithm === 'sha-256');
    return {
      id: this.id,
      iceParameters: { usernameFragment: this.local.ufrag, password: this.local.pwd, iceLite: true },
      iceCandidates: this.local.candidates,
      dtlsParameters: { role: 'auto', fingerprints: sha.length ? sha : this.local.fingerprints },
      sctpParameters: { ...SCTP_PARAMETERS },
    };
  }

  // The answer our werift peer takes as the client's: one section per
  // section of our offer, the client's fingerprints and role, and dummy ICE
  // credentials (ICE-lite checks only its own).
  remoteAnswer() {
    const setup = sfuDtlsRole(this.clientDtls.role) === 'client' ? 'passive' : 'active';
    const mids = this.local.sections.map((s) => s.mid);
    const lines = ['v=0', `o=- ${Date.now()} 1 IN IP4 ${LOOPBACK}`, 's=-', 't=0 0',
                   `a=group:BUNDLE ${mids.join(' ')}`];
    for (const s of this.local.sections) {
      if (s.kind !== 'application') {
        // Media answers (consume/produce of RTP) go here.
        throw new Error(`no answer for a ${s.kind} section yet`);
      }
      lines.push('m=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', `a=mid:${s.mid}`,
                 'a=ice-ufrag:standinclient', 'a=ice-pwd:standinclientpasswordxxxxxx');
      for (const f of this.clientDtls.fingerprints) lines.push(`a=fingerprint:${f.algorithm} ${f.value}`);
      lines.push(`a=setup:${setup}`, `a=sctp-port:${SCTP_PARAMETERS.port}`,
                 `a=max-message-size:${SCTP_PARAMETERS.maxMessageSize}`);
    }
    return lines.join('\r\n') + '\r\n';
  }

  async connect(dtlsParameters) {
    if (this.clientDtls) throw new Error(`transport ${this.id} is already connected`);
    const d = dtlsParameters && typeof dtlsParameters === 'object' ? dtlsParameters : {};
    const role = ['client', 'server', 'auto'].includes(d.role) ? d.role : null;
    const fingerprints = Array.isArray(d.fingerprints)
      ? d.fingerprints.filter((f) => f && typeof f.algorithm === 'string' && typeof f.value === 'string')
      : [];
    if (!role) throw new Error(`dtlsParameters.role must be "client", "server" or "auto", not ${JSON.stringify(d.role)}`);
    if (!fingerprints.length) throw new Error('dtlsParameters.fingerprints names no fingerprint');
    this.clientDtls = { role, fingerprints };
    await this.pc.setRemoteDescription({ type: 'answer', sdp: this.remoteAnswer() });
  }

  // The smallest stream id from 0 not in use on this transport.
  freeStreamId() {
    let id = 0;
    while (this.channels.has(id)) ++id;
    return id;
  }

  // A negotiated channel: nothing in band, it opens when SCTP does.
  openChannel({ streamId, ordered, maxRetransmits, label }) {
    if (this.channels.has(streamId)) throw new Error(`stream id ${streamId} is in use on transport ${this.id}`);
    const options = { negotiated: true, id: streamId, ordered };
    if (maxRetransmits !== undefined) options.maxRetransmits = maxRetransmits;
    const channel = this.pc.createDataChannel(label, options);
    this.channels.set(streamId, channel);
    return channel;
  }

  closeChannel(streamId) {
    const ch = this.channels.get(streamId);
    if (!ch) return;
    this.channels.delete(streamId);
    try { ch.close(); } catch { /* already gone */ }
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    try { await this.pc.close(); } catch { /* closing anyway */ }
  }
}

// The media SFU of one stand-in process. `hooks`:
//   notify(peer, method, data), request(peer, method, data) -> Promise of the
//   client's answer message, joinedPeers(peer) -> the other joined peers of
//   its room, log(text).
export class MediaSfu {
  constructor(hooks) {
    this.hooks = hooks;
    this.damage = new Map();     // "from\u0000to" -> { every, seen, dropped, from, to }
    this.samples = [];           // forwarding share, microseconds
    this.forwarded = 0;
  }

  static state(peer) {
    if (!peer.sfu) peer.sfu = { transports: new Map(), dataProducers: new Map(), dataConsumers: new Map(), told: new Set() };
    return peer.sfu;
  }

  recvTransport(peer) {
    for (const t of MediaSfu.state(peer).transports.values()) if (t.consuming && !t.closed) return t;
    return null;
  }

  // ---------------------------------------------------------- requests
  async createWebRtcTransport(peer, data) {
    const d = data && typeof data === 'object' ? data : {};
    const t = new SfuTransport(peer, d.consuming === true, d.producing === true);
    await t.open();
    MediaSfu.state(peer).transports.set(t.id, t);
    return {
      data: t.parameters(),
      // A peer already in the room that now has a receive transport hears of
      // every data producer there is.
      after: () => { if (t.consuming && peer.joined) this.announceExisting(peer); },
    };
  }

  async connectWebRtcTransport(peer, data) {
    const d = data && typeof data === 'object' ? data : {};
    const t = MediaSfu.state(peer).transports.get(d.transportId);
    if (!t) throw new RequestError(`no transport "${d.transportId}"`);
    try {
      await t.connect(d.dtlsParameters);
    } catch (e) {
      throw new RequestError(e.message);
    }
    return { data: {} };
  }

  produceData(peer, data) {
    const d = data && typeof data === 'object' ? data : {};
    const t = MediaSfu.state(peer).transports.get(d.transportId);
    if (!t) throw new RequestError(`no transport "${d.transportId}"`);
    const sp = d.sctpStreamParameters && typeof d.sctpStreamParameters === 'object' ? d.sctpStreamParameters : {};
    if (!Number.isInteger(sp.streamId) || sp.streamId < 0 || sp.streamId > 65534) {
      throw new RequestError(`sctpStreamParameters.streamId must be a stream id, not ${JSON.stringify(sp.streamId)}`);
    }
    const ordered = sp.ordered !== false;
    const maxRetransmits = Number.isInteger(sp.maxRetransmits) ? sp.maxRetransmits : undefined;
    const label = typeof d.label === 'string' ? d.label : '';
    let channel;
    try {
      channel = t.openChannel({ streamId: sp.streamId, ordered, maxRetransmits, label });
    } catch (e) {
      throw new RequestError(e.message);
    }
    const dp = { id: crypto.randomUUID(), peer, transport: t, streamId: sp.streamId, ordered, maxRetransmits, label,
                 protocol: typeof d.protocol === 'string' ? d.protocol : '', appData: d.appData ?? {},
                 consumers: new Map(), closed: false };
    MediaSfu.state(peer).dataProducers.set(dp.id, dp);
    channel.onMessage.subscribe((msg) => this.forward(dp, msg));
    return {
      data: { id: dp.id },
      after: () => { for (const o of this.hooks.joinedPeers(peer)) this.announce(o, dp); },
    };
  }

  // ---------------------------------------------------------- consumers
  onJoined(peer) { this.announceExisting(peer); }

  announceExisting(peer) {
    for (const o of this.hooks.joinedPeers(peer)) {
      for (const dp of MediaSfu.state(o).dataProducers.values()) this.announce(peer, dp);
    }
  }

  // Tells `peer` of `dp` once, when it has a receive transport; opens the
  // consumer's channel when the client has answered.
  announce(peer, dp) {
    if (dp.closed || dp.peer === peer) return;
    const st = MediaSfu.state(peer);
    if (st.told.has(dp.id)) return;
    const t = this.recvTransport(peer);
    if (!t) return;
    st.told.add(dp.id);
    const streamId = t.freeStreamId();
    const consumer = { id: crypto.randomUUID(), peer, dp, transport: t, streamId, channel: null };
    // The stream id is taken now, so that a second announcement before the
    // first answer gets the next one.
    t.channels.set(streamId, null);
    const sctpStreamParameters = { streamId, ordered: dp.ordered };
    if (dp.maxRetransmits !== undefined) sctpStreamParameters.maxRetransmits = dp.maxRetransmits;
    const data = { id: consumer.id, dataProducerId: dp.id, sctpStreamParameters, label: dp.label,
                   protocol: dp.protocol, peerId: dp.peer.peerId, appData: dp.appData };
    this.hooks.request(peer, 'newDataConsumer', data).then((reply) => {
      t.channels.delete(streamId);
      if (dp.closed || t.closed) return;
      if (!reply || reply.ok !== true) {
        this.hooks.log(`newDataConsumer refused by ${peer.peerId}: ${reply ? reply.errorReason : 'no answer'}`);
        return;
      }
      consumer.channel = t.openChannel({ streamId, ordered: dp.ordered, maxRetransmits: dp.maxRetransmits,
                                         label: dp.label });
      dp.consumers.set(consumer.id, consumer);
      st.dataConsumers.set(consumer.id, consumer);
    }, (e) => {
      t.channels.delete(streamId);
      this.hooks.log(`newDataConsumer to ${peer.peerId} failed: ${e.message}`);
    });
  }

  // ---------------------------------------------------------- forwarding
  forward(dp, msg) {
    const t0 = process.hrtime.bigint();
    for (const c of dp.consumers.values()) {
      if (!c.channel || c.channel.readyState !== 'open') continue;
      const link = this.damage.get(`${dp.peer.peerId}\u0000${c.peer.peerId}`);
      if (link) {
        link.seen += 1;
        if (link.seen % link.every === 0) { link.dropped += 1; continue; }
      }
      try {
        sendKept(c.channel, msg);
      } catch (e) {
        this.hooks.log(`forwarding to ${c.peer.peerId} failed: ${e.message}`);
      }
    }
    this.forwarded += 1;
    this.samples.push(Number(process.hrtime.bigint() - t0) / 1000);
    if (this.samples.length > 200000) this.samples.splice(0, 100000);
  }

  // ---------------------------------------------------------- leaving
  // Ends the peer's transports, its data producers and their consumers at
  // the other peers, and its own consumers.
  onLeave(peer) {
    const st = peer.sfu;
    if (!st) return;
    for (const dp of st.dataProducers.values()) {
      dp.closed = true;
      for (const c of dp.consumers.values()) {
        c.transport.closeChannel(c.streamId);
        MediaSfu.state(c.peer).dataConsumers.delete(c.id);
      }
      dp.consumers.clear();
    }
    st.dataProducers.clear();
    for (const c of st.dataConsumers.values()) c.dp.consumers.delete(c.id);
    st.dataConsumers.clear();
    for (const t of st.transports.values()) void t.close();
    st.transports.clear();
  }

  closeAll() {
    for (const peer of this.hooks.allPeers()) this.onLeave(peer);
  }

  // ---------------------------------------------------------- controls
  setDamage(c) {
    if (typeof c.from !== 'string' || typeof c.to !== 'string') throw new Error('"from" and "to" must be peer ids');
    if (!Number.isInteger(c.drop_every) || c.drop_every < 0) throw new Error('"drop_every" must be a non-negative integer');
    const key = `${c.from}\u0000${c.to}`;
    if (c.drop_every === 0) { this.damage.delete(key); return; }
    this.damage.set(key, { from: c.from, to: c.to, every: c.drop_every, seen: 0, dropped: 0 });
  }

  stats(c) {
    const sorted = [...this.samples].sort((a, b) => a - b);
    const out = {
      forwarded: this.forwarded,
      forward_p50_us: percentile(sorted, 50),
      forward_p99_us: percentile(sorted, 99),
      dropped: [...this.damage.values()].map((l) => ({ from: l.from, to: l.to, drop_every: l.every, dropped: l.dropped })),
    };
    if (c.reset === true) { this.samples = []; this.forwarded = 0; }
    return out;
  }
}

// A failure the client is told of as an error answer with this text.
export class RequestError extends Error {
  get name() { return 'RequestError'; }
}
