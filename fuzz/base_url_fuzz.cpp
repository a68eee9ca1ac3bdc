// The base-URL normaliser over arbitrary text: a usable result is always an
// http or https origin with something after "://", free of control
// characters and of a trailing "/"; a refusal always names the value. The
// resolver never hands back a refused text, nor passes a refused first one
// over for its fallback.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base_url.hpp"

namespace {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

void check_origin(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    std::abort();
  }
  if (rest.empty() || rest.starts_with('/') || rest.ends_with('/')) std::abort();
  if (has_control(url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = util::normalize_base_url(text);
  if (url) {
    if (*url) check_origin(**url);
  } else if (url.error().message.empty() || url.error().message.find("base URL \"") != 0) {
    std::abort();
  }

  const auto resolved = util::resolve_api_base(text, "https://fallback.example");
  if (!url) {
    if (resolved) std::abort();
  } else if (!resolved) {
    std::abort();
  } else {
    check_origin(*resolved);
    if (*url && *resolved != **url) std::abort();
    if (!*url && *resolved != "https://fallback.example") std::abort();
  }
  return 0;
}
