#pragma once
// Pairing each published observation with the action the robot then carried
// out, for training datasets.
//
// The follower core feeds `ActionLabeler` the trajectory of applied targets
// (each command's target at the instant it was issued, each action-chunk row
// at its scheduled instant) and the observations it mints. Each observation
// is labelled with the target in force at its instant: interpolated between
// the two targets that bracket it when the earlier one is recent enough, held
// from the last one otherwise. Times are session seconds on the follower's
// clock, handed in; nothing here reads a clock.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "protocol/descriptor.hpp"  // JointMap

namespace teleop::protocol {

// One resolved observation.
struct LabelRow {
  static constexpr std::uint8_t kNone = 0;          // no target at or before the observation
  static constexpr std::uint8_t kInterpolated = 1;  // between two targets
  static constexpr std::uint8_t kHeld = 2;          // the last target, held

  std::uint64_t observation_id = 0;
  std::uint8_t label_kind = kNone;
  // (observation t - reference t) x 1000, the reference being the first
  // sample after the observation when there is one, else the last at or
  // before it; 0 with no samples at all.
  double dt_ms = 0.0;
  std::optional<JointMap> action;  // absent for kNone

  friend bool operator==(const LabelRow&, const LabelRow&) = default;
};

// A label kind's word in the actions stream: "none", "interp" or "hold"
// (any other kind reads as "none").
[[nodiscard]] std::string_view label_kind_word(std::uint8_t kind);

class ActionLabeler {
 public:
  static constexpr std::size_t kMaxSamples = 64;
  static constexpr std::size_t kMaxPending = 64;

  struct Sample {
    double t = 0.0;
    JointMap target;
  };
  struct Pending {
    std::uint64_t observation_id = 0;
    double t = 0.0;
  };

  // The default tolerance is three periods at `rate_hz` (0.1 s when the rate
  // is not above 0).
  explicit ActionLabeler(double rate_hz);

  double default_tolerance_s;
  std::uint64_t pending_dropped = 0;  // observations pushed out of a full pending list unlabelled

  // An applied target at `t`; a non-finite `t` is discarded. Equal instants
  // keep their arrival order; beyond 64 samples the earliest goes. The copying
  // form writes into the map of a sample that left the window, so a caller
  // adding the same joints every period allocates nothing once 64 are kept.
  void add_sample(const JointMap& target, double t);
  void add_sample(JointMap&& target, double t);

  // Samples at `times`, sample i's target written by `fill(i, map)` into a
  // map that may hold an earlier sample's joints. The window ends up exactly
  // as after one add_sample per instant in order. When the instants are
  // finite and do not decrease (the rows of an action chunk), they are
  // merged into the window in one pass that reuses the maps of the samples
  // it drops, and samples the window could not keep are never built.
  template <class Fill>
  void add_samples(std::span<const double> times, Fill&& fill);

  // An observation to label; a full list drops (and counts) its oldest.
  void add_pending(std::uint64_t observation_id, double t);

  // 3 x the median gap between consecutive samples (the upper of the two
  // middle gaps when their number is even); the default with fewer than 4
  // samples.
  double tolerance() const;

  // Rows for the pending observations that are due at `now`: a later target
  // exists, or more than the tolerance has passed. The rest stay pending.
  std::vector<LabelRow> resolve_due(double now);
  // The same rows written into `rows` (its previous contents are taken back
  // first, as by `recycle`), each row's action written into a map kept from
  // an earlier row, so a caller that hands the same vector back every period
  // allocates nothing once the joints and the number of rows have settled.
  void resolve_due_into(double now, std::vector<LabelRow>& rows);

  // Takes back the action maps of rows the caller is done with (for
  // `resolve_due_into` to write into) and leaves `rows` empty. At most
  // kMaxPending maps are kept.
  void recycle(std::vector<LabelRow>& rows);

  // Rows for every pending observation; none stay pending.
  std::vector<LabelRow> flush();

  // The label of one observation against the current samples.
  [[nodiscard]] LabelRow interpolate_at(std::uint64_t observation_id, double t, double tolerance) const;
  // The same label written into `row`, reusing the nodes of `row.action`
  // (or of a kept map when it has none).
  void interpolate_into(std::uint64_t observation_id, double t, double tolerance, LabelRow& row);

  // The lease state reset: targets from before no longer describe actions.
  void clear_samples() { samples_.clear(); }

  const std::vector<Sample>& samples() const { return samples_; }
  const std::vector<Pending>& pending() const { return pending_; }

 private:
  void insert_sample(JointMap&& target, double t);
  // The label written into `row`: its action map is reused, or one taken
  // from `spares`, and goes back to `spares` when the label has none.
  void label_into(std::uint64_t observation_id, double t, double tolerance, LabelRow& row,
                  std::vector<JointMap>& spares) const;

  std::vector<Sample> samples_;  // ascending by t
  std::optional<JointMap> spare_;  // the map of the sample that last left the window
  // Arrival order; at most kMaxPending, kept in one block that never
  // shrinks, so a steady stream of observations allocates nothing.
  std::vector<Pending> pending_;
  std::vector<JointMap> spare_actions_;  // maps of recycled rows
  JointMap fill_scratch_;                // add_samples out of order
  std::vector<Sample> incoming_;         // add_samples: the new samples before the merge
};

template <class Fill>
void ActionLabeler::add_samples(std::span<const double> times, Fill&& fill) {
  bool ordered = true;
  for (std::size_t k = 0; k < times.size(); ++k) {
    if (!std::isfinite(times[k]) || (k > 0 && times[k] < times[k - 1])) {
      ordered = false;
      break;
    }
  }
  if (!ordered) {
    for (std::size_t k = 0; k < times.size(); ++k) {
      fill(k, fill_scratch_);
      add_sample(fill_scratch_, times[k]);
    }
    return;
  }
  // Which samples the window keeps, counted from the newest: a new sample
  // goes after every kept one at the same instant, so it counts as newer.
  std::size_t i = samples_.size();
  std::size_t j = times.size();
  for (std::size_t kept = 0; kept < kMaxSamples && (i > 0 || j > 0); ++kept) {
    if (j > 0 && (i == 0 || times[j - 1] >= samples_[i - 1].t)) {
      --j;
    } else {
      --i;
    }
  }
  const std::size_t n = times.size() - j;
  if (incoming_.size() < n) incoming_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    incoming_[k].t = times[j + k];
    fill(j + k, incoming_[k].target);
  }
  // The old samples that go are rotated past the ones that stay; their maps
  // become the slots the merge fills and then the next call's incoming maps.
  std::rotate(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(i), samples_.end());
  const std::size_t stay = samples_.size() - i;
  samples_.resize(stay + n);
  std::size_t w = stay + n;
  std::size_t old_left = stay;
  std::size_t new_left = n;
  while (new_left > 0) {
    --w;
    if (old_left > 0 && samples_[old_left - 1].t > incoming_[new_left - 1].t) {
      std::swap(samples_[w], samples_[--old_left]);
    } else {
      std::swap(samples_[w], incoming_[--new_left]);
    }
  }
}

}  // namespace teleop::protocol
