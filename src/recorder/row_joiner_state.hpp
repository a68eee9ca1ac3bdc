#pragma once
// The joint-state buffer the recorder peer pairs camera frames with joints
// through: each frame takes the joints at its capture instant.
#include "protocol/sync.hpp"

namespace teleop::recorder {

struct RowJoinerState {
  // An empty buffer of 2048 samples whose lookups outside the stored samples
  // still take the nearest one within 0.25 s (250000 us); counters at 0.
  [[nodiscard]] static protocol::SyncBuffer create();
};

}  // namespace teleop::recorder
