#pragma once
// The session manifest, "manifest.json": what a session directory was
// recorded from (robot schema, safety envelope, dataset rate, clocks, writer).
// Written from a record, so its keys keep the declared order; its text is the
// two-space indented form without a final line feed.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/descriptor.hpp"
#include "protocol/safety.hpp"
#include "util/json_write.hpp"

namespace teleop::session_dir {

struct Manifest {
  util::json::Record value;

  // Pure: no clock, no file. Cannot fail; non-finite numbers become null.
  [[nodiscard]] static Manifest build(std::string_view session_id, const protocol::RobotDescriptor& descriptor, const protocol::SafetyConfig& safety,
                        std::uint32_t dataset_fps, double created_at);

  // The indented text of "manifest.json".
  [[nodiscard]] std::string text() const;
};

}  // namespace teleop::session_dir
