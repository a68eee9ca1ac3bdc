/*
 * Implements the labeler. Applied targets are kept in a time-sorted window of at most 64 samples,
 * while observations wait in a pending list until resolve_due, resolve_due_into or flush turns
 * them into rows through label_into. Maps are recycled along two paths: the sample that leaves the
 * window hands its map to the next copying add_sample through spare_, and rows given back through
 * recycle supply the action maps that label_into fills. The tolerance derived from the samples'
 * spacing decides both when an observation is due and whether its label interpolates or holds.
 */
#include "protocol/label.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "util/numeric.hpp"

namespace teleop::protocol {

std::string_view label_kind_word(std::uint8_t kind) {
  switch (kind) {
    case LabelRow::kInterpolated: return "interp";
    case LabelRow::kHeld: return "hold";
    default: return "none";
  }
}

// A rate of 0, a negative rate or NaN fails the test and takes the 0.1 s default; for example, 100
// Hz gives 0.03 s.
ActionLabeler::ActionLabeler(double rate_hz) : default_tolerance_s(rate_hz > 0.0 ? 3.0 / rate_hz : 0.1) {
  samples_.reserve(kMaxSamples + 1);  // insert first, then trim
  spare_actions_.reserve(kMaxPending);
}

void ActionLabeler::add_sample(const JointMap& target, double t) {
  if (!std::isfinite(t)) return;
  JointMap m;
  if (spare_) {
    m = std::move(*spare_);
    spare_.reset();
  }
  assign_joint_map(m, target);
  insert_sample(std::move(m), t);
}

void ActionLabeler::add_sample(JointMap&& target, double t) {
  if (!std::isfinite(t)) return;
  insert_sample(std::move(target), t);
}

void ActionLabeler::insert_sample(JointMap&& target, double t) {
  const auto pos =
      std::upper_bound(samples_.begin(), samples_.end(), t, [](double v, const Sample& s) { return v < s.t; });
  samples_.insert(pos, Sample{t, std::move(target)});
  // A sample earlier than all 64 kept ones is inserted at the front and dropped at once, and its
  // map becomes the spare.
  if (samples_.size() > kMaxSamples) {
    const std::size_t extra = samples_.size() - kMaxSamples;
    // Keep one departing map for the next copy to write into.
    spare_ = std::move(samples_.front().target);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(extra));
  }
}

void ActionLabeler::add_pending(std::uint64_t observation_id, double t) {
  if (pending_.capacity() < kMaxPending) pending_.reserve(kMaxPending);
  if (pending_.size() >= kMaxPending) {
    pending_.erase(pending_.begin());
    ++pending_dropped;
  }
  pending_.push_back(Pending{observation_id, t});
}

double ActionLabeler::tolerance() const {
  const std::size_t n = samples_.size();
  if (n < 4) return default_tolerance_s;
  std::array<double, kMaxSamples> gaps{};
  const std::size_t count = n - 1;
  for (std::size_t i = 0; i < count; ++i) gaps[i] = samples_[i + 1].t - samples_[i].t;
  std::sort(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(count), util::NanLast{});
  // count / 2 picks the median for an odd count and the upper middle gap for an even one. For
  // example, times 0, 0.01, 0.02, 0.05 give gaps 0.01, 0.01, 0.03 and a tolerance of 0.03 s.
  return 3.0 * gaps[count / 2];
}

std::vector<LabelRow> ActionLabeler::resolve_due(double now) {
  const double tol = tolerance();
  std::vector<LabelRow> rows;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending p = pending_[i];
    // When a sample lies after the observation, it can be bracketed now. Without one, the
    // observation waits until the tolerance has passed and is then labelled from whatever target
    // lies at or before it.
    const bool later_target = !samples_.empty() && samples_.back().t > p.t;
    if (later_target || now - p.t > tol) {
      rows.push_back(interpolate_at(p.observation_id, p.t, tol));
    } else {
      pending_[kept++] = p;
    }
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(kept), pending_.end());
  return rows;
}

void ActionLabeler::recycle(std::vector<LabelRow>& rows) {
  for (LabelRow& row : rows) {
    if (row.action && spare_actions_.size() < kMaxPending) spare_actions_.push_back(std::move(*row.action));
  }
  rows.clear();
}

void ActionLabeler::resolve_due_into(double now, std::vector<LabelRow>& rows) {
  recycle(rows);
  if (pending_.empty()) return;
  const double tol = tolerance();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending p = pending_[i];
    const bool later_target = !samples_.empty() && samples_.back().t > p.t;
    if (later_target || now - p.t > tol) {
      // A newly emplaced row has no action map, so label_into takes one from spare_actions_ before
      // it allocates.
      interpolate_into(p.observation_id, p.t, tol, rows.emplace_back());
    } else {
      pending_[kept++] = p;
    }
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(kept), pending_.end());
}

std::vector<LabelRow> ActionLabeler::flush() {
  const double tol = tolerance();
  std::vector<LabelRow> rows;
  rows.reserve(pending_.size());
  for (const auto& p : pending_) rows.push_back(interpolate_at(p.observation_id, p.t, tol));
  pending_.clear();
  return rows;
}

LabelRow ActionLabeler::interpolate_at(std::uint64_t observation_id, double t, double tol) const {
  LabelRow row;
  // An empty spares list means this const method always builds a fresh map and never touches the
  // labeler's kept maps.
  std::vector<JointMap> no_spares;
  label_into(observation_id, t, tol, row, no_spares);
  return row;
}

void ActionLabeler::interpolate_into(std::uint64_t observation_id, double t, double tol, LabelRow& row) {
  label_into(observation_id, t, tol, row, spare_actions_);
}

void ActionLabeler::label_into(std::uint64_t observation_id, double t, double tol, LabelRow& row,
                               std::vector<JointMap>& spares) const {
  row.observation_id = observation_id;
  const auto e = static_cast<std::size_t>(
      std::upper_bound(samples_.begin(), samples_.end(), t, [](double v, const Sample& s) { return v < s.t; }) -
      samples_.begin());
  // e counts the samples at or before t. Zero means the observation precedes every target, so
  // dt_ms is negative relative to the first one.
  if (e == 0) {
    row.label_kind = LabelRow::kNone;
    row.dt_ms = samples_.empty() ? 0.0 : (t - samples_.front().t) * 1000.0;
    if (row.action && spares.size() < kMaxPending) spares.push_back(std::move(*row.action));
    row.action.reset();
    return;
  }
  if (!row.action) {
    if (!spares.empty()) {
      row.action.emplace(std::move(spares.back()));
      spares.pop_back();
    } else {
      row.action.emplace();
    }
  }
  JointMap& action = *row.action;
  // Both labels start from the earlier target's joints and values; an
  // interpolated one then moves each value toward the later target.
  const Sample& before = samples_[e - 1];
  assign_joint_map(action, before.target);
  const Sample* after = e < samples_.size() ? &samples_[e] : nullptr;
  if (after && t - before.t <= tol) {
    const double span = after->t - before.t;
    // Since after->t > t >= before.t, f normally lies in [0, 1). For example, targets at 1.0 s
    // (10) and 1.1 s (20) with an observation at 1.025 s give f = 0.25, the value 12.5 and dt_ms =
    // -75.
    double f = span > 0.0 ? (t - before.t) / span : 0.0;
    // Also pins a NaN (from spans too large to represent) to the earlier target.
    if (!(f >= 0.0)) f = 0.0;
    if (f > 1.0) f = 1.0;
    // Only the earlier target's joints appear in the label. A joint the later target lacks keeps
    // its earlier value, and a joint only the later target has is left out.
    for (auto& [name, value] : action) {
      const double b = value;
      const auto it = after->target.find(name);
      const double a = it != after->target.end() ? it->second : b;
      value = b + f * (a - b);
    }
    row.label_kind = LabelRow::kInterpolated;
    row.dt_ms = (t - after->t) * 1000.0;
    return;
  }
  row.label_kind = LabelRow::kHeld;
  // Measured from the first later target when there is one, otherwise from the held target itself.
  row.dt_ms = ((after ? t - after->t : t - before.t)) * 1000.0;
}

}  // namespace teleop::protocol
