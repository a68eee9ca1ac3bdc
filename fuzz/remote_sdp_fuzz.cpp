// The receive transport's offer over untrusted transport parameters and RTP
// parameters: nothing may throw or crash, and no line of the offer may hold a
// CR, LF or NUL other than its own CR LF terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/signalling/remote_sdp.hpp"
#include "util/json_read.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_lines(const std::string& sdp) {
  std::size_t at = 0;
  while (at < sdp.size()) {
    const auto end = sdp.find("\r\n", at);
    check(end != std::string::npos);
    check(std::string_view(sdp).substr(at, end - at).find_first_of(std::string_view("\r\n\0", 3)) ==
          std::string_view::npos);
    at = end + 2;
  }
}

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_or(const nlohmann::json* v, const char* fallback) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

// The input: {"transport": <createWebRtcTransport answer>, "consumers": [{"kind",
// "id", "rtpParameters"}...], "datachannel": <anything>}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  const nlohmann::json* transport = member(*v, "transport");
  auto sdp = teleop::sdk::RemoteSdp::from_transport(transport != nullptr ? *transport : *v);
  if (const auto* consumers = member(*v, "consumers"); consumers != nullptr && consumers->is_array()) {
    for (const auto& c : *consumers) {
      const auto* rtp = member(c, "rtpParameters");
      (void)sdp.add_receive_section(text_or(member(c, "kind"), "video"), rtp != nullptr ? *rtp : c,
                                    text_or(member(c, "id"), ""));
      check_lines(sdp.build_offer());
    }
  }
  if (member(*v, "datachannel") != nullptr) sdp.add_datachannel_section(0, 65536);
  check_lines(sdp.build_offer());
  return 0;
}
