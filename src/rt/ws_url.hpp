#pragma once
// The WebSocket client's reading of a ws:// or wss:// URL.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rt/errors.hpp"

namespace teleop::rt {

struct WsUrl {
  bool secure = false;  // wss
  std::string host;     // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;   // path and query; "/" when empty
  bool operator==(const WsUrl&) const = default;
};

// Fails with a text that quotes the whole URL (the caller redacts it).
[[nodiscard]] std::expected<WsUrl, Error> parse_ws_url(std::string_view url);

}  // namespace teleop::rt
