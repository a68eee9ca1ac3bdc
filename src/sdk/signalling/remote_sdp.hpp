#pragma once
// The SFU-side offer of the receive transport. The SFU never writes SDP, so
// the library writes the offer it would have sent: one append-only list of
// m-sections (one per consumer, at most one for data channels) rendered
// again in full, with a session version one higher, each time one is added.
//
// Every JSON member is read leniently: missing or mistyped values take their
// defaults and rendering never fails. A string that holds CR, LF or NUL
// counts as not a string, so no server value can add a line of its own.
#include <nlohmann/json.hpp>  // full type: the transport parameters are members by value

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

inline constexpr std::string_view kRemoteSdpTarget = "tarnwick::sfu::remote_sdp";

struct RemoteSdpSection {
  std::string mid;
  std::string kind;      // "audio", "video"; "application" for data channels
  std::string track_id;  // empty for data channels
  nlohmann::json rtp_parameters;  // null for data channels
  std::uint64_t sctp_port = 0;         // 0 is 5000
  std::uint64_t max_message_size = 0;  // 0 is 262144
  bool is_data_channel = false;
};

class RemoteSdp {
 public:
  RemoteSdp(nlohmann::json ice_parameters, nlohmann::json ice_candidates, nlohmann::json dtls_parameters);
  // From the "createWebRtcTransport" answer's three members (null when missing).
  static RemoteSdp from_transport(const nlohmann::json& answer);

  // Appends a media section and answers its mid: the string "mid", else the
  // unsigned integer "mid" in decimal, else the section's index. A mid
  // already in the list is refused ("duplicate mid {}") and nothing changes:
  // an offer naming a mid twice is refused by the stack, and since sections
  // are never removed every later offer would be refused too.
  [[nodiscard]] std::expected<std::string, SdkError> add_receive_section(std::string_view kind,
                                                                         const nlohmann::json& rtp_parameters,
                                                                         std::string_view track_id);
  // Takes out the last section again: only for one whose offer the stack
  // refused, so that one bad consumer does not make every later offer fail.
  // A section the stack applied must stay, since its transceiver does.
  // Nothing happens when there is none.
  void drop_last_section();
  // Only the first call adds the section; later ones keep its port and size.
  void add_datachannel_section(std::uint64_t sctp_port, std::uint64_t max_message_size);
  // Bumps the version and renders the whole offer, CR LF after every line.
  [[nodiscard]] std::string build_offer();
  // The ICE and DTLS lines every section repeats.
  void ice_dtls_attributes(std::string& out) const;

  const std::vector<RemoteSdpSection>& sections() const { return sections_; }
  std::uint64_t version() const { return version_; }

 private:
  void media_section(std::string& out, const RemoteSdpSection& s, std::string_view ice_dtls) const;
  std::uint64_t abs_capture_time_id() const;

  std::vector<RemoteSdpSection> sections_;
  nlohmann::json ice_parameters_;
  nlohmann::json ice_candidates_;
  nlohmann::json dtls_parameters_;
  std::uint64_t version_ = 0;
};

}  // namespace teleop::sdk
