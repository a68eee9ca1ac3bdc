#pragma once
// Where the hosted service lives when the caller names nothing else. These
// are the deployment's values; a caller can always pass its own.
#include <string_view>

namespace teleop::util {

// The signalling host of a hosted session join: a bare host, no scheme.
inline constexpr std::string_view kDefaultHost = "api.tarnwick.live";
// The origin of the service's REST interface.
inline constexpr std::string_view kDefaultApiBase = "https://api.tarnwick.live";

}  // namespace teleop::util
