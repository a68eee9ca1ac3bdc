// The ICE-server list decoder on arbitrary plain text enciphered under the
// deployment's key, so that every input reaches the UTF-8 and JSON stages.
// Nothing may crash; the cipher stages never fail; UTF-8 fails exactly when
// the text is not UTF-8; and a list that decodes is the list a parsed tree of
// the same text gives, element by element.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../tests/support/ice_cipher.hpp"
#include "sdk/room_client/server_config.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace {

using teleop::media::IceServerConfig;

// One element read from the tree as the decoder reads it from the text.
bool same_element(const nlohmann::json& e, const IceServerConfig& got) {
  const nlohmann::json* urls = nullptr;
  const nlohmann::json* user = nullptr;
  const nlohmann::json* cred = nullptr;
  if (e.is_object()) {
    if (!e.contains("urls")) return false;
    urls = &e.at("urls");
    if (e.contains("username")) user = &e.at("username");
    if (e.contains("credential")) cred = &e.at("credential");
  } else if (e.is_array() && e.size() == 3) {
    urls = &e[0];
    user = &e[1];
    cred = &e[2];
  } else {
    return false;
  }
  const auto want_urls = IceServerConfig::read_urls(*urls);
  if (!want_urls || *want_urls != got.urls) return false;
  const auto text_of = [](const nlohmann::json* v) { return v == nullptr || v->is_null() ? std::string() : v->get<std::string>(); };
  if (user != nullptr && !user->is_null() && !user->is_string()) return false;
  if (cred != nullptr && !cred->is_null() && !cred->is_string()) return false;
  return text_of(user) == got.username && text_of(cred) == got.credential;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view plain(reinterpret_cast<const char*>(data), size);
  const auto r = sdk::utils::decrypt_ice_servers(testsupport::encipher_ice(plain));
  if (!r) {
    const std::string& e = r.error().text();
    const bool utf8 = e.starts_with("UTF-8 decode failed: ");
    if (!utf8 && !e.starts_with("JSON parse failed: ")) std::abort();
    if (utf8 == util::is_valid_utf8(plain)) std::abort();
    return 0;
  }
  const auto tree = util::json::parse(plain);
  if (!tree || !tree->is_array() || tree->size() != r->size()) std::abort();
  for (std::size_t i = 0; i < r->size(); ++i) {
    if (!same_element((*tree)[i], (*r)[i])) std::abort();
  }
  return 0;
}
