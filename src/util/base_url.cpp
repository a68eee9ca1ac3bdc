#include "util/base_url.hpp"

#include "util/text.hpp"

namespace teleop::utils {

std::optional<std::string> normalize_base_url(std::string_view text) {
  text = util::trim(text);
  std::string_view scheme = "https";
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view word = text.substr(0, sep);
    const bool http = word.size() == 4 && (word[0] | 0x20) == 'h' && (word[1] | 0x20) == 't' &&
                      (word[2] | 0x20) == 't' && (word[3] | 0x20) == 'p';
    if (http) scheme = "http";
    rest = text.substr(sep + 3);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string out;
  out.reserve(scheme.size() + 3 + rest.size());
  out.append(scheme).append("://").append(rest);
  return out;
}

std::string resolve_api_base(std::string_view first, std::string_view fallback) {
  if (auto a = normalize_base_url(first)) return std::move(*a);
  if (auto b = normalize_base_url(fallback)) return std::move(*b);
  return {};
}

}  // namespace teleop::utils
