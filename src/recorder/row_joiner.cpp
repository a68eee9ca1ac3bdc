/*
 * Builds and queries the row joiner that matches camera frames to an instant. create gives each
 * starting label an empty frame index and turns the tolerances into microseconds. caught_up and
 * pair then read those indexes, and sync_json adds up their counters.
 */
#include "recorder/row_joiner.hpp"

#include <algorithm>
#include <iterator>

#include "recorder/row_joiner_state.hpp"
#include "util/numeric.hpp"

namespace teleop::recorder {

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
  // A known label returns here, so this path never appends a second copy to labels.
  if (frames.contains(label)) return;
  frames.emplace(std::string(label), CameraIndex{});
  labels.emplace_back(label);
}

bool RowJoiner::caught_up(std::uint64_t t_us) const {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
    auto it = frames.find(label);
    // Entries are ascending, so back() is the newest capture; a camera with no frames keeps the
    // answer false.
    return it != frames.end() && !it->second.entries.empty() && it->second.entries.back().first >= t_us;
  });
}

bool RowJoiner::pair(std::uint64_t t_us, std::vector<PairedFrame>& out) const {
  bool missing = false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto it = frames.find(labels[i]);
    if (it == frames.end() || it->second.entries.empty()) {
      missing = true;
      continue;
    }
    const auto& entries = it->second.entries;
    // This finds the first capture at or after t_us. With captures at 100 and 140 and t_us 120,
    // after is 140 and before is 100. Both are 20 away, and the tie picks 100.
    auto after = std::lower_bound(entries.begin(), entries.end(), t_us,
                                  [](const auto& e, std::uint64_t t) { return e.first < t; });
    auto chosen = after;
    // Every capture is older than t_us, so the newest one is the only candidate.
    if (after == entries.end()) {
      chosen = std::prev(after);
    } else if (after != entries.begin()) {
      auto before = std::prev(after);
      if (util::abs_diff(before->first, t_us) <= util::abs_diff(after->first, t_us)) chosen = before;
    }
    // If tol_us were 10, the 20 us gap in the example would fail here and mark the camera missing.
    if (util::abs_diff(chosen->first, t_us) > tol_us) {
      missing = true;
      continue;
    }
    // The label field is the position in labels, so out follows label order and leaves gaps where
    // a camera is missing.
    out.push_back(PairedFrame{i, chosen->first, chosen->second});
  }
  return missing;
}

util::json::Map RowJoiner::sync_json() const {
  std::uint64_t seen = 0;
  std::uint64_t unsynced = 0;
  for (const auto& [label, index] : frames) {
    seen += index.seen;
    unsynced += index.unsynced;
  }
  util::json::Map out = util::json::Map::object();
  out["framesSeen"] = seen;
  out["framesUnsynced"] = unsynced;
  out["framesNoState"] = samples.frames_no_state;
  out["emitted"] = emitted;
  out["incomplete"] = incomplete;
  // The number of rows still waiting for their frames.
  out["held"] = static_cast<std::uint64_t>(pending.size());
  return out;
}

}  // namespace teleop::recorder
