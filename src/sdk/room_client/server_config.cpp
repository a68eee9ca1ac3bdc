/*
 * Builds the URL of the server-init-config call and turns its parsed answer into a
 * ServerInitConfig. The reader walks the body with member and string_of, which turn any absent,
 * mistyped or non-object step into a default rather than a failure. That leaves two ways to fail:
 * a base URL the normaliser refuses, and an "iceServers" string that will not decode.
 */
#include "sdk/room_client/server_config.hpp"

#include <utility>

#include "util/base_url.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk::utils {
namespace {

constexpr std::string_view kInitPath = "/infra/v1/meetings/server-init-config";

// The member `key` of `obj`, or nullptr when `obj` is absent, not an object,
// or has no such member.
const nlohmann::json* member(const nlohmann::json* obj, std::string_view key) {
  // Accepting a null obj lets lookups chain: member(member(&body, "data"), "x") stays nullptr all
  // the way down when "data" is missing.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::expected<std::string, sdk::SdkError> server_init_config_url(std::string_view base) {
  auto url = util::normalize_base_url(base);
  if (!url) return std::unexpected(sdk::SdkError::meeting_initialization(std::move(url.error().message)));
  std::string out;
  // When the normaliser yields no URL, the default host is normalised instead; if that too yields
  // nothing, out stays empty and the result is the bare path.
  if (*url) {
    out = std::move(**url);
  } else if (auto host = util::normalize_base_url(util::kDefaultHost); host && *host) {
    out = std::move(**host);
  }
  out.append(kInitPath);
  return out;
}

std::expected<sdk::ServerInitConfig, sdk::SdkError> read_server_init_config(const nlohmann::json& body) {
  const nlohmann::json* data = member(&body, "data");
  sdk::ServerInitConfig config;
  config.baseUrl = string_of(member(data, "baseUrl")).value_or(std::string(util::kDefaultHost));
  // A non-string "iceServers" is ignored, leaving the list empty. A string that fails to decode
  // fails the whole read, and the other members are dropped with it.
  if (const nlohmann::json* ice = member(data, "iceServers"); ice != nullptr && ice->is_string()) {
    auto servers = decrypt_ice_servers(ice->get_ref<const std::string&>());
    if (!servers) return std::unexpected(std::move(servers.error()));
    config.iceServers = std::move(*servers);
  }
  // observability may be nullptr; each lookup below then gives its default.
  const nlohmann::json* observability = member(data, "observability");
  config.observability.jwt = string_of(member(observability, "jwt"));
  config.observability.traces = json_object_to_map(member(observability, "traces"));
  config.observability.logs = json_object_to_map(member(observability, "logs"));
  config.observability.metaData = json_object_to_map(member(observability, "metaData"));
  config.signalingUrl = string_of(member(data, "signalingUrl"));
  return config;
}

sdk::JsonMap json_object_to_map(const nlohmann::json* value) {
  sdk::JsonMap out;
  if (value == nullptr || !value->is_object()) return out;
  out.reserve(value->size());
  // Each member's value is copied into the map, so the result does not refer into the parsed body.
  for (const auto& [key, v] : value->items()) out.emplace(key, v);
  return out;
}

std::vector<media::IceServerConfig> clone_ice_servers(const std::vector<media::IceServerConfig>& servers) {
  // Returns the vector by value, a full element-wise copy.
  return servers;
}

}  // namespace teleop::sdk::utils
