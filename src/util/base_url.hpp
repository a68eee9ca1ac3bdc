#pragma once
// Base URLs of the hosted service as callers and environment variables give
// them: with or without a scheme, with stray slashes and white space.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace teleop::util {

// A base that cannot name an http or https origin; the text quotes the
// refused value.
struct BaseUrlError {
  std::string message;
  bool operator==(const BaseUrlError&) const = default;
};

// "{scheme}://{rest}": the scheme word http or https in any letter case
// keeps its word, and a text without "://" is https; every leading and
// trailing "/" of the rest goes, an inner path stays. None when nothing is
// left of the rest. Refused: any other scheme word (an empty one too), and a
// control character anywhere in the trimmed text, since either would send
// the token somewhere the caller did not mean, or nowhere a URL can reach.
[[nodiscard]] std::expected<std::optional<std::string>, BaseUrlError> normalize_base_url(std::string_view text);

// The normalised `first`, else (when `first` leaves nothing) the normalised
// `fallback`, else "". A refused `first` is an error rather than a quiet
// fall back, so a mistyped base never sends requests somewhere else.
[[nodiscard]] std::expected<std::string, BaseUrlError> resolve_api_base(std::string_view first,
                                                                        std::string_view fallback);

}  // namespace teleop::util
