#pragma once
// Base URLs of the hosted service as callers and environment variables give
// them: with or without a scheme, with stray slashes and white space.
#include <optional>
#include <string>
#include <string_view>

namespace teleop::utils {

// "{scheme}://{rest}": the scheme is http only for the scheme word http in
// any letter case and https for anything else (also when there is no
// "://"); every leading and trailing "/" of the rest goes, an inner path
// stays. None when nothing is left of the rest.
std::optional<std::string> normalize_base_url(std::string_view text);

// The normalised `first`, else the normalised `fallback`, else "".
std::string resolve_api_base(std::string_view first, std::string_view fallback);

}  // namespace teleop::utils
