// The server initialisation answer reader on arbitrary JSON text: every
// member of the wrong type takes its default, and the read fails only when
// data.iceServers is a text that does not decode, with the decoder's error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/room_client/server_config.hpp"
#include "util/deployment.hpp"
#include "util/json_read.hpp"

namespace {

// Takes and returns pointers, so lookups chain through absent or mistyped levels, as in
// member(member(body, "data"), "iceServers").
const nlohmann::json* member(const nlohmann::json* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Anything other than an object counts as zero members, which is the size the checks below expect
// for a mistyped map.
std::size_t object_size(const nlohmann::json* v) { return v != nullptr && v->is_object() ? v->size() : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const auto body = util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  const auto r = sdk::utils::read_server_init_config(*body);
  const nlohmann::json* d = member(&*body, "data");
  const nlohmann::json* ice = member(d, "iceServers");
  // A failed read needs a text iceServers, and its error must equal the one the decoder gives for
  // that same text.
  if (!r) {
    if (ice == nullptr || !ice->is_string()) std::abort();
    if (r.error() != sdk::utils::decrypt_ice_servers(ice->get<std::string>()).error()) std::abort();
    return 0;
  }
  // With no text iceServers, the result must hold no ICE servers.
  if ((ice == nullptr || !ice->is_string()) && !r->iceServers.empty()) std::abort();
  const nlohmann::json* base = member(d, "baseUrl");
  // An absent or non-text baseUrl must come out as util::kDefaultHost.
  if (r->baseUrl != (base != nullptr && base->is_string() ? base->get<std::string>() : std::string(util::kDefaultHost))) {
    std::abort();
  }
  const nlohmann::json* sig = member(d, "signalingUrl");
  if (r->signalingUrl.has_value() != (sig != nullptr && sig->is_string())) std::abort();
  const nlohmann::json* obs = member(d, "observability");
  const nlohmann::json* jwt = member(obs, "jwt");
  if (r->observability.jwt.has_value() != (jwt != nullptr && jwt->is_string())) std::abort();
  // Each observability map has as many entries as its JSON object has members, or none when the
  // member is missing or not an object.
  if (r->observability.traces.size() != object_size(member(obs, "traces")) ||
      r->observability.logs.size() != object_size(member(obs, "logs")) ||
      r->observability.metaData.size() != object_size(member(obs, "metaData"))) {
    std::abort();
  }
  return 0;
}
