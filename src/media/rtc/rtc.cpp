/*
 * Supplies the non-virtual parts of the WebRTC interfaces: text for the media kind and the state
 * enumerations, the error display and the default codec configuration. It also gives default
 * bodies for the two virtuals an adapter may leave out.
 */
#include "media/rtc/rtc.hpp"

#include <array>

namespace teleop::media {

MediaKind MediaKind::from_name(std::string_view name) {
  constexpr std::string_view audio = "audio";
  // Only a five-character name can match, compared with ASCII case folding. "AUDIO" and "Audio"
  // are Audio; "audio " and "" are Video.
  if (name.size() != audio.size()) return Video;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != audio[i]) return Video;
  }
  return Audio;
}

std::string_view MediaKind::text() const { return value_ == Audio ? "audio" : "video"; }
std::string_view MediaKind::debug_name() const { return value_ == Audio ? "Audio" : "Video"; }

namespace {
// The enumerator's underlying value indexes the table, and anything past the end gives the last
// name. A stray PeerConnectionState of 9 reads "unspecified" and a stray DataChannelState reads
// "Closed".
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E e) {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : names[N - 1];
}
}  // namespace

std::string_view to_text(PeerConnectionState s) {
  static constexpr std::array<std::string_view, 7> names{"new",    "connecting", "connected",  "disconnected",
                                                         "failed", "closed",     "unspecified"};
  return pick(names, s);
}

std::string_view to_text(IceConnectionState s) {
  static constexpr std::array<std::string_view, 8> names{"new",          "checking", "connected", "completed",
                                                         "failed",       "disconnected", "closed", "unspecified"};
  return pick(names, s);
}

std::string_view to_text(RtcTransceiverDirection d) {
  static constexpr std::array<std::string_view, 5> names{"Sendrecv", "Sendonly", "Recvonly", "Inactive",
                                                         "Unspecified"};
  return pick(names, d);
}

std::string_view to_text(DataChannelState s) {
  static constexpr std::array<std::string_view, 4> names{"Connecting", "Open", "Closing", "Closed"};
  return pick(names, s);
}

std::string RtcAdapterError::display() const {
  // Indexed by Kind in declaration order, so a new Kind needs its prefix added here at the same
  // position; Other's empty prefix leaves the text alone.
  static constexpr std::array<std::string_view, 7> prefixes{
      "RTC error: ",   "SDP error: ",    "ICE error: ", "Data channel error: ", "Type mismatch: ",
      "Not supported: ", ""};
  std::string out(pick(prefixes, kind));
  out += text;
  return out;
}

MediaCodecConfig default_media_config() {
  // The third brace list fills the eight switches in their fixed order; only the sixth is false.
  return MediaCodecConfig{{"VP8", "H264"}, {"opus"}, {true, true, true, true, true, false, true, true}};
}

// A channel with no stack behind it has nothing to reset.
RtcTask<void> RtcDataChannel::close() { co_return RtcResult<void>{}; }

RtcTask<std::shared_ptr<RtcRtpSender>> RtcPeerConnection::add_transceiver_send(
    std::shared_ptr<RtcLocalTrack> track, std::vector<std::string> stream_ids,
    std::vector<RtcSendEncoding> send_encodings) {
  // Released before completing: a caller may be waiting for the track to go.
  track.reset();
  stream_ids.clear();
  send_encodings.clear();
  // Every call fails the same way and changes nothing on the connection.
  co_return std::unexpected(
      RtcAdapterError{RtcAdapterError::NotSupported, "add_transceiver_send not implemented by this adapter"});
}

}  // namespace teleop::media
