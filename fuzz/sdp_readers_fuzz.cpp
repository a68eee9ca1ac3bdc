// The readers of the room client's own SDP over arbitrary text: nothing may
// throw or crash, each result keeps its shape, and no ICE password survives
// the mask for logging.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/room_client/sdp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A router capability table whose three header extensions differ in shape: one for video with a
// preferredId, one for audio without one, and one with no kind at all.
const nlohmann::json kRouter = {
    {"headerExtensions",
     nlohmann::json::array({{{"kind", "video"}, {"uri", "urn:ietf:params:rtp-hdrext:sdes:mid"}, {"preferredId", 1}},
                            {{"kind", "audio"}, {"uri", "urn:ietf:params:rtp-hdrext:ssrc-audio-level"}},
                            {{"uri", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}}})}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sdp = teleop::sdk::sdp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* kind : {"audio", "video", "application"}) {
    const auto mid = sdp::find_mid_for_kind(text, kind);
    // Each kind is read twice: once aimed at the mid found for that kind, which may itself be
    // absent, and once with no target mid.
    for (const auto& target : {mid, std::optional<std::string>()}) {
      auto params = sdp::extract_rtp_params_from_offer(text, kind, target);
      if (!params) {
        // A failed read is allowed, but only with the RtcError kind.
        check(params.error().kind() == teleop::sdk::SdkError::Kind::RtcError);
        continue;
      }
      // A successful read is an object of exactly five members, with a non-empty text mid and at
      // most one codec.
      check(params->size() == 5 && params->at("mid").is_string() && !params->at("mid").get_ref<const std::string&>().empty());
      check(params->at("codecs").is_array() && params->at("codecs").size() <= 1);
      check(params->at("encodings").is_array() && params->at("headerExtensions").is_array());
      for (const auto& caps : {std::optional<nlohmann::json>(kRouter), std::optional<nlohmann::json>()}) {
        // The trimming runs on a copy, so the bound below compares against the untrimmed list,
        // both with the router table and with no capabilities at all.
        auto trimmed = *params;
        sdp::produce_header_extensions(trimmed, kind, caps);
        check(trimmed.at("headerExtensions").size() <= params->at("headerExtensions").size());
      }
    }
    const auto extmaps = sdp::extmaps_for_kind(text, kind);
    check(extmaps.is_array());
  }
  const auto dtls = sdp::extract_dtls_parameters(text);
  // get_ref throws unless role is a string, so even text with no DTLS lines must yield a text
  // role.
  const auto& role = dtls.at("role").get_ref<const std::string&>();
  check(role == "client" || role == "server" || role == "auto");
  check(dtls.at("fingerprints").is_array());

  const auto masked = sdp::mask_ice_passwords(text);
  static constexpr std::string_view kPwd = "a=ice-pwd:";
  // substr stops at the end of the text, so a prefix that ends the masked text fails this check
  // unless the three asterisks follow it.
  for (auto at = masked.find(kPwd); at != std::string::npos; at = masked.find(kPwd, at + 1)) {
    const auto value = std::string_view(masked).substr(at + kPwd.size(), 3);
    check(value == "***");
  }
  return 0;
}
