/*
 * Holds the logic for the pose buffer and the camera-frame joiner. `SyncBuffer` keeps `keys_` and
 * `samples_` as parallel deques that must stay index-aligned and sorted; `sample_at`
 * binary-searches the keys, then either interpolates with a monotone cubic or returns the nearest
 * sample if it lies within `extrapolation_us`. `VideoSync` queues row triggers from
 * `on_camera_frame` (master frames) or `on_state` (no master) in `rows_`. `emit_rows`, called
 * repeatedly, checks each trigger with `caught_up` and builds ready ones with `build_row`.
 * `build_row` asks the buffer for the pose and takes the nearest frame of each other camera.
 * `emit_rows` then trims old camera frames and reports the rows to the core through `RowFigures`.
 */
#include "protocol/sync.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace teleop::protocol {
namespace {

// Unsigned distance with no wrap-around: abs_diff(3, 10) is 7, not a huge value.
constexpr std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : b - a; }

// Seconds from `from` to `to`; 0 when `to` is earlier.
constexpr double seconds_between(std::uint64_t from, std::uint64_t to) {
  // Microseconds to seconds: from 1'000'000 to 1'500'000 gives 0.5.
  return to >= from ? static_cast<double>(to - from) / 1'000'000.0 : 0.0;
}

// Fritsch–Carlson weighted harmonic mean of the two secant slopes meeting at
// a sample: `s` over the interval `h` being interpolated, `so` over the
// neighbouring interval `ho`. Opposite signs (or a flat side) give a flat
// tangent, which is what keeps the curve from overshooting.
double pchip_tangent(double s, double h, double so, double ho) {
  if (s * so <= 0.0) return 0.0;
  // With h == ho == 1, s = 1 and so = 3, this is (3 + 3) / (3/1 + 3/3) = 1.5, the harmonic mean,
  // which lies nearer the smaller slope.
  return ((2.0 * h + ho) + (h + 2.0 * ho)) / ((h + 2.0 * ho) / s + (2.0 * h + ho) / so);
}

}  // namespace

// ---------------------------------------------------------------- SyncBuffer

void SyncBuffer::insert(JointSample sample) {
  const std::uint64_t k = sample.t_capture_us;
  // In-order arrivals are appended directly. Either branch must touch both deques identically so
  // that keys_[j] stays samples_[j].t_capture_us.
  if (keys_.empty() || k >= keys_.back()) {
    keys_.push_back(k);
    samples_.push_back(std::move(sample));
  } else {
    // After every key <= k, so equal instants keep their arrival order.
    const auto pos = std::upper_bound(keys_.begin(), keys_.end(), k);
    // The index is taken before keys_.insert, because inserting into a deque invalidates its
    // iterators. samples_ uses the same index so the two deques stay aligned.
    const auto idx = pos - keys_.begin();
    keys_.insert(pos, k);
    samples_.insert(samples_.begin() + idx, std::move(sample));
  }
  // Trimming pops the smallest instant, so once the buffer is full, a late sample older than all
  // others is discarded as soon as it is inserted.
  while (samples_.size() > capacity) {
    keys_.pop_front();
    samples_.pop_front();
  }
}

std::optional<StateAt> SyncBuffer::sample_at(std::uint64_t t_us) {
  if (samples_.empty()) {
    ++frames_no_state;
    return std::nullopt;
  }
  const std::size_t n = samples_.size();
  // i is the first key at or after t. With keys 100, 200, 300: t = 250 gives i = 2, bracketed by
  // 200 and 300. t = 100 gives i = 0, which is answered unbracketed even though the match is
  // exact.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), t_us) - keys_.begin());
  if (i > 0 && i < n) {
    const JointSample& before = samples_[i - 1];
    const JointSample& after = samples_[i];
    const std::uint64_t interval = keys_[i] - keys_[i - 1];  // > 0: keys_[i-1] < t <= keys_[i]
    const double f = static_cast<double>(t_us - keys_[i - 1]) / static_cast<double>(interval);
    // f == 0.5 takes `after`. With t = 250 above, the nearest is 300 and the gap is 50.
    const bool take_before = f < 0.5;
    const JointSample& nearest = take_before ? before : after;
    const std::uint64_t nearest_key = take_before ? keys_[i - 1] : keys_[i];
    return StateAt{interpolate(i, before, after, interval, f), nearest.observation_id, abs_diff(nearest_key, t_us),
                   true};
  }
  // i == 0 means t is at or before the oldest key; i == n means t is after the newest key.
  const std::size_t at = i == 0 ? 0 : n - 1;
  const std::uint64_t gap = abs_diff(keys_[at], t_us);
  // With extrapolation_us 250'000 and newest key 1'000'000, t = 1'200'000 returns that sample (gap
  // 200'000). t = 1'300'000 is dropped and counted.
  if (gap <= extrapolation_us) return StateAt{samples_[at].joints, samples_[at].observation_id, gap, false};
  ++frames_extrapolation_dropped;
  return std::nullopt;
}

JointMap SyncBuffer::interpolate(std::size_t i, const JointSample& before, const JointSample& after,
                                 std::uint64_t interval_us, double f) const {
  // At either end of the buffer the missing neighbour leaves the tangent equal to the interval's
  // own secant s.
  const JointSample* prev = (i >= 2 && i - 2 < samples_.size()) ? &samples_[i - 2] : nullptr;
  const JointSample* next = (i + 1 < samples_.size()) ? &samples_[i + 1] : nullptr;
  const double h = static_cast<double>(interval_us) / 1'000'000.0;
  const double hp = prev ? seconds_between(prev->t_capture_us, before.t_capture_us) : 0.0;
  const double hn = next ? seconds_between(after.t_capture_us, next->t_capture_us) : 0.0;

  const double f2 = f * f;
  const double f3 = f2 * f;
  // Cubic Hermite basis: f = 0 yields p0 and f = 1 yields p1. At f = 0.5 the weights are 0.5,
  // 0.125, 0.5 and -0.125.
  const double h00 = 2.0 * f3 - 3.0 * f2 + 1.0;
  const double h10 = f3 - 2.0 * f2 + f;
  const double h01 = -2.0 * f3 + 3.0 * f2;
  const double h11 = f3 - f2;

  JointMap out;
  for (const auto& [name, p0] : before.joints) {
    // A joint absent from `after` keeps p1 = p0 and s = 0. pchip_tangent then returns 0 for both
    // tangents, so the value stays at p0.
    double p1 = p0;
    double s = 0.0;
    if (const auto a = after.joints.find(name); a != after.joints.end()) {
      p1 = a->second;
      s = (p1 - p0) / h;
    }
    double m0 = s;
    if (prev) {
      if (const auto p = prev->joints.find(name); p != prev->joints.end()) {
        // When prev and before share an instant, s stands in for the outer slope. The tangent
        // formula with ho = 0 then returns s itself.
        const double sp = hp > 0.0 ? (p0 - p->second) / hp : s;
        m0 = pchip_tangent(s, h, sp, hp);
      }
    }
    double m1 = s;
    if (next) {
      if (const auto nx = next->joints.find(name); nx != next->joints.end()) {
        const double sn = hn > 0.0 ? (nx->second - p1) / hn : s;
        m1 = pchip_tangent(s, h, sn, hn);
      }
    }
    // Only joints of `before` are iterated, so joints that appear only in `after` or a neighbour
    // never reach the result.
    out.emplace_hint(out.end(), name, h00 * p0 + h10 * h * m0 + h01 * p1 + h11 * h * m1);
  }
  return out;
}

void SyncBuffer::clear() {
  keys_.clear();
  samples_.clear();
}

std::optional<std::uint64_t> SyncBuffer::oldest_key() const {
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

std::optional<std::uint64_t> SyncBuffer::newest_key() const {
  if (keys_.empty()) return std::nullopt;
  return keys_.back();
}

// ----------------------------------------------------------------- VideoSync

VideoSync::VideoSync(const std::vector<std::string>& labels, std::optional<std::string> master,
                     std::uint64_t tol_us_, std::uint64_t max_wait_us_, std::uint64_t hold_us_)
    : tol_us(tol_us_), max_wait_us(max_wait_us_), hold_us(hold_us_), master_(std::move(master)) {
  // add_camera drops repeated labels and rebuilds others_, so no master is in others_.
  for (const auto& l : labels) add_camera(l);
}

void VideoSync::add_camera(std::string_view label) {
  // The transparent comparator lets a string_view look up the map without building a string.
  if (cameras_.find(label) != cameras_.end()) return;
  CameraQueue q;
  q.label = std::string(label);
  cameras_.emplace(q.label, std::move(q));
  labels_.emplace_back(label);
  refresh_others();
}

void VideoSync::refresh_others() {
  others_.clear();
  for (const auto& l : labels_)
    if (!master_ || l != *master_) others_.push_back(l);
}

void VideoSync::on_camera_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                                std::uint64_t now_us) {
  add_camera(label);
  const CameraFrame frame{capture_us, frame_id};
  // The master frame queues its trigger (instant = capture, arrival = now) before it joins its own
  // queue. Since the master is not in others_, caught_up and build_row never consult its queue;
  // the trigger carries the frame.
  if (master_ && label == *master_) queue_trigger(RowTrigger{frame, std::nullopt, now_us, capture_us});
  CameraQueue& q = cameras_.find(label)->second;
  ++q.frames_seen;
  const auto pos = std::upper_bound(q.frames.begin(), q.frames.end(), capture_us,
                                    [](std::uint64_t t, const CameraFrame& f) { return t < f.capture_us; });
  q.frames.insert(pos, frame);
  while (q.frames.size() > CameraQueue::kBound) q.frames.pop_front();
}

void VideoSync::queue_trigger(RowTrigger t) {
  // Triggers leave only when rows are emitted; a host that stops ticking
  // while frames keep arriving must not grow the queue without end.
  if (rows_.size() >= kMaxTriggers) {
    // Erasing the front of a vector shifts up to kMaxTriggers - 1 entries.
    rows_.erase(rows_.begin());
    ++triggers_dropped;
  }
  rows_.push_back(std::move(t));
}

void VideoSync::count_unsynced_frame(std::string_view label) {
  add_camera(label);
  CameraQueue& q = cameras_.find(label)->second;
  ++q.frames_seen;
  ++q.frames_unsynced;
}

void VideoSync::on_state(JointSample sample, std::uint64_t now_us) {
  // The trigger copies the sample before the next line moves it into the buffer; reversing the two
  // lines would queue a moved-from sample.
  if (!master_) queue_trigger(RowTrigger{std::nullopt, sample, now_us, sample.t_capture_us});
  buffer_.insert(std::move(sample));
}

void VideoSync::clear_queues() {
  for (auto& [label, q] : cameras_) q.frames.clear();
  buffer_.clear();
  rows_.clear();
}

bool VideoSync::caught_up(const RowTrigger& t, std::uint64_t age) const {
  bool ok = true;
  for (const auto& label : others_) {
    const auto it = cameras_.find(label);
    // A camera with no frames, or whose newest frame is before the instant, holds the row until
    // max_wait_us.
    if (it == cameras_.end() || it->second.frames.empty() || it->second.frames.back().capture_us < t.t_us) {
      ok = false;
      break;
    }
  }
  if (!t.state) {
    // A camera row also waits (up to hold_us) for joint state at or after
    // its instant, so its pose is interpolated rather than extrapolated.
    const auto newest = buffer_.newest_key();
    // A camera trigger is ready once state exists at or after its instant, or once it has waited
    // hold_us.
    ok = ok && ((newest && *newest >= t.t_us) || age >= hold_us);
  }
  return ok;
}

std::optional<SyncedRow> VideoSync::build_row(const RowTrigger& t) {
  SyncedRow row;
  row.t_us = t.t_us;
  if (t.state) {
    // A state trigger carries its own pose, so it needs no lookup and always yields a row.
    row.joints = t.state->joints;
    row.observation_id = t.state->observation_id;
    row.gap_us = 0;
    row.bracketed = true;
  } else {
    auto pose = buffer_.sample_at(t.t_us);
    // No pose means no row; rows_emitted is not counted, and emit_rows has already removed the
    // trigger.
    if (!pose) return std::nullopt;
    row.joints = std::move(pose->joints);
    row.observation_id = pose->observation_id;
    row.gap_us = pose->gap_us;
    row.bracketed = pose->bracketed;
  }

  std::size_t captures = 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  // The first capture sets both lo and hi; later ones widen the range.
  const auto note_capture = [&](std::uint64_t c) {
    lo = captures == 0 ? c : std::min(lo, c);
    hi = captures == 0 ? c : std::max(hi, c);
    ++captures;
  };

  if (master_ && t.master_frame) {
    row.frames.emplace(*master_, *t.master_frame);
    note_capture(t.master_frame->capture_us);
  }
  for (const auto& label : others_) {
    const CameraFrame* candidate = nullptr;
    if (const auto it = cameras_.find(label); it != cameras_.end()) {
      const auto& frames = it->second.frames;
      const auto after = std::lower_bound(frames.begin(), frames.end(), t.t_us,
                                          [](const CameraFrame& f, std::uint64_t v) { return f.capture_us < v; });
      const CameraFrame* a = after != frames.end() ? &*after : nullptr;
      const CameraFrame* b = after != frames.begin() ? &*std::prev(after) : nullptr;
      // With t = 1000 and frames at 990 and 1012, b is 10 away and a is 12 away, so b is picked.
      if (a && b)
        candidate = (t.t_us - b->capture_us) <= (a->capture_us - t.t_us) ? b : a;  // the earlier on a tie
      else
        candidate = a ? a : b;
    }
    // A frame further than tol_us from the instant leaves the camera listed in `missing`.
    if (candidate && abs_diff(candidate->capture_us, t.t_us) <= tol_us) {
      row.frames.emplace(label, *candidate);
      note_capture(candidate->capture_us);
    } else {
      row.missing.push_back(label);
    }
  }

  row.exact = row.gap_us == 0;
  // A row with fewer than two frames reports skew 0.
  row.skew_us = captures >= 2 ? hi - lo : 0;
  ++rows_emitted;
  if (!row.missing.empty()) ++rows_incomplete;
  return row;
}

void VideoSync::trim_cameras() {
  // With no pending triggers nothing is trimmed, and queues are bounded only by kBound.
  if (rows_.empty() || others_.empty()) return;
  std::uint64_t oldest = rows_.front().t_us;
  for (const auto& r : rows_) oldest = std::min(oldest, r.t_us);
  // The horizon is the oldest pending instant minus one second, clamped at 0. Frames before it are
  // stale; of 100 stale frames, the earliest 36 are erased and the 64 nearest the horizon stay.
  const std::uint64_t horizon = oldest >= kTrimHorizonUs ? oldest - kTrimHorizonUs : 0;
  for (const auto& label : others_) {
    const auto it = cameras_.find(label);
    if (it == cameras_.end()) continue;
    auto& frames = it->second.frames;
    const auto stale = static_cast<std::size_t>(
        std::lower_bound(frames.begin(), frames.end(), horizon,
                         [](const CameraFrame& f, std::uint64_t v) { return f.capture_us < v; }) -
        frames.begin());
    if (stale > kTrimKeep) frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(stale - kTrimKeep));
  }
}

std::vector<SyncedRow> VideoSync::emit_rows(const RowFigures& core, std::uint64_t now_us, double wall_ms) {
  std::vector<SyncedRow> out;
  // Walk the queue once, emitting ready triggers and compacting the rest in
  // place so their order is kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    RowTrigger& t = rows_[i];
    // Age is 0 when now precedes the arrival, so a clock step back never underflows.
    const std::uint64_t age = now_us >= t.arrival_us ? now_us - t.arrival_us : 0;
    if (age >= max_wait_us || caught_up(t, age)) {
      if (auto row = build_row(t)) out.push_back(std::move(*row));
    } else {
      // Waiting triggers are packed to the front in their original order; the tail is erased after
      // the loop.
      if (kept != i) rows_[kept] = std::move(t);
      ++kept;
    }
  }
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(kept), rows_.end());

  trim_cameras();

  // Triggers leave the queue in arrival order, which can differ from instant order. The stable
  // sort fixes this while keeping equal instants in queue order.
  std::stable_sort(out.begin(), out.end(), [](const SyncedRow& a, const SyncedRow& b) { return a.t_us < b.t_us; });

  for (const auto& row : out) {
    if (core.frames_synced) ++*core.frames_synced;
    if (core.sink) {
      std::optional<double> glass;
      // Glass time is now minus the capture's wall time. With vepoch 1'000'000 ms, t_us 2'000'000
      // and wall_ms 1'002'150, this gives 150 ms.
      if (core.vepoch_wall) glass = wall_ms - (*core.vepoch_wall + static_cast<double>(row.t_us) / 1000.0);
      core.sink->on_synced_row(row, glass, static_cast<double>(row.gap_us) / 1000.0);
    }
  }

  if (core.newest_row && !out.empty()) {
    const SyncedRow* pick = &out.front();
    for (const auto& row : out)
      if (row.observation_id >= pick->observation_id) pick = &row;  // the later one among equals
    bool recent = true;
    if (core.latest_capture_us) {
      // The floor clamps at 0 when the latest capture is younger than max_wait_us.
      const std::uint64_t floor =
          *core.latest_capture_us >= core.max_wait_us ? *core.latest_capture_us - core.max_wait_us : 0;
      recent = pick->t_us >= floor;
    }
    auto& stored = *core.newest_row;
    // The stored row changes only for a strictly larger id, so an equal id never replaces it.
    if (recent && (!stored || pick->observation_id > stored->observation_id)) stored = *pick;
  }
  return out;
}

}  // namespace teleop::protocol
