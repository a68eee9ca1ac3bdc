#pragma once
// Makes the RTCP traffic of every peer connection visible in the log: one
// warning-level line per received compound packet, summarising each packet
// in it. It changes nothing: what was read passes on unchanged.
//
// webrtcbin has no interceptor chain, so there is nothing to bind writers,
// local or remote streams to: the adapter hands the interceptor every RTCP
// compound that reaches its RTP session, before the session reads it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace teleop::media {

inline constexpr std::string_view kRtcpDiagnosticTarget = "tarnwick_webrtc::rtcp_diagnostic";

class RtcpDiagnosticInterceptor {
 public:
  explicit RtcpDiagnosticInterceptor(std::string id = {}) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

  // The line logged for one compound packet; none for an empty or
  // unreadable one.
  std::optional<std::string> line(std::span<const std::uint8_t> compound) const;

  // What the reader below answered, passed up unchanged after logging the
  // line of a successful read. A failure logs nothing.
  template <class E>
  const std::expected<std::span<const std::uint8_t>, E>& read(
      const std::expected<std::span<const std::uint8_t>, E>& next) const {
    if (next) observe(*next);
    return next;
  }
  void observe(std::span<const std::uint8_t> compound) const;

 private:
  std::string id_;
};

}  // namespace teleop::media
