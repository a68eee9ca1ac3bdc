/*
 * Fills in the settings of a joint-sample buffer and starts its counters at zero.
 */
#include "recorder/row_joiner_state.hpp"

namespace teleop::recorder {

using protocol::SyncBuffer;

SyncBuffer RowJoinerState::create() {
  SyncBuffer buffer;
  buffer.capacity = 2048;
  buffer.extrapolation_us = 250'000;
  buffer.frames_extrapolation_dropped = 0;
  buffer.frames_no_state = 0;
  return buffer;
}

}  // namespace teleop::recorder
