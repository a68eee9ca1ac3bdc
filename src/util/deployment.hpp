#pragma once
// Where the hosted service lives when the caller names nothing else. These
// are the deployment's values; a caller can always pass its own.
#include <string_view>

namespace teleop::util {

// The signalling host of a hosted session join: a bare host, no scheme.
inline constexpr std::string_view kDefaultHost = "api.tarnwick.live";
// The origin of the service's REST interface.
inline constexpr std::string_view kDefaultApiBase = "https://api.tarnwick.live";

// The cipher of the ICE-server list the server initialisation answer
// carries: AES-256-CBC under this key and IV, each used as its bytes stand.
// They are the service's secret, shared with it, and never logged. These are
// placeholders the test stand-in is started with; a build that joins the real
// service must carry the service's own values here.
inline constexpr std::string_view kIceKey = "tw-ice-placeholder-key-012345678";
inline constexpr std::string_view kIceIv = "tw-ice-iv-012345";

// The word this SDK names itself with to the service (the join request's
// device info and the tracer's backend metadata) when the host gives none.
inline constexpr std::string_view kSdkType = "cpp";

}  // namespace teleop::util
