#include "recorder/row_joiner.hpp"

#include "session_dir/row_joiner.hpp"
#include "util/numeric.hpp"

namespace teleop {

RowJoiner RowJoiner::create(std::vector<std::string> labels, double tol_ms, double max_wait_ms) {
  RowJoiner j;
  j.samples = RowJoinerState::create();
  for (const auto& l : labels) j.frames.try_emplace(l);
  j.labels = std::move(labels);
  j.tol_us = util::saturating_cast<std::uint64_t>(tol_ms * 1000.0);
  j.max_wait_us = util::saturating_cast<std::uint64_t>(max_wait_ms * 1000.0);
  return j;
}

void RowJoiner::add_camera(std::string_view label) {
  if (frames.contains(label)) return;
  frames.emplace(std::string(label), CameraIndex{});
  labels.emplace_back(label);
}

json::Map RowJoiner::sync_json() const {
  std::uint64_t seen = 0;
  std::uint64_t unsynced = 0;
  for (const auto& [label, index] : frames) {
    seen += index.seen;
    unsynced += index.unsynced;
  }
  json::Map out = json::Map::object();
  out["framesSeen"] = seen;
  out["framesUnsynced"] = unsynced;
  out["framesNoState"] = samples.frames_no_state;
  out["emitted"] = emitted;
  out["incomplete"] = incomplete;
  out["held"] = static_cast<std::uint64_t>(pending.size());
  return out;
}

}  // namespace teleop
