// Untrusted router capabilities read and matched against the default local
// table: nothing may crash, and the receive capabilities, written as JSON,
// must read back as themselves and write the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/signalling/ortc.hpp"
#include "sdk/signalling/rtp_capabilities.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const teleop::sdk::RtpCapabilities& caps) {
  const auto text = teleop::util::json::dump(caps.to_value());
  const auto parsed = teleop::util::json::parse(text);
  check(parsed.has_value());
  const auto back = teleop::sdk::RtpCapabilities::from_value(*parsed);
  check(back.has_value());
  check(*back == caps);
  check(teleop::util::json::dump(back->to_value()) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  using namespace teleop::sdk;
  (void)RtpCodecCapability::from_value(*v);
  (void)RtpHeaderExtension::from_value(*v);
  (void)RtcpFeedback::from_value(*v);
  const auto router = RtpCapabilities::from_value(*v);
  if (!router) {
    check(!router.error().message.empty());
    return 0;
  }
  round_trip(*router);
  const auto local = ortc::default_rtp_capabilities();
  // Both directions: the router's table may hold rtx codecs and odd types.
  for (const auto& [a, b] : {std::pair{&local, &*router}, std::pair{&*router, &local}}) {
    const auto ext = ortc::get_extended_rtp_capabilities(*a, *b);
    check(ext.codecs.size() <= a->codecs.size());
    check(ext.headerExtensions.size() <= a->headerExtensions.size());
    const auto recv = ortc::get_recv_rtp_capabilities(ext);
    round_trip(recv);
  }
  for (const auto& c : router->codecs) {
    for (const auto& d : local.codecs) {
      // The loose form accepts whatever the strict one does.
      if (ortc::match_codecs(c, d, true)) check(ortc::match_codecs(c, d, false));
      check(ortc::match_codecs(c, d, true) == ortc::match_codecs(d, c, true));
    }
  }
  return 0;
}
