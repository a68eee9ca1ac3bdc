#include "sdk/signalling/device.hpp"

#include <fmt/format.h>

#include "sdk/room_client/sctp_capabilities.hpp"

namespace teleop::sdk {

// The same value the join's requests announce.
Device::Device(std::shared_ptr<media::RtcApi> api) : sctp_(room_client::sctp_capabilities()), api_(std::move(api)) {}

std::expected<void, SdkError> Device::load(const nlohmann::json& router_capabilities) {
  const nlohmann::json copy = router_capabilities;
  auto router = RtpCapabilities::from_value(copy);
  if (!router) return std::unexpected(SdkError::rtc(fmt::format("Invalid router capabilities: {}", router.error().message)));

  // Local capabilities the adapter reports but that do not read as a record
  // are no better than none: the default table stands in for both.
  std::optional<RtpCapabilities> local;
  if (api_ != nullptr) {
    if (auto reported = api_->rtp_capabilities()) {
      if (auto read = RtpCapabilities::from_value(*reported)) local = std::move(*read);
    }
  }
  if (!local) local = ortc::default_rtp_capabilities();

  auto extended = ortc::get_extended_rtp_capabilities(*local, *router);
  recv_ = ortc::get_recv_rtp_capabilities(extended);
  extended_ = std::move(extended);
  router_ = router_capabilities;
  loaded_ = true;
  return {};
}

}  // namespace teleop::sdk
