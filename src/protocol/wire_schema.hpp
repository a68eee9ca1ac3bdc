#pragma once
// What binary frames are packed and checked against: the descriptor's joint
// count and its schema fingerprint.
#include <cstddef>
#include <cstdint>

namespace teleop::protocol {

struct WireSchema {
  std::size_t joint_count = 0;
  std::uint32_t schema_fp = 0;
  friend bool operator==(const WireSchema&, const WireSchema&) = default;
};

}  // namespace teleop::protocol
