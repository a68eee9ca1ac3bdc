#pragma once
// The room's server initialisation configuration: the URL of the REST call
// that fetches it, the answer as the room client keeps it, and the decoder of
// the enciphered ICE-server list the answer carries.
//
// The list is the service's TURN credentials: nothing of its plain text ever
// reaches a log line or an error text, whatever the text holds.
#include <nlohmann/json.hpp>  // full type: the maps hold their values

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/ice_server.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

using JsonMap = std::unordered_map<std::string, nlohmann::json>;

// The answer's "observability" member: what the tracer's set-up and the
// client's observability settings read. Maps are empty when their member is
// absent or not an object.
struct ObservabilityConfig {
  std::optional<std::string> jwt;
  JsonMap traces;
  JsonMap logs;
  JsonMap metaData;

  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

struct ServerInitConfig {
  std::vector<media::IceServerConfig> iceServers;  // empty without an "iceServers" text
  std::string baseUrl;                             // the answer's string as given, else util::kDefaultHost
  std::optional<std::string> signalingUrl;
  ObservabilityConfig observability;

  friend bool operator==(const ServerInitConfig&, const ServerInitConfig&) = default;
};

}  // namespace teleop::sdk

namespace teleop::sdk::utils {

// The normalised `base` (else the normalised default host), then
// "/infra/v1/meetings/server-init-config". A base whose scheme the
// normaliser refuses is a MeetingInitializationError quoting the
// normaliser's text, never a quiet fall back to the default host: the call
// carries the room token. The join fails with it as it stands.
[[nodiscard]] std::expected<std::string, sdk::SdkError> server_init_config_url(std::string_view base);

// The answer body, already parsed. `data` that is missing or not an object
// gives every default; a member of the wrong type gives its default, except
// that an "iceServers" string must decode: its failure is the result.
[[nodiscard]] std::expected<sdk::ServerInitConfig, sdk::SdkError> read_server_init_config(const nlohmann::json& body);

// Base64 (standard alphabet, canonical "=" padding, zero trailing bits), then
// AES-256-CBC under util::kIceKey and util::kIceIv with PKCS#7 padding, then
// UTF-8, then a JSON array whose elements are {"urls", "username",
// "credential"} objects or arrays of exactly those three. A failure is a
// DecryptionError "Base64 decode failed: ...", "AES decrypt failed: Unpad
// Error", "UTF-8 decode failed: ..." or "JSON parse failed: ...", whose
// detail names positions, kinds and field names, never a value.
[[nodiscard]] std::expected<std::vector<media::IceServerConfig>, sdk::SdkError> decrypt_ice_servers(
    std::string_view text);

// A deep copy of every member when `value` is an object; otherwise empty.
[[nodiscard]] sdk::JsonMap json_object_to_map(const nlohmann::json* value);

[[nodiscard]] std::vector<media::IceServerConfig> clone_ice_servers(const std::vector<media::IceServerConfig>& servers);

}  // namespace teleop::sdk::utils
