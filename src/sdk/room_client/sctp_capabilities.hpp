#pragma once
// The SCTP capabilities this client announces: the device keeps them, and the
// join's transport requests and the join request send them.
#include <nlohmann/json_fwd.hpp>

namespace teleop::sdk::room_client {

// {"numStreams": {"MIS": 1024, "OS": 1024}}, built as a map.
nlohmann::json sctp_capabilities();

}  // namespace teleop::sdk::room_client
