#pragma once
// The cores' outgoing frames as short text, so a scenario can assert exactly
// what it sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "protocol/types.hpp"

namespace teleop::support {

[[nodiscard]] std::string opt_u64(std::optional<std::uint64_t> v);
// "[0.5,-1,2]"
[[nodiscard]] std::string floats(const std::vector<float>& v);

// Control-lane frames as their JSON text; other lanes as "<lane>:<kind byte>"
// ("reliable:4", "unreliable:1").
[[nodiscard]] std::vector<std::string> lanes_and_kinds(const std::vector<protocol::CoreOutput>& frames);

// One output: control and record messages as "C:<json>" / "rec:<json>", data
// frames decoded against `schema` ("U:cmd seq=1 cid=1 oid=- lease=0000002a
// [c,a,b]", "R:hb lease=- dm=0", "U:stats", "U:ping", "U:pong", "U:chunk ...").
[[nodiscard]] std::string describe_output(const protocol::CoreOutput& out, const protocol::WireSchema& schema);
[[nodiscard]] std::vector<std::string> describe_outputs(const std::vector<protocol::CoreOutput>& outs,
                                                        const protocol::WireSchema& schema);

}  // namespace teleop::support
