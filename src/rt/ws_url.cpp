#include "rt/ws_url.hpp"

#include <charconv>

#include <fmt/format.h>

namespace teleop::rt {
namespace {

bool has_prefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != p[i]) return false;
  }
  return true;
}

// The cast makes bytes of 0x80 and above large instead of negative, so UTF-8 bytes pass. Space,
// the C0 controls and DEL fail.
bool is_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

}  // namespace

std::expected<WsUrl, Error> parse_ws_url(std::string_view url) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("invalid WebSocket URL \"{}\": {}", url, why)});
  };
  WsUrl out;
  std::string_view rest;
  if (has_prefix(url, "wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (has_prefix(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return fail("the scheme must be ws or wss");
  }
  // Scans the whole URL, scheme included, not just the part after it.
  for (char c : url) {
    // White space or control bytes would end up inside the request line.
    if (is_control_or_space(c)) return fail("it contains white space or a control character");
  }
  if (rest.find('#') != std::string_view::npos) return fail("a WebSocket URL has no fragment");
  const std::size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its closing bracket");
    // For example, "[::1]:8080" gives the host "::1" and the port text "8080". Only hex digits,
    // colons and dots may appear between the brackets.
    out.host = std::string(authority.substr(1, close - 1));
    if (out.host.empty() || out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return fail("the bracketed host is not an IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("the port is empty");
    }
  } else {
    // Splits at the first colon. An unbracketed "::1" therefore gives an empty host and fails
    // below as "the host is empty".
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail("the port is empty");
    }
    if (out.host.find_first_of("[]") != std::string::npos) return fail("the host is not valid");
  }
  if (out.host.empty()) return fail("the host is empty");
  if (port_text.empty()) {
    out.port = out.secure ? 443 : 80;
  } else {
    unsigned value = 0;
    // from_chars accepts no sign or leading space, and the end check rejects trailing text. For
    // example, "80a", "0" and "65536" all fail.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return fail("the port must be a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    // A query-only target gets a leading slash, so "?a=1" becomes "/?a=1".
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace teleop::rt
