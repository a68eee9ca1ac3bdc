#pragma once
// Reading and writing session descriptions: webrtcbin's SDP messages as
// text, the mid of an m-line and back, and the codecs, feedback and header
// extensions this end negotiates.
#include <gst/sdp/sdp.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "media/webrtc/internal.hpp"

namespace teleop::media::webrtc {

inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::string sdp_text(const GstSDPMessage* msg);

// A parsed description (owned), or the parser's complaint.
struct SdpMessage {
  GstSDPMessage* msg = nullptr;
  SdpMessage() = default;
  explicit SdpMessage(GstSDPMessage* m) : msg(m) {}
  SdpMessage(SdpMessage&& o) noexcept : msg(std::exchange(o.msg, nullptr)) {}
  SdpMessage& operator=(SdpMessage&&) = delete;
  ~SdpMessage() {
    if (msg != nullptr) gst_sdp_message_free(msg);
  }
};

std::expected<SdpMessage, std::string> parse_sdp(const std::string& text);

// The mid of an m-line, from the local description or else the remote one.
std::optional<std::string> mid_of_mline(GstElement* webrtc, guint mline);
// The m-line of a mid, from the remote description or else the local one.
std::optional<guint> mline_of_mid(GstElement* webrtc, const std::string& mid);
// The ufrag a candidate line names, if any.
std::optional<std::string> ufrag_of(const std::string& candidate);
// The mid a transceiver has been given, if any yet.
std::optional<std::string> mid_of(GstWebRTCRTPTransceiver* t);

// Makes the receiving tracks a description announces, keyed by mid: ids
// from a=msid, the kind from the m-line, the SSRC from a=ssrc.
void note_remote_tracks(const std::shared_ptr<PcShared>& pc);

}  // namespace teleop::media::webrtc
