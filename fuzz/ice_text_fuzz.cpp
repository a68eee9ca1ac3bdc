// The ICE-server list decoder on arbitrary text, as the server initialisation
// answer may carry it: a list or a DecryptionError whose text starts with
// the failing stage's words, never a crash. Base64 is held to its variant:
// a text of whole canonical groups of the standard alphabet gets past it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/room_client/server_config.hpp"

namespace {

bool canonical_base64_shape(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return false;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = sdk::utils::decrypt_ice_servers(text);
  if (r) {
    if (!canonical_base64_shape(text) || text.empty()) std::abort();
    return 0;
  }
  if (r.error().kind() != sdk::SdkError::Kind::DecryptionError) std::abort();
  const std::string& e = r.error().text();
  const bool base64 = e.starts_with("Base64 decode failed: ");
  if (!base64 && !e.starts_with("AES decrypt failed: ") && !e.starts_with("UTF-8 decode failed: ") &&
      !e.starts_with("JSON parse failed: ")) {
    std::abort();
  }
  // Only a text outside the variant fails as base64.
  if (base64 == canonical_base64_shape(text) && !e.starts_with("Base64 decode failed: invalid last symbol")) std::abort();
  return 0;
}
