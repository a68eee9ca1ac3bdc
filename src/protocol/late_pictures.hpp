#pragma once
// The age bound on received pictures. A picture shown or recorded long after
// its capture is worse than none: an operator acts on a scene that is gone.
// A receiver that falls behind (a loaded machine, a room that queues, a
// decoder that stalls and catches up) drops such pictures and counts them,
// so that latency stays bounded instead of growing with the overload.
//
// The sender's capture instant and the receiver's arrival instant are on two
// clocks, whose offset is unknown (and, on a host-driven clock, arbitrary),
// and a route may get slower for good or a clock may step. A picture's own
// delay cannot tell these from a queue of pictures: a backlog that stands or
// drains looks as steady as a clock that stepped. The robot's state frames
// can: they carry instants on the same robot clock as the pictures and come
// on another lane, so their delay moves with a clock step, a drift or a
// slower route, and not with a video queue. So each picture's delay is taken
// relative to the state frames' quickest recent delay (`StateDelays`), and
// that offset is judged against the quickest the stream has shown.
//
// The quickest offset is lowered only by a whole half second of pictures
// (at least three) quicker than it (the slowest of them), never by one
// picture: a forged stamp, or a picture that came before the state frame
// showing a clock step, would otherwise make every later picture look late.
// When the state frames' delay falls well below the one the quickest offset
// was learned against, the offsets were learned on a state lane slower than
// it is now (its first frames held up while it opened, a while of its own
// congestion) or the robot's clock stepped ahead: the quickest offset is
// learned afresh, keeping the pictures meanwhile. It is never raised,
// so no queue, however long it stands, becomes the norm. A route that got
// slower or a clock that stepped back costs the pictures of at most one
// second, until the state frames' window has seen only the new delay.
//
// Until a receiver has heard a state frame the pictures' delays are judged
// on their own, as before any reference: against their quickest delay,
// which creeps up kBaselineCreepPerS of capture time for the two crystals'
// drift, and which a second of steadily late pictures replaces.
#include <cstdint>
#include <optional>

namespace teleop::protocol {

// How much later than the stream's quickest delivery a picture may arrive.
inline constexpr std::int64_t kPictureLateBoundUs = 250'000;
// Without a reference: how far the baseline may rise per second of capture
// time (1 ms), and how long every picture may be late before the baseline is
// taken anew.
inline constexpr std::int64_t kBaselineCreepPerS = 1'000;
inline constexpr std::int64_t kRebaselineAfterUs = 1'000'000;
// The span of arrival time over which the state frames' quickest delay, and
// the pictures' quickest offset, are taken.
inline constexpr std::int64_t kDelayWindowUs = 500'000;
// How far the state frames' delay may fall below the one the quickest
// offset was learned against before it is learned afresh.
inline constexpr std::int64_t kRelearnBelowUs = 50'000;

// The quickest delay of the robot's state frames over the last one to two
// windows of arrival time in which frames came: falls at once with a quicker
// frame, rises once a whole window has passed at the higher delay.
class StateDelays {
 public:
  // A state frame captured at `instant_us` (robot clock) arriving at
  // `arrival_us` (receiver's clock).
  void observe(std::int64_t instant_us, std::int64_t arrival_us);
  std::optional<std::int64_t> delay_us() const;
  // A new robot: its clock starts afresh.
  void restart() { *this = StateDelays{}; }

 private:
  std::int64_t window_ = 0;
  std::optional<std::int64_t> current_;
  std::optional<std::int64_t> previous_;
};

class LatePictures {
 public:
  explicit LatePictures(std::int64_t bound_us = kPictureLateBoundUs) : bound_us_(bound_us) {}

  // Whether the picture captured at `capture_us` (sender's clock) and
  // arriving at `arrival_us` (receiver's clock) comes too late; a late one is
  // counted. Judged against `reference` once it holds a delay.
  bool late(std::int64_t capture_us, std::int64_t arrival_us, const StateDelays& reference);
  // Judged on the pictures' own delays (no state frame heard yet).
  bool late(std::int64_t capture_us, std::int64_t arrival_us);

  // A new sender (its clock starts afresh): what was learned is forgotten,
  // the count kept.
  void restart() {
    const std::uint64_t dropped = dropped_;
    *this = LatePictures(bound_us_);
    dropped_ = dropped;
  }

  std::uint64_t dropped() const { return dropped_; }
  std::optional<std::int64_t> baseline_us() const { return baseline_; }

 private:
  std::int64_t bound_us_;

  // Without a reference: the quickest delay, and the late run that replaces it.
  std::optional<std::int64_t> baseline_;
  std::int64_t newest_capture_us_ = 0;
  struct LateRun {
    std::int64_t since_us;  // arrival
    std::int64_t quickest_delay_us;
  };
  std::optional<LateRun> late_run_;

  // With the reference: the quickest offset the stream has shown over a
  // window (none before the first whole window: then the quickest so far),
  // and the window being gathered.
  std::optional<std::int64_t> quickest_;
  std::optional<std::int64_t> first_quickest_;
  std::int64_t learned_against_us_ = 0;  // the state frames' delay then
  struct Window {
    std::int64_t index;
    std::int64_t slowest_us;
    std::uint32_t pictures;
    std::int64_t reference_us;  // the slowest state frames' delay its pictures were judged against
  };
  std::optional<Window> window_;

  std::uint64_t dropped_ = 0;
};

}  // namespace teleop::protocol
