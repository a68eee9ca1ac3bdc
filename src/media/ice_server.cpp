/*
 * Reads an ICE server entry's urls member, taking a lone string as a one-element list.
 */
#include "media/ice_server.hpp"

#include <nlohmann/json.hpp>

namespace teleop::media {

util::json::Read<std::vector<std::string>> IceServerConfig::read_urls(const nlohmann::json& v) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return std::unexpected(util::json::ReadError{"expected string or array for urls"});
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One non-string element fails the whole read; no partial list is returned.
    if (!e.is_string()) return std::unexpected(util::json::ReadError{"expected string in urls array"});
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace teleop::media
