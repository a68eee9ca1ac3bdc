#pragma once
// The recorder peer's row joiner: the joint samples of the robot's
// observations, the observations waiting for their camera frames, and per
// camera an index of received frames by capture instant.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/sync.hpp"
#include "util/json_write.hpp"

namespace teleop::recorder {

struct CameraIndex {
  static constexpr std::size_t kBound = 512;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> entries;  // (capture us, frame id), ascending
  std::uint64_t seen = 0;
  std::uint64_t unsynced = 0;
};

struct PendingRow {
  std::uint64_t oid = 0;
  std::uint64_t t_us = 0;
  protocol::JointMap joints;
  std::uint64_t queued_us = 0;
};

// One camera's frame paired with a row.
struct PairedFrame {
  std::size_t label = 0;  // index into the joiner's labels
  std::uint64_t t_us = 0;
  std::uint32_t frame_id = 0;
};

struct RowJoiner {
  protocol::SyncBuffer samples;
  std::vector<std::string> labels;
  std::deque<PendingRow> pending;
  std::map<std::string, CameraIndex, std::less<>> frames;
  std::optional<std::string> anchor_label;
  std::uint64_t tol_us = 0;
  std::uint64_t max_wait_us = 0;
  std::uint64_t emitted = 0;
  std::uint64_t incomplete = 0;

  // Tolerances in milliseconds become whole microseconds; negative and NaN
  // give 0.
  [[nodiscard]] static RowJoiner create(std::vector<std::string> labels, double tol_ms, double max_wait_ms);
  // Registers a camera not seen before; a known one is left as it is.
  void add_camera(std::string_view label);
  // Whether every camera has a frame at or after `t_us`.
  [[nodiscard]] bool caught_up(std::uint64_t t_us) const;
  // Appends to `out` each camera's frame nearest `t_us` (the earlier on a
  // tie) when it lies within tol_us; returns whether a camera had none.
  bool pair(std::uint64_t t_us, std::vector<PairedFrame>& out) const;
  // {"emitted","framesNoState","framesSeen","framesUnsynced","held","incomplete"}.
  [[nodiscard]] util::json::Map sync_json() const;
};

}  // namespace teleop::recorder
