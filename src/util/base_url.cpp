/*
 * Normalises base URLs and picks between two of them. The text is trimmed, then refused if it
 * holds a control character or an unknown scheme. An http scheme stays http, while https, ws, wss
 * or no scheme become https. Slashes are stripped from both ends of the rest, and resolve_api_base
 * takes the first text that leaves anything.
 */
#include "util/base_url.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace teleop::util {
namespace {

// `lower` must already be lowercase; OR-ing 0x20 folds an ASCII capital, e.g. 'H' (0x48) becomes
// 'h' (0x68).
bool same_word(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((word[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F as UTF-8.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // 0xC2 followed by 0x80..0x9F is the two-byte UTF-8 form of U+0080..U+009F; a 0xC2 at the very
    // end is not flagged.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::optional<std::string>, BaseUrlError> normalize_base_url(std::string_view text) {
  text = util::trim(text);
  if (has_control(text)) {
    return std::unexpected(BaseUrlError{fmt::format("base URL {} holds a control character", util::quoted(text))});
  }
  std::string_view scheme = "https";
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view word = text.substr(0, sep);
    // ws and wss name the same hosted service over TLS, as https does; any
    // other scheme (ftp, file, a typo) would send the token somewhere else.
    if (same_word(word, "http")) {
      scheme = "http";
    } else if (!same_word(word, "https") && !same_word(word, "wss") && !same_word(word, "ws")) {
      return std::unexpected(BaseUrlError{fmt::format("base URL {} has the scheme {}: only http, https, ws and wss are served",
                                                      util::quoted(text), util::quoted(word))});
    }
    rest = text.substr(sep + 3);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::optional<std::string>{};
  std::string out;
  out.reserve(scheme.size() + 3 + rest.size());
  out.append(scheme).append("://").append(rest);
  return std::optional<std::string>{std::move(out)};
}

std::expected<std::string, BaseUrlError> resolve_api_base(std::string_view first, std::string_view fallback) {
  for (const std::string_view text : {first, fallback}) {
    auto url = normalize_base_url(text);
    // A refused `first` returns at once, so `fallback` is not read; only a `first` that leaves
    // nothing falls through to it.
    if (!url) return std::unexpected(std::move(url.error()));
    if (*url) return std::move(**url);
  }
  return std::string{};
}

}  // namespace teleop::util
