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
// Video: produce adds a receive-only transceiver whose remote description
// names the producer's SSRC (werift routes RTP by SSRC); every other joined
// peer with a receive transport gets newConsumer and a send-only transceiver,
// paused until resumeConsumer. The primary stream only is forwarded: no RTX,
// no NACK answered.
import crypto from 'node:crypto';
import { RTCPeerConnection, RTCRtpCodecParameters, RTCRtpHeaderExtensionParameters, RtpPacket } from 'werift';
import './sctp_reassembly.mjs'; // werift's SCTP receiver loses reliable messages beside an unreliable stream
import './sctp_reconfig.mjs'; // werift performs a retransmitted stream reset again, closing the channel since opened on the id
import { stamps } from './stamps.mjs';

export const LOOPBACK = '127.0.0.1';

// SCTP payload protocol ids (RFC 8831) for the empty messages werift cannot
// send itself: it would put a DATA chunk without user data on the wire.
const PPID_STRING_EMPTY = 56;
const PPID_BINARY_EMPTY = 57;

const SCTP_PARAMETERS = Object.freeze({ port: 5000, OS: 1024, MIS: 1024, maxMessageSize: 262144 });

export const URI_MID = 'urn:ietf:params:rtp-hdrext:sdes:mid';
export const URI_ABS_CAPTURE_TIME = 'http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time';
export const URI_TRANSPORT_CC = 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01';
const VP8_PAYLOAD_TYPE = 101;
const VIDEO_FEEDBACK = [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' },
                        { type: 'goog-remb' }, { type: 'transport-cc' }];
const RTCP_PSFB = 206;
const PSFB_PLI = 1;
const PSFB_FIR = 4;

// The codec and extension ids every SFU peer offers: those a consumer is told of.
function videoConfig() {
  return {
    codecs: { audio: [], video: [new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000,
                                                              payloadType: VP8_PAYLOAD_TYPE,
                                                              rtcpFeedback: VIDEO_FEEDBACK })] },
    headerExtensions: { audio: [], video: [new RTCRtpHeaderExtensionParameters({ id: 1, uri: URI_MID }),
                                           new RTCRtpHeaderExtensionParameters({ id: 5, uri: URI_TRANSPORT_CC })] },
  };
}

// Whether an RTCP packet is a PLI or FIR for the stream `ssrc`. A FIR names
// its streams in request entries (werift reads them on to the end of the
// compound packet, so only an entry that names `ssrc` counts).
function asksKeyFrameOf(r, ssrc) {
  if (r.type !== RTCP_PSFB || !r.feedback) return false;
  const f = r.feedback;
  if (f.count === PSFB_PLI) return f.mediaSsrc === ssrc;
  if (f.count === PSFB_FIR) return f.mediaSsrc === ssrc || (f.fir ?? []).some((e) => e.ssrc === ssrc);
  return false;
}

function feedbackLines(pt, fb) {
  return fb.map((f) => `a=rtcp-fb:${pt} ${f.type}${f.parameter ? ` ${f.parameter}` : ''}`);
}

// Every werift peer of this process gathers on 127.0.0.1 only, and pairs
// only 127.0.0.1 with 127.0.0.1: werift would otherwise gather on every
// interface, unique-local IPv6 included, and ask a public STUN server of its
// default configuration for a reflexive address.
export function loopbackPeerConfig(extra = {}) {
  return {
    iceServers: [],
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

// The kind a link's counts file a message under: a data message's first
// byte (of its UTF-8 bytes when it is text), "empty" for an empty one, and
// "rtp" for every RTP packet.
const KIND_RTP = 'rtp';
const KIND_EMPTY = 'empty';
export function dataKind(msg) {
  if (typeof msg !== 'string') return msg.length ? msg[0] : KIND_EMPTY;
  if (!msg.length) return KIND_EMPTY;
  const first = msg.codePointAt(0);
  return first < 0x80 ? first : Buffer.from(String.fromCodePoint(first), 'utf8')[0];
}

const PPID_STRING = 51;
const PPID_BINARY = 53;

// Hands the queued messages of one werift SCTP transport to its association
// one at a time. werift's own send starts a flush per message, each waiting
// on every flush of the others: under a burst of thousands that is quadratic
// and stalls the process. One pump per transport keeps the order and the cost
// linear.
async function pump(t) {
  t.standinPumping = true;
  try {
    while (t.standinQueue.length) {
      const [channel, ppid, data, stamp] = t.standinQueue.shift();
      if (channel.readyState !== 'open') continue;
      const out = stamp ? stamps.now() : 0;
      await t.sctp.send(channel.id, ppid, data, { expiry: undefined, maxRetransmits: channel.maxRetransmits ?? undefined,
                                                 ordered: channel.ordered });
      if (stamp) stamps.data(stamp, data, out, stamps.now());
    }
  } catch (e) {
    t.standinQueue.length = 0;
    throw e;
  } finally {
    t.standinPumping = false;
  }
}

// Sends one message on an open werift channel with its kind kept: a Buffer
// as binary, a string as text, and an empty one of either as the empty kind
// (werift itself would put a DATA chunk without user data on the wire).
// `stamp`, when stamps are asked for, is what their line says of the message.
export function sendKept(channel, msg, stamp = undefined) {
  const text = typeof msg === 'string';
  const data = text ? Buffer.from(msg, 'utf8') : msg;
  const ppid = data.length === 0 ? (text ? PPID_STRING_EMPTY : PPID_BINARY_EMPTY) : (text ? PPID_STRING : PPID_BINARY);
  const t = channel.sctp;
  if (!t.standinQueue) t.standinQueue = [];
  if (stamp) stamp.q = t.standinQueue.length;
  t.standinQueue.push([channel, ppid, data.length === 0 ? Buffer.from([0]) : data, stamp]);
  if (!t.standinPumping) pump(t).catch(() => { /* the association is gone */ });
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
    this.draining = new Map(); // streamId -> resets still to come after its channel was closed
    this.resetWatch = null;
    this.media = new Map();    // transceiver -> { producer } or { consumer }
    this.closed = false;
  }

  async open() {
    // One bundled transport whatever the client has answered yet: a consumer
    // added before the client connects would otherwise get one of its own.
    this.pc = new RTCPeerConnection(loopbackPeerConfig({ iceLite: true, bundlePolicy: 'max-bundle', ...videoConfig() }));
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
    const common = (mid) => {
      lines.push('c=IN IP4 0.0.0.0', `a=mid:${mid}`, 'a=ice-ufrag:standinclient',
                 'a=ice-pwd:standinclientpasswordxxxxxx');
      for (const f of this.clientDtls.fingerprints) lines.push(`a=fingerprint:${f.algorithm} ${f.value}`);
      lines.push(`a=setup:${setup}`);
    };
    for (const s of this.local.sections) {
      if (s.kind === 'application') {
        lines.push('m=application 9 UDP/DTLS/SCTP webrtc-datachannel');
        common(s.mid);
        lines.push(`a=sctp-port:${SCTP_PARAMETERS.port}`, `a=max-message-size:${SCTP_PARAMETERS.maxMessageSize}`);
        continue;
      }
      const entry = [...this.media.entries()].find(([tr]) => tr.mid === s.mid);
      if (!entry || entry[1].closed) {
        lines.push(`m=${s.kind} 0 UDP/TLS/RTP/SAVPF ${VP8_PAYLOAD_TYPE}`);
        common(s.mid);
        lines.push('a=inactive', `a=rtpmap:${VP8_PAYLOAD_TYPE} VP8/90000`);
        continue;
      }
      const m = entry[1];
      // The client's side of the section: it sends what it produces, and
      // receives what it consumes.
      const pt = m.producer ? m.producer.payloadType : VP8_PAYLOAD_TYPE;
      lines.push(`m=video 9 UDP/TLS/RTP/SAVPF ${pt}`);
      common(s.mid);
      lines.push('a=rtcp-mux', m.producer ? 'a=sendonly' : 'a=recvonly', `a=rtpmap:${pt} VP8/90000`,
                 ...feedbackLines(pt, VIDEO_FEEDBACK));
      const exts = m.producer ? m.producer.headerExtensions : [{ id: 1, uri: URI_MID }, { id: 5, uri: URI_TRANSPORT_CC }];
      for (const h of exts) lines.push(`a=extmap:${h.id} ${h.uri}`);
      if (m.producer) lines.push(`a=ssrc:${m.producer.ssrc} cname:${m.producer.cname}`);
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

  // Offers again after a transceiver came or went; the answer is written
  // once the client has reported its DTLS parameters.
  async renegotiate() {
    const chain = (this.negotiating ?? Promise.resolve()).then(async () => {
      if (this.closed) return;
      await this.pc.setLocalDescription(await this.pc.createOffer());
      this.local = { ...readLocalSdp(this.pc.localDescription.sdp), candidates: this.local.candidates };
      if (this.clientDtls) await this.pc.setRemoteDescription({ type: 'answer', sdp: this.remoteAnswer() });
    });
    this.negotiating = chain.catch(() => {});
    return chain;
  }

  // The smallest stream id from 0 not in use on this transport, nor still
  // being reset: werift resets the streams of one request at a time, and a
  // reset that completes after its id was handed out again closes the
  // channel opened on it since. A closed channel's id stays taken until
  // both directions are reset (the answer to our request and the peer's own
  // request), since either one, arriving late, closes whatever channel is
  // on the id by then.
  freeStreamId() {
    const sctp = this.pc?.sctpTransport?.sctp;
    const resetting = new Set([...(sctp?.reconfigQueue ?? []), ...(sctp?.reconfigRequest?.streams ?? [])]);
    let id = 0;
    while (this.channels.has(id) || resetting.has(id) || this.draining.has(id)) ++id;
    return id;
  }

  // Counts each id's resets down once werift reports them.
  watchResets() {
    const sctp = this.pc?.sctpTransport?.sctp;
    if (this.resetWatch || !sctp) return;
    this.resetWatch = sctp.onReconfigStreams.subscribe((ids) => {
      for (const id of ids) {
        const left = (this.draining.get(id) ?? 0) - 1;
        if (left > 0) this.draining.set(id, left);
        else this.draining.delete(id);
      }
    });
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
    this.watchResets();
    if (this.resetWatch && ch.readyState === 'open') this.draining.set(streamId, 2);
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
    this.damage = new Map();     // "from\u0000to" -> { every, kind, seen, dropped, from, to }
    this.holds = new Map();      // "from\u0000to" -> a held link's video, see setHold
    this.links = new Map();      // "from\u0000to" -> { from, to, kinds: Map(kind -> { seen, forwarded, dropped }) }
    this.samples = [];           // forwarding share, microseconds
    this.forwarded = 0;
  }

  static state(peer) {
    if (!peer.sfu) {
      peer.sfu = { transports: new Map(), dataProducers: new Map(), dataConsumers: new Map(), told: new Set(),
                   producers: new Map(), consumers: new Map() };
    }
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
      for (const p of MediaSfu.state(o).producers.values()) void this.announceProducer(peer, p);
    }
  }

  // ---------------------------------------------------------- video
  async produce(peer, data) {
    const d = data && typeof data === 'object' ? data : {};
    const t = MediaSfu.state(peer).transports.get(d.transportId);
    if (!t) throw new RequestError(`no transport "${d.transportId}"`);
    if (d.kind !== 'video') throw new RequestError(`kind must be "video", not ${JSON.stringify(d.kind)}`);
    const rp = d.rtpParameters && typeof d.rtpParameters === 'object' ? d.rtpParameters : {};
    const codec = Array.isArray(rp.codecs) ? rp.codecs.find((c) => c && typeof c.mimeType === 'string' &&
                                                                     c.mimeType.toLowerCase() === 'video/vp8') : null;
    if (!codec || !Number.isInteger(codec.payloadType)) throw new RequestError('rtpParameters.codecs names no VP8 codec');
    const ssrc = Array.isArray(rp.encodings) && rp.encodings[0] ? rp.encodings[0].ssrc : undefined;
    if (!Number.isInteger(ssrc) || ssrc < 0 || ssrc > 0xffffffff) {
      throw new RequestError(`rtpParameters.encodings[0].ssrc must be an SSRC, not ${JSON.stringify(ssrc)}`);
    }
    const headerExtensions = (Array.isArray(rp.headerExtensions) ? rp.headerExtensions : [])
      .filter((h) => h && typeof h.uri === 'string' && Number.isInteger(h.id) && h.id >= 1 && h.id <= 14);
    const absId = headerExtensions.find((h) => h.uri === URI_ABS_CAPTURE_TIME)?.id ?? null;
    const p = { id: crypto.randomUUID(), peer, transport: t, ssrc, payloadType: codec.payloadType, headerExtensions,
                absId, cname: (rp.rtcp && typeof rp.rtcp.cname === 'string' && rp.rtcp.cname) || 'producer',
                appData: d.appData ?? {}, consumers: new Map(), closed: false };
    p.transceiver = t.pc.addTransceiver('video', { direction: 'recvonly' });
    t.media.set(p.transceiver, { producer: p });
    p.transceiver.onTrack.subscribe((track) => {
      track.onReceiveRtp.subscribe((rtp) => this.forwardRtp(p, rtp));
    });
    try {
      await t.renegotiate();
    } catch (e) {
      t.media.delete(p.transceiver);
      throw new RequestError(`produce: ${e.message}`);
    }
    MediaSfu.state(peer).producers.set(p.id, p);
    return {
      data: { id: p.id },
      after: () => { for (const o of this.hooks.joinedPeers(peer)) void this.announceProducer(o, p); },
    };
  }

  requestKeyFrame(p) {
    if (p.closed) return;
    p.transceiver.receiver.sendRtcpPLI(p.ssrc).catch(() => { /* the transport is gone */ });
  }

  // Tells `peer` of `p` once, when it has a receive transport.
  async announceProducer(peer, p) {
    if (p.closed || p.peer === peer) return;
    const st = MediaSfu.state(peer);
    if (st.told.has(p.id)) return;
    const t = this.recvTransport(peer);
    if (!t) return;
    st.told.add(p.id);
    const c = { id: crypto.randomUUID(), peer, producer: p, transport: t, paused: true, closed: false,
                forwarded: 0, forwardUs: 0 };
    c.transceiver = t.pc.addTransceiver('video', { direction: 'sendonly' });
    t.media.set(c.transceiver, { consumer: c });
    // Watched on the transport, not the sender: werift routes feedback by its
    // media source field, which a FIR leaves 0 (it names the stream in its
    // request entries), so a FIR never reaches the sender.
    const sender = c.transceiver.sender;
    c.rtcp = sender.dtlsTransport.onRtcp.subscribe((r) => {
      if (!c.closed && asksKeyFrameOf(r, sender.ssrc)) this.requestKeyFrame(p);
    });
    try {
      await t.renegotiate();
    } catch (e) {
      c.rtcp.unSubscribe();
      this.hooks.log(`consumer for ${peer.peerId} failed: ${e.message}`);
      return;
    }
    // The producer may have closed, or the peer left, while the offer was
    // out: such a consumer would be announced and never closed.
    if (p.closed || peer.joined === false) {
      c.closed = true;
      c.rtcp.unSubscribe();
      return;
    }
    c.absId = (this.hooks.router?.headerExtensions ?? []).some((h) => h.kind === 'video' && h.uri === URI_ABS_CAPTURE_TIME)
      ? 7 : null;
    const headerExtensions = [{ uri: URI_MID, id: 1, encrypt: false, parameters: {} }];
    if (c.absId !== null) headerExtensions.push({ uri: URI_ABS_CAPTURE_TIME, id: c.absId, encrypt: false, parameters: {} });
    headerExtensions.push({ uri: URI_TRANSPORT_CC, id: 5, encrypt: false, parameters: {} });
    const rtpParameters = {
      mid: String(c.transceiver.mid),
      codecs: [{ mimeType: 'video/VP8', payloadType: VP8_PAYLOAD_TYPE, clockRate: 90000, parameters: {},
                 rtcpFeedback: VIDEO_FEEDBACK }],
      headerExtensions,
      encodings: [{ ssrc: c.transceiver.sender.ssrc }],
      rtcp: { cname: c.transceiver.sender.cname ?? 'standin', reducedSize: true },
    };
    p.consumers.set(c.id, c);
    st.consumers.set(c.id, c);
    const data = { id: c.id, producerId: p.id, kind: 'video', rtpParameters, peerId: p.peer.peerId, appData: p.appData };
    this.hooks.request(peer, 'newConsumer', data).then((reply) => {
      if (!reply || reply.ok !== true) {
        this.hooks.log(`newConsumer refused by ${peer.peerId}: ${reply ? reply.errorReason : 'no answer'}`);
        this.dropConsumer(c);
      }
    }, (e) => {
      this.hooks.log(`newConsumer to ${peer.peerId} failed: ${e.message}`);
      this.dropConsumer(c);
    });
  }

  dropConsumer(c) {
    if (c.closed) return;
    c.closed = true;
    c.rtcp?.unSubscribe();
    c.producer.consumers.delete(c.id);
    MediaSfu.state(c.peer).consumers.delete(c.id);
  }

  consumerOf(peer, data) {
    const id = data && typeof data === 'object' ? data.consumerId : undefined;
    const c = MediaSfu.state(peer).consumers.get(id);
    if (!c) throw new RequestError(`no consumer "${id}"`);
    return c;
  }

  resumeConsumer(peer, data) {
    const c = this.consumerOf(peer, data);
    c.paused = false;
    this.requestKeyFrame(c.producer);
    return { data: {} };
  }

  requestConsumerKeyFrame(peer, data) {
    this.requestKeyFrame(this.consumerOf(peer, data).producer);
    return { data: {} };
  }

  closeProducer(peer, data) {
    const id = data && typeof data === 'object' ? data.producerId : undefined;
    const p = MediaSfu.state(peer).producers.get(id);
    if (!p) throw new RequestError(`no producer "${id}"`);
    return { data: {}, after: () => this.endProducer(p) };
  }

  endProducer(p) {
    if (p.closed) return;
    p.closed = true;
    MediaSfu.state(p.peer).producers.delete(p.id);
    for (const c of [...p.consumers.values()]) {
      this.dropConsumer(c);
      if (c.peer.joined !== false) this.hooks.notify(c.peer, 'consumerClosed', { consumerId: c.id });
    }
  }

  // One packet of a producer to each of its resumed consumers: werift's
  // sender writes the consumer's SSRC, payload type, mid and transport-wide
  // sequence number; the capture time is carried over under the consumer's
  // id, its bytes untouched; every other extension of the producer is left
  // behind.
  forwardRtp(p, rtp) {
    if (p.closed) return;
    const inMs = stamps ? stamps.now() : 0;
    const abs = p.absId === null ? null : rtp.header.extensions.find((e) => e.id === p.absId);
    const wire = rtp.serialize();
    for (const c of p.consumers.values()) {
      if (c.paused || c.closed) continue;
      const count = this.linkCount(p.peer.peerId, c.peer.peerId, KIND_RTP);
      count.seen += 1;
      if (this.damaged(p.peer.peerId, c.peer.peerId, KIND_RTP)) { count.dropped += 1; continue; }
      const t0 = process.hrtime.bigint();
      const out = RtpPacket.deSerialize(wire);
      out.header.extensions = abs && c.absId !== null ? [{ id: c.absId, payload: Buffer.from(abs.payload) }] : [];
      // A held packet counts as forwarded: it leaves once its hold lets it.
      if (!this.held(p.peer.peerId, c, out)) this.sendRtp({ consumer: c, packet: out });
      if (stamps) stamps.rtp(p.peer.peerId, c.peer.peerId, rtp.header, abs, inMs, stamps.now());
      count.forwarded += 1;
      c.forwarded += 1;
      c.forwardUs += Number(process.hrtime.bigint() - t0) / 1000;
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
      consumer.channel.on('close', () => {
        if (dp.consumers.get(consumer.id) === consumer) {
          this.hooks.log(`data consumer of ${peer.peerId} on stream ${streamId} closed while in use`);
        }
      });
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
    const inMs = stamps ? stamps.now() : 0;
    const kind = dataKind(msg);
    for (const c of dp.consumers.values()) {
      if (!c.channel || c.channel.readyState !== 'open') continue;
      const count = this.linkCount(dp.peer.peerId, c.peer.peerId, kind);
      count.seen += 1;
      if (this.damaged(dp.peer.peerId, c.peer.peerId, kind)) { count.dropped += 1; continue; }
      try {
        sendKept(c.channel, msg, stamps ? { from: dp.peer.peerId, to: c.peer.peerId, kind, in: inMs } : undefined);
        count.forwarded += 1;
      } catch (e) {
        // Not handed over is lost to the receiver all the same: counted as
        // dropped, so that seen stays forwarded plus dropped.
        count.dropped += 1;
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
    for (const p of [...st.producers.values()]) this.endProducer(p);
    for (const c of [...st.consumers.values()]) this.dropConsumer(c);
    for (const t of st.transports.values()) void t.close();
    st.transports.clear();
  }

  closeAll() {
    for (const key of [...this.holds.keys()]) this.endHold(key);
    for (const peer of this.hooks.allPeers()) this.onLeave(peer);
  }

  // ---------------------------------------------------------- controls
  // One damage per link: a new one replaces the last and counts afresh.
  // Without a kind it counts every data message and RTP packet the link
  // carries, together; with one, only data messages of that kind.
  setDamage(c) {
    if (typeof c.from !== 'string' || typeof c.to !== 'string') throw new Error('"from" and "to" must be peer ids');
    if (!Number.isInteger(c.drop_every) || c.drop_every < 0) throw new Error('"drop_every" must be a non-negative integer');
    const kind = c.kind ?? null;
    if (kind !== null && !(Number.isInteger(kind) && kind >= 0 && kind <= 255)) {
      throw new Error('"kind" must be the first byte of a data message, 0 to 255');
    }
    const key = `${c.from}\u0000${c.to}`;
    if (c.drop_every === 0) { this.damage.delete(key); return; }
    this.damage.set(key, { from: c.from, to: c.to, every: c.drop_every, kind, seen: 0, dropped: 0 });
  }

  // Holds the video a link carries for `hold_ms`, then lets its backlog go
  // at `speed` times real time: a packet that came `a` ms into the hold
  // leaves at hold_ms + a / speed, until the backlog is gone (at hold_ms *
  // speed / (speed - 1)) and the link forwards straight again. A room that
  // stalls and then catches up slowly. A new hold on a link lets the last
  // one's backlog go at once.
  setHold(c) {
    if (typeof c.from !== 'string' || typeof c.to !== 'string') throw new Error('"from" and "to" must be peer ids');
    if (!(Number.isFinite(c.hold_ms) && c.hold_ms >= 0)) throw new Error('"hold_ms" must be a non-negative number');
    if (!(Number.isFinite(c.speed) && c.speed > 1)) throw new Error('"speed" must be a number above 1');
    const key = `${c.from}\u0000${c.to}`;
    this.endHold(key);
    const start = performance.now();
    const hold = { from: c.from, to: c.to, start, holdMs: c.hold_ms, speed: c.speed,
                   until: start + c.hold_ms * c.speed / (c.speed - 1), queue: [], held: 0, timer: null };
    hold.timer = setInterval(() => this.releaseHeld(key), 2);
    this.holds.set(key, hold);
  }

  // Queues a packet for `consumer` while its link is held.
  held(from, consumer, packet) {
    const hold = this.holds.get(`${from}\u0000${consumer.peer.peerId}`);
    if (!hold) return false;
    hold.queue.push({ consumer, packet, due: hold.start + hold.holdMs + (performance.now() - hold.start) / hold.speed });
    hold.held += 1;
    return true;
  }

  releaseHeld(key) {
    const hold = this.holds.get(key);
    if (!hold) return;
    const now = performance.now();
    while (hold.queue.length && hold.queue[0].due <= now) this.sendRtp(hold.queue.shift());
    if (now >= hold.until && !hold.queue.length) this.endHold(key);
  }

  sendRtp({ consumer, packet }) {
    if (consumer.closed) return;
    consumer.transceiver.sender.sendRtp(packet)
      .catch((e) => this.hooks.log(`forwarding to ${consumer.peer.peerId} failed: ${e.message}`));
  }

  endHold(key) {
    const hold = this.holds.get(key);
    if (!hold) return;
    clearInterval(hold.timer);
    for (const item of hold.queue) this.sendRtp(item);
    this.holds.delete(key);
  }

  // Whether the link's damage drops this message; counts it when it applies.
  damaged(from, to, kind) {
    const link = this.damage.get(`${from}\u0000${to}`);
    if (!link || (link.kind !== null && link.kind !== kind)) return false;
    link.seen += 1;
    if (link.seen % link.every !== 0) return false;
    link.dropped += 1;
    return true;
  }

  // The counts of one link and kind, from when the link carries messages
  // (a data consumer's channel open, a video consumer resumed).
  linkCount(from, to, kind) {
    const key = `${from}\u0000${to}`;
    let link = this.links.get(key);
    if (!link) { link = { from, to, kinds: new Map() }; this.links.set(key, link); }
    let count = link.kinds.get(kind);
    if (!count) { count = { seen: 0, forwarded: 0, dropped: 0 }; link.kinds.set(kind, count); }
    return count;
  }

  stats(c) {
    const sorted = [...this.samples].sort((a, b) => a - b);
    const out = {
      forwarded: this.forwarded,
      forward_p50_us: percentile(sorted, 50),
      forward_p99_us: percentile(sorted, 99),
      // A kind is named only on a damage limited to one, so that the entry
      // of one without stays as it always was.
      dropped: [...this.damage.values()].map((l) => ({ from: l.from, to: l.to, drop_every: l.every,
                                                       ...(l.kind === null ? {} : { kind: l.kind }), dropped: l.dropped })),
      links: [...this.links.values()].flatMap((l) => [...l.kinds.entries()].map(([kind, n]) => ({
        from: l.from, to: l.to, kind, seen: n.seen, forwarded: n.forwarded, dropped: n.dropped }))),
      held: [...this.holds.values()].map((h) => ({ from: h.from, to: h.to, held: h.held, waiting: h.queue.length })),
      consumers: this.hooks.allPeers().flatMap((peer) => [...(peer.sfu?.consumers.values() ?? [])].map((c) => ({
        id: c.id, peer: c.peer.peerId, producer_peer: c.producer.peer.peerId, packets_forwarded: c.forwarded,
        forward_us: c.forwardUs }))),
    };
    if (c.reset === true) { this.samples = []; this.forwarded = 0; this.links.clear(); }
    return out;
  }
}

// A failure the client is told of as an error answer with this text.
export class RequestError extends Error {
  get name() { return 'RequestError'; }
}
