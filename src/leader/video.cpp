// Received video on the leader: tracks and their labels, keyframe recovery,
// frame acceptance onto the robot's session clock, parked frames, the join
// tolerance and the received-video reports.
#include <algorithm>
#include <cmath>

#include "image/image.hpp"
#include "leader/shared.hpp"
#include "leader/take.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"
#include "util/text.hpp"

namespace teleop::leader {

using protocol::SyncedRow;
using transport::RemoteFrame;
using transport::RemoteTrack;

using detail::take;

namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
constexpr std::int64_t kNtpUnixOffsetUs = 2'208'988'800LL * 1'000'000LL;
// No robot session runs for a year: an instant further on is a stamp that
// cannot be placed (a wrapped or forged NTP value), not a frame to join.
constexpr std::int64_t kMaxCaptureUs = 366LL * 86'400LL * 1'000'000LL;

// Finds the value under `label`, inserting a default-constructed one when absent; a `std::string`
// key is built only for a new label, so lookups of known labels allocate nothing.
template <class Map>
auto& entry(Map& map, std::string_view label) {
  auto it = map.find(label);
  if (it == map.end()) it = map.emplace(std::string(label), typename Map::mapped_type{}).first;
  return it->second;
}

// A copy of the entry under `key`, none when absent or the lock is broken.
template <class Map>
std::optional<typename Map::mapped_type> copy_of(util::NamedMutex<Map>& m, std::string_view key) {
  // A broken lock and a missing key both give none, so callers cannot tell them apart; the copy is
  // made while the guard is still held.
  auto g = take(m);
  if (!g) return std::nullopt;
  const auto it = (*g)->find(key);
  if (it == (*g)->end()) return std::nullopt;
  return it->second;
}

// The items of the ring under `label`, oldest first.
template <class Map>
auto ring_items(const Map& map, std::string_view label) {
  using Item = std::remove_cvref_t<decltype(map.begin()->second[0])>;
  // Unknown labels give an empty vector; otherwise the ring is read by index from 0 to size, which
  // the ring presents oldest first.
  std::vector<Item> out;
  const auto it = map.find(label);
  if (it == map.end()) return out;
  for (std::size_t i = 0; i < it->second.size(); ++i) out.push_back(it->second[i]);
  return out;
}

}  // namespace

// ------------------------------------------------------------ keyframe recovery

bool KeyframeRecovery::due(double now) {
  // Requests are allowed only inside an open recovery window and at least kSpacingS after the
  // previous one, whether that one came from here or from `note_request`; a granted request is
  // counted and stamped.
  if (now < window_end_ && now - last_request_ >= kSpacingS) {
    ++requests_;
    last_request_ = now;
    return true;
  }
  return false;
}

// Records a request sent by another path, such as the subscription schedule, so `due` spaces its
// next request from this one.
void KeyframeRecovery::note_request(double now) {
  ++requests_;
  last_request_ = now;
}

// Circular history of the last kHistory gaps: until it is full, a gap is written after the newest;
// once full, it overwrites the oldest at `head_` and `head_` advances, so with a history of 4 and
// head 0 the fifth gap replaces slot 0 and head becomes 1.
void KeyframeRecovery::push_gap(std::uint32_t gap) {
  if (count_ < kHistory) {
    gaps_[(head_ + count_++) % kHistory] = gap;
  } else {
    gaps_[head_] = gap;
    head_ = (head_ + 1) % kHistory;
  }
}

// Detects a stall, meaning an RTP timestamp gap much larger than the median of recent gaps, and
// returns whether a keyframe request should go out now.
bool KeyframeRecovery::observe(std::uint32_t rtp_ts, std::optional<std::uint64_t> packets_lost, double now) {
  // Compared against the previous loss report before that report is replaced. A stall with no rise
  // in the lost-packet count reads as a frame the sender skipped at capture, not one lost in
  // transit; both reports must be present.
  const bool no_new_loss = last_lost_ && packets_lost && *packets_lost <= *last_lost_;
  if (packets_lost) last_lost_ = packets_lost;

  // The first frame only seeds the previous timestamp.
  const std::optional<std::uint32_t> prev = std::exchange(last_rtp_, rtp_ts);
  if (!prev) return false;
  // Unsigned subtraction keeps wraparound correct: a previous stamp of 0xFFFFFFF0 followed by 0x10
  // gives a gap of 32. A gap of zero or one that is negative as a signed value (a repeat or
  // backward jump) clears the history.
  const std::uint32_t gap = rtp_ts - *prev;
  if (static_cast<std::int32_t>(gap) <= 0) {
    head_ = 0;
    count_ = 0;
    return false;
  }

  // The median is taken only once kMinGaps gaps are held. The copy is partially sorted so that
  // element count/2 is the middle one; for an even count this is the upper of the two middle
  // values.
  if (count_ >= kMinGaps) {
    std::array<std::uint32_t, kHistory> sorted;
    for (std::size_t i = 0; i < count_; ++i) sorted[i] = gaps_[(head_ + i) % kHistory];
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
    std::nth_element(sorted.begin(), mid, sorted.begin() + static_cast<std::ptrdiff_t>(count_));
    // A stalled gap is never pushed into the history, so it cannot inflate the median that later
    // gaps are judged against.
    if (static_cast<double>(gap) > kStallFactor * static_cast<double>(*mid)) {
      if (no_new_loss) {
        ++skipped_;
        return false;
      }
      ++stalls_;
      // A new recovery is counted only when no window is open; a stall inside an open window just
      // extends it by kWindowS.
      if (now >= window_end_) ++recoveries_;
      window_end_ = now + kWindowS;
      return due(now);
    }
  }
  push_gap(gap);
  // Ordinary gaps still call `due`, so requests keep flowing at kSpacingS until the window closes.
  return due(now);
}

// ------------------------------------------------------------ tracks

// Only the adopted robot's tracks feed the join: another peer's camera would
// otherwise land under a label the robot announced. Every track is kept
// (a restarted robot may publish before it announces and is re-adopted),
// but one of a peer other than the adopted robot is marked foreign and its
// frames go nowhere. Each adoption re-marks the tracks
// (`mark_foreign_tracks`), and the check after the insert closes the race
// with an adoption running meanwhile.
bool LeaderShared::foreign_peer(std::string_view peer_id) {
  // A broken lock makes every peer foreign. With no robot adopted yet, no peer is foreign.
  auto robot = take(robot_peer_);
  return !robot || (**robot && ***robot != peer_id);
}

void LeaderShared::mark_foreign_tracks(std::string_view robot) {
  auto g = take(tracks_);
  if (!g) return;
  // Every stored track is re-judged against the newly adopted robot, including tracks that were
  // marked foreign earlier.
  for (auto& [id, st] : **g) st.foreign = st.track.peer_id != robot;
}

void LeaderShared::on_track(RemoteTrack track) {
  std::optional<std::string> label;
  std::string_view how;
  // Judged before the locks are taken; the recheck after the insert covers an adoption that lands
  // in between.
  const bool foreign = foreign_peer(track.peer_id);
  const double now = clock_->mono_s();
  {
    // The label is looked up and the track stored in one hold of the first
    // "leader labels" lock, so an announce naming the producer cannot slip
    // in between and leave the track unnamed for good.
    auto labels = take(labels_);
    if (!labels) return;
    // A non-empty label from the track's own metadata wins; an empty one falls through to the
    // producer lookup.
    if (track.label && !track.label->empty()) {
      label = *track.label;
      how = "meta_data";
    } else if (track.producer_id) {
      how = "producer_id";
      // A producer id with no announced label leaves the track unnamed, while `how` still records
      // the producer path.
      if (const auto it = (*labels)->find(*track.producer_id); it != (*labels)->end()) label = it->second;
    }
    // The `tracks_` lock is taken while `labels_` is held, which fixes the order of these two
    // locks.
    auto tracks = take(tracks_);
    if (!tracks) return;
    TrackState st;
    // `armed_at` starts the subscription keyframe schedule in `subscription_keyframes`.
    st.armed_at = now;
    st.track = track;
    st.foreign = foreign;
    // The label is shared so that `on_video` copies only a pointer while the lock is held. Because
    // of `insert_or_assign` below, a repeated track id replaces the old state and its counters.
    if (label) st.label = std::make_shared<const std::string>(*label);
    (*tracks)->insert_or_assign(track.track_id, std::move(st));
  }
  // Only a track that was judged non-foreign needs the recheck.
  if (!foreign && foreign_peer(track.peer_id)) {
    auto tracks = take(tracks_);
    if (!tracks) return;
    if (const auto it = (*tracks)->find(track.track_id); it != (*tracks)->end()) it->second.foreign = true;
  }
  // Events are pushed after every lock is released.
  if (label) {
    push_event(OperatorEvent{OperatorEvent::TrackNamed{how, util::lossy_utf8(*label)}});
  } else {
    push_event(OperatorEvent{OperatorEvent::TrackUnnamed{printable_track(std::move(track))}});
  }
  request_descriptor();
}

// Each text field is passed through `lossy_utf8` so the track can appear in an operator event.
RemoteTrack LeaderShared::printable_track(RemoteTrack t) {
  t.track_id = util::lossy_utf8(t.track_id);
  t.peer_id = util::lossy_utf8(t.peer_id);
  if (t.label) t.label = util::lossy_utf8(*t.label);
  if (t.producer_id) t.producer_id = util::lossy_utf8(*t.producer_id);
  return t;
}

// Frames of unknown or foreign tracks are dropped before anything is counted.
void LeaderShared::on_video(RemoteFrame frame) {
  const double now = clock_->mono_s();
  bool ask = false;
  std::shared_ptr<const std::string> label;
  {
    auto tracks = take(tracks_);
    if (!tracks) return;
    const auto it = (*tracks)->find(frame.track_id);
    if (it == (*tracks)->end() || it->second.foreign) return;
    TrackState& st = it->second;
    ++st.frames;
    // Stall detection runs for unnamed tracks as well, so recovery does not wait for a label.
    ask = st.recovery.observe(frame.rtp_timestamp, frame.packets_lost, now);
    if (st.label) {
      label = st.label;
    } else {
      ++st.frames_before_identity;
      // An unnamed track keeps only its latest frame, which overwrites any earlier pending frame.
      if (st.pending) {
        *st.pending = frame;
      } else {
        st.pending = frame;
      }
      st.pending_arrival_s = now;
    }
  }
  // The keyframe request is made after the tracks lock is released; an unnamed track passes no
  // label.
  if (ask) {
    request_keyframe(frame.track_id, label ? std::optional<std::string_view>(*label) : std::nullopt, "recovery");
  }
  // Frames of unnamed tracks go no further than the pending slot.
  if (!label) return;

  if (auto rx = take(rxvideo_)) {
    RxVideoState& s = entry(**rx, *label);
    ++s.frames;
    // The size changes only when `jpeg_info` parses the pixels.
    if (auto size = image::jpeg_info(frame.pixels)) s.size = *size;
    if (s.last_arrival) {
      const double dt = (now - *s.last_arrival) * 1000.0;
      s.last_arrival = now;
      // Exponential average with weight 0.1: a 33.3 ms average and a 50 ms gap give 34.97 ms. Gaps
      // outside (0, 1000) ms are not averaged, but the arrival time still moves on.
      if (dt > 0.0 && dt < 1000.0) s.interval_ms = s.interval_ms ? 0.1 * dt + 0.9 * *s.interval_ms : dt;
    } else {
      s.last_arrival = now;
    }
  }
  accept_frame(*label, frame, now);
}

// ------------------------------------------------------------ acceptance

std::optional<std::uint64_t> LeaderShared::capture_us(std::uint64_t ntp, double vepoch_wall_ms) {
  // NTP is 32.32 fixed-point seconds since 1900. The result is microseconds since the video epoch,
  // which is given in Unix milliseconds.
  const double epoch_us = vepoch_wall_ms * 1000.0;
  // Beyond ±2^63 µs the saturated value would stand for a different epoch.
  if (!(std::fabs(epoch_us) < 9.2e18)) return std::nullopt;
  const auto epoch = util::saturating_cast<std::int64_t>(epoch_us);
  const auto seconds = static_cast<std::int64_t>(ntp >> 32);
  const std::uint64_t fraction = ntp & 0xFFFF'FFFFu;
  // `fraction * 1e6` stays below 2^52, and adding 2^31 before the shift rounds to the nearest
  // microsecond: 0x80000000 gives 500000.
  const auto fraction_us = static_cast<std::int64_t>((fraction * 1'000'000u + (1ull << 31)) >> 32);
  std::int64_t us = seconds * 1'000'000 + fraction_us;  // at most about 4.3e15: no overflow
  // Example: 2208988800 + 1000 NTP seconds with an epoch of 1000000 ms leaves 2208988800e6 after
  // this step and 0 after the offset below.
  if (__builtin_sub_overflow(us, epoch, &us)) return std::nullopt;
  if (__builtin_sub_overflow(us, kNtpUnixOffsetUs, &us)) return std::nullopt;
  // Instants before the epoch, or more than kMaxCaptureUs after it, cannot be placed.
  if (us < 0 || us > kMaxCaptureUs) return std::nullopt;
  return static_cast<std::uint64_t>(us);
}

// The tolerance is the fixed floor or tol_periods_ times the longer of the bound period and the
// longest measured period. With a bound of 10 fps, a longest period of 33 ms and tol_periods_ 1.5,
// the second term is 150 ms.
double LeaderShared::tolerance_for(double longest_ms) {
  double bound_ms = 0.0;
  if (auto bound = take(fps_bound_); bound && **bound) bound_ms = 1000.0 / static_cast<double>(***bound);
  return util::max_ignoring_nan(tol_ms_, tol_periods_ * std::max(bound_ms, longest_ms));
}

void LeaderShared::accept_frame(std::string_view label, const RemoteFrame& frame, double arrival_s) {
  std::optional<double> vepoch;
  {
    auto core = take(core_);
    if (!core) return;
    // The epoch is read under a short hold of the core lock, released before any other lock is
    // taken.
    vepoch = (*core)->vepoch_wall();
  }
  if (!frame.capture_ntp) {
    mark_unsynced(label);
    return;
  }
  // A stamped frame that arrives before the epoch is known waits in the park until `drain_park`
  // replays it.
  if (!vepoch) {
    park(label, frame, arrival_s);
    return;
  }
  const std::optional<std::uint64_t> capture = capture_us(*frame.capture_ntp, *vepoch);
  if (!capture) {
    mark_unsynced(label);
    return;
  }
  if (too_late(label, *capture, arrival_s)) return;

  // Ids per label run one past the newest id in the ring, so an empty ring restarts at 1.
  std::uint32_t id = 1;
  {
    auto store = take(pixels_);
    if (!store) return;
    PixelRing& ring = entry(**store, label);
    if (!ring.empty()) id = ring.back().id + 1;
    ring.push_with([&](PixelEntry& e) {
      e.id = id;
      e.pixels = frame.pixels;
    });
  }

  bool measured = false;
  double longest = 0.0;
  {
    auto periods = take(periods_);
    if (!periods) return;
    auto it = (*periods)->find(label);
    // A label's first frame seeds `last_capture_us` with its own capture, so its interval is 0 and
    // no period is measured.
    if (it == (*periods)->end()) it = (*periods)->emplace(std::string(label), PeriodState{*capture, 0.0}).first;
    PeriodState& p = it->second;
    const double interval_ms =
        static_cast<double>(*capture >= p.last_capture_us ? *capture - p.last_capture_us : 0) / 1000.0;
    p.last_capture_us = *capture;
    if (interval_ms > 0.0 && interval_ms < 1000.0) {
      p.period_ms = p.period_ms == 0.0 ? interval_ms : 0.1 * interval_ms + 0.9 * p.period_ms;
      // The longest period across all labels drives the tolerance.
      for (const auto& [_, q] : **periods) longest = std::max(longest, q.period_ms);
      measured = true;
    }
  }

  std::optional<std::uint64_t> update_us;
  if (measured) {
    const double tol = tolerance_for(longest);
    auto current = take(join_tolerance_ms_);
    if (!current) return;
    // The stored tolerance changes only on a shift of 1 ms or more, or when the new value is NaN,
    // so the core is not updated on every frame.
    if (!(std::fabs(tol - **current) < 1.0)) {
      **current = tol;
      update_us = util::saturating_cast<std::uint64_t>(tol * 1000.0);
    }
  }

  const auto now_us = util::saturating_cast<std::uint64_t>(clock_->mono_s() * 1e6);
  const double wall = clock_->wall_ms();
  auto core = take(core_);
  if (!core) return;
  // Without video sync in the core, the new tolerance is kept only in `join_tolerance_ms_`.
  if (update_us && (*core)->has_video_sync()) (*core)->set_join_tolerance(*update_us);
  (*core)->on_camera_frame(label, *capture, id, now_us);
  std::vector<SyncedRow> rows = (*core)->emit_rows(now_us, wall);
  if (rows.empty()) return;
  // Queued before the core is let go: the joiner has counted these rows, and
  // a reader of that count followed by a tick must find every one of them.
  // Released in between, the tick could swap the queue first and leave the
  // rows for a tick that may never come.
  auto q = take(queue_);
  if (!q) return;
  for (auto& row : rows) (*q)->push((*q)->rows, std::move(row));
}

// Judged on its arrival, before the frame reaches the pixel store or the
// joiner: a frame that came too late is neither shown nor recorded.
bool LeaderShared::too_late(std::string_view label, std::uint64_t capture_us, double arrival_s) {
  // A broken lock counts the frame as on time, so it continues down the pipeline.
  const auto arrival_us = util::saturating_cast<std::int64_t>(arrival_s * 1e6);
  {
    auto g = take(late_);
    if (!g) return false;
    Late& late = **g;
    // Each label gets its own camera state on first use, judged against the shared `late.states`.
    if (!entry(late.cameras, label)
             .late(util::saturating_signed(capture_us), arrival_us,
                   late.states)) {
      return false;
    }
  }
  // Counted with an atomic after the lock is released.
  frames_late_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void LeaderShared::park(std::string_view label, const RemoteFrame& frame, double arrival_s) {
  bool evicted = false;
  {
    auto g = take(park_);
    if (!g) return;
    auto it = (*g)->frames.find(label);
    if (it == (*g)->frames.end()) {
      it = (*g)->frames.emplace(std::string(label), ParkRing{}).first;
      // Counts labels added since the last drain, because `drain_park` replaces the whole `Park`.
      ++(*g)->labels;
    }
    // This release store pairs with the acquire load in `drain_park`.
    parked_any_.store(true, std::memory_order_release);
    // When the ring is full, the push replaces its oldest frame, and that frame is counted as
    // unsynced.
    evicted = it->second.size() == ParkRing::capacity;
    it->second.push_with([&](ParkedFrame& slot) {
      slot.frame = frame;
      slot.arrival_s = arrival_s;
    });
  }
  if (evicted) mark_unsynced(label);
}

void LeaderShared::drain_park() {
  // This cheap check skips both locks when nothing has been parked.
  if (!parked_any_.load(std::memory_order_acquire)) return;
  {
    auto g = take(park_);
    // The park lock is released before the core lock is taken, so the two are never held together.
    if (!g || (*g)->frames.empty()) return;
  }
  {
    auto core = take(core_);
    // Replay waits for both an epoch and video sync.
    if (!core || !(*core)->vepoch_wall() || !(*core)->has_video_sync()) return;
  }
  Park taken;
  {
    auto g = take(park_);
    if (!g) return;
    // The whole park is swapped out and the flag cleared under one hold. Frames are replayed after
    // the lock is released, so `accept_frame` can take its own locks, and any frame parked again
    // goes into the fresh park.
    taken = std::exchange(**g, Park{});
    parked_any_.store(false, std::memory_order_release);
  }
  for (const auto& [label, ring] : taken.frames) {
    // Labels are replayed in map order, each ring oldest first.
    for (std::size_t i = 0; i < ring.size(); ++i) accept_frame(label, ring[i].frame, ring[i].arrival_s);
  }
}

// An unsynced frame is counted here and still counted by the core as a camera frame, then reported
// to the operator.
void LeaderShared::mark_unsynced(std::string_view label) {
  if (auto g = take(unsynced_)) ++**g;
  if (auto core = take(core_)) (*core)->count_camera_frame(label);
  push_event(OperatorEvent{OperatorEvent::FrameUnsynced{util::lossy_utf8(label)}});
}

// Recomputes the tolerance from the current periods without storing it.
double LeaderShared::sync_tolerance_ms() {
  double longest = 0.0;
  if (auto periods = take(periods_)) {
    for (const auto& [_, p] : **periods) longest = std::max(longest, p.period_ms);
  }
  return tolerance_for(longest);
}

void LeaderShared::set_join_tolerance_ms(double tol_ms) {
  if (auto g = take(join_tolerance_ms_)) **g = tol_ms;
}

// Sends up to five requests per track, at 0, 0.25, 0.75, 1.5 and 3 s after `armed_at`, and at most
// one per track per call. At 1.0 s with two already sent, the 0.75 s slot fires.
void LeaderShared::subscription_keyframes(double now) {
  static constexpr double kDelays[] = {0.0, 0.25, 0.75, 1.5, 3.0};
  struct Due {
    std::string track_id;
    std::optional<std::string> label;
  };
  std::vector<Due> due;
  {
    auto tracks = take(tracks_);
    if (!tracks) return;
    for (auto& [id, st] : **tracks) {
      if (!st.armed_at || st.foreign) continue;
      const std::uint64_t k = st.subscribe_requests;
      if (k >= std::size(kDelays) || !(now - *st.armed_at >= kDelays[k])) continue;
      ++st.subscribe_requests;
      // After the fifth request the track is disarmed and skipped from then on.
      if (st.subscribe_requests >= std::size(kDelays)) st.armed_at.reset();
      due.push_back(Due{id, st.label ? std::optional<std::string>(*st.label) : std::nullopt});
    }
  }
  // Requests go out after the tracks lock is released. The lock is briefly retaken to tell
  // recovery, and a track removed meanwhile is skipped.
  for (const Due& d : due) {
    {
      auto tracks = take(tracks_);
      if (!tracks) return;
      const auto it = (*tracks)->find(d.track_id);
      if (it == (*tracks)->end()) continue;
      it->second.recovery.note_request(now);
    }
    request_keyframe(d.track_id, d.label, "subscribe");
  }
}

// ------------------------------------------------------------ reports

std::vector<util::json::Map> LeaderShared::video_track_reports() {
  // A named track's id is built from its label, an unnamed one's from its track id.
  std::vector<util::json::Map> out;
  auto tracks = take(tracks_);
  if (!tracks) return out;
  for (const auto& [id, st] : **tracks) {
    const std::string track_id = util::lossy_utf8(id);
    util::json::Map r;
    r["type"] = "videoTrack";
    if (st.label) {
      const std::string label = util::lossy_utf8(*st.label);
      r["id"] = "vtrack-" + label;
      r["label"] = label;
    } else {
      r["id"] = "vtrack-" + track_id;
      r["label"] = nullptr;
    }
    r["track"] = track_id;
    r["frames"] = st.frames;
    r["framesBeforeIdentity"] = st.frames_before_identity;
    r["keyframesRequested"] = st.recovery.requests();
    r["framesMissing"] = st.recovery.stalls();
    r["keyframeRecoveries"] = st.recovery.recoveries();
    r["framesSkippedAtCapture"] = st.recovery.skipped();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<util::json::Map> LeaderShared::received_video_reports(double timestamp_ms) {
  std::vector<util::json::Map> out;
  auto rx = take(rxvideo_);
  if (!rx) return out;
  for (const auto& [raw_label, s] : **rx) {
    const std::string label = util::lossy_utf8(raw_label);
    util::json::Map r;
    r["type"] = "teleop-received-video";
    r["id"] = "rxvideo-" + label;
    r["timestamp"] = timestamp_ms;
    r["label"] = label;
    r["framesReceived"] = s.frames;
    // The rate comes from the smoothed arrival interval, so 40 ms reports 25 fps. Width and height
    // appear only after a JPEG has been parsed.
    if (s.interval_ms && *s.interval_ms > 0.0) r["receivedFpsCurrent"] = util::round_to(1000.0 / *s.interval_ms, 2);
    if (s.size) {
      r["frameWidthCurrent"] = s.size->first;
      r["frameHeightCurrent"] = s.size->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ------------------------------------------------------------ readings

std::optional<TrackState> LeaderShared::track(std::string_view track_id) { return copy_of(tracks_, track_id); }

// A copy of the label's ring, oldest first; empty for a broken lock or an unknown label.
std::vector<PixelEntry> LeaderShared::pixels(std::string_view label) {
  auto g = take(pixels_);
  return g ? ring_items(**g, label) : std::vector<PixelEntry>{};
}

std::vector<RemoteFrame> LeaderShared::parked(std::string_view label) {
  auto g = take(park_);
  std::vector<RemoteFrame> out;
  if (!g) return out;
  // The frames are moved out of copies, so the park itself is left unchanged.
  for (ParkedFrame& parked : ring_items((*g)->frames, label)) out.push_back(std::move(parked.frame));
  return out;
}

std::size_t LeaderShared::parked_labels() {
  auto g = take(park_);
  return g ? (*g)->labels : 0;
}

std::optional<PeriodState> LeaderShared::period(std::string_view label) { return copy_of(periods_, label); }

// A broken lock reads as 0 here, as does the count in `frames_unsynced`.
double LeaderShared::join_tolerance_ms() {
  auto g = take(join_tolerance_ms_);
  return g ? **g : 0.0;
}

std::optional<std::uint32_t> LeaderShared::fps_bound() {
  auto g = take(fps_bound_);
  return g ? **g : std::nullopt;
}

std::optional<std::string> LeaderShared::label_of_producer(std::string_view producer_id) {
  return copy_of(labels_, producer_id);
}

std::uint64_t LeaderShared::frames_unsynced() {
  auto g = take(unsynced_);
  return g ? **g : 0;
}

std::optional<RxVideoState> LeaderShared::rxvideo(std::string_view label) { return copy_of(rxvideo_, label); }

}  // namespace teleop::leader
