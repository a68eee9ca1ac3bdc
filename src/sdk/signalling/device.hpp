#pragma once
// The SFU client device: what the router offers and how the local media
// stack pairs with it. It has no lock of its own; the room client keeps it in
// a slot behind its own asynchronous lock.
#include <nlohmann/json.hpp>  // full type: the capabilities are members by value

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "media/ice_server.hpp"
#include "media/rtc/rtc.hpp"
#include "sdk/signalling/ortc.hpp"
#include "sdk/signalling/rtp_capabilities.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

class Device {
 public:
  explicit Device(std::shared_ptr<media::RtcApi> api);

  void set_ice_servers(std::vector<media::IceServerConfig> list) { ice_servers_ = std::move(list); }

  // Pairs the router's capabilities with the local ones. A value that does
  // not read as RTP capabilities fails with RtcError "Invalid router
  // capabilities: {}" and leaves the device exactly as it was.
  [[nodiscard]] std::expected<void, SdkError> load(const nlohmann::json& router_capabilities);

  const std::vector<media::IceServerConfig>& ice_servers() const { return ice_servers_; }
  const std::optional<ortc::ExtendedRtpCapabilities>& extended_rtp_capabilities() const { return extended_; }
  const std::optional<RtpCapabilities>& recv_rtp_capabilities() const { return recv_; }
  const nlohmann::json& sctp_capabilities() const { return sctp_; }
  // As the server sent them, not the parsed record.
  const std::optional<nlohmann::json>& router_rtp_capabilities() const { return router_; }
  const std::shared_ptr<media::RtcApi>& api() const { return api_; }
  bool loaded() const { return loaded_; }

 private:
  std::vector<media::IceServerConfig> ice_servers_;
  std::optional<ortc::ExtendedRtpCapabilities> extended_;
  std::optional<RtpCapabilities> recv_;
  nlohmann::json sctp_;
  std::optional<nlohmann::json> router_;
  std::shared_ptr<media::RtcApi> api_;
  bool loaded_ = false;
};

}  // namespace teleop::sdk
