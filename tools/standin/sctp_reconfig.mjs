// Mends werift's handling of a stream reset request the peer sends again.
// An SCTP stack retransmits its re-configuration request when the answer is
// late or lost, under the same request sequence number; the receiver is to
// answer it again without performing it again. werift 0.24 performs every
// request it receives: a retransmitted reset of a stream closes whatever
// channel the SFU has opened on that stream id since the first copy, which is
// how a peer that leaves and comes back lost one of its channels to a client
// whose stack was slow to take the first answer in.
//
// Here a request whose sequence number is the one last answered gets that
// same answer and nothing else; every other request goes to werift as before.
import { SctpAssociation } from './sctp_reassembly.mjs';

const OUTGOING_SSN_RESET_REQUEST = 13;
const RECONFIG_RESPONSE = 16;
const ADD_OUTGOING_STREAMS_REQUEST = 17;

const receive = SctpAssociation.prototype.receiveReconfigParam;
SctpAssociation.prototype.receiveReconfigParam = async function receiveReconfigParam(param) {
  const request = param.type === OUTGOING_SSN_RESET_REQUEST || param.type === ADD_OUTGOING_STREAMS_REQUEST;
  const answered = this.standinLastReconfigResponse;
  if (request && answered && answered.responseSequence === param.requestSequence) {
    await this.sendReconfigParam(answered);
    return;
  }
  await receive.call(this, param);
};

const send = SctpAssociation.prototype.sendReconfigParam;
SctpAssociation.prototype.sendReconfigParam = async function sendReconfigParam(param) {
  if (param.type === RECONFIG_RESPONSE) this.standinLastReconfigResponse = param;
  await send.call(this, param);
};

export { SctpAssociation };
