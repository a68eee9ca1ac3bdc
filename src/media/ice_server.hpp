#pragma once
// One entry of the ICE-server list the service's initialisation configuration
// delivers, as the WebRTC adapter takes it.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "util/json_read.hpp"

namespace teleop::media {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  // The entry's "urls" member: one string, or an array of strings.
  //   "expected string in urls array"      an array element is not a string
  //   "expected string or array for urls"  anything else
  [[nodiscard]] static util::json::Read<std::vector<std::string>> read_urls(const nlohmann::json& v);

  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

}  // namespace teleop::media
