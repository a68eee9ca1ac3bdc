#pragma once
// The age bound on received pictures. A picture shown or recorded long after
// its capture is worse than none: an operator acts on a scene that is gone.
// A receiver that falls behind (a loaded machine, a room that queues) drops
// such pictures and counts them, so that latency stays bounded instead of
// growing with the length of the overload.
//
// The sender's capture instant and the receiver's arrival instant are on two
// clocks, whose offset is unknown (and, on a host-driven clock, arbitrary).
// So the bound is on the delay beyond the quickest delivery seen: each
// picture's delay (arrival minus capture, in the two clocks' own terms) is
// compared with the smallest delay of the stream so far. That baseline holds
// the clocks' offset and the link's own transit time; it creeps up by
// kBaselineCreepPerS of capture time, which absorbs the drift between two
// machines' crystals (well under 0.1 ms a second) while a queue growing by
// whole frames a second stays far above it.
//
// A baseline can also be plainly wrong: a clock stepped (an NTP correction,
// a host clock that paused), a forged or corrupt stamp, a route that got
// slower for good. Pictures judged late without a break for
// kRebaselineAfterUs of arrival time, whose delays hold steady (within the
// bound of the quickest among them), make that quickest delay the new
// baseline, so that one such event costs a second of pictures, never the
// stream. A queue that keeps growing is not steady and keeps being cut.
#include <cstdint>
#include <optional>

namespace teleop::protocol {

// How much later than the stream's quickest delivery a picture may arrive.
inline constexpr std::int64_t kPictureLateBoundUs = 250'000;
// How far the baseline may rise per second of capture time: 1 ms.
inline constexpr std::int64_t kBaselineCreepPerS = 1'000;
// How long every picture may be late before the baseline is taken anew.
inline constexpr std::int64_t kRebaselineAfterUs = 1'000'000;

class LatePictures {
 public:
  explicit LatePictures(std::int64_t bound_us = kPictureLateBoundUs) : bound_us_(bound_us) {}

  // Whether the picture captured at `capture_us` (sender's clock) and
  // arriving at `arrival_us` (receiver's clock) comes too late; a late one is
  // counted. Every picture, late or not, may lower the baseline.
  bool late(std::int64_t capture_us, std::int64_t arrival_us);

  // A new sender (its clock starts afresh): the baseline is forgotten, the
  // count kept.
  void restart() {
    baseline_.reset();
    newest_capture_us_ = 0;
    late_run_.reset();
  }

  std::uint64_t dropped() const { return dropped_; }
  std::optional<std::int64_t> baseline_us() const { return baseline_; }

 private:
  std::int64_t bound_us_;
  std::optional<std::int64_t> baseline_;
  std::int64_t newest_capture_us_ = 0;
  // Pictures late without a break: since when (arrival) and their quickest delay.
  struct LateRun {
    std::int64_t since_us;
    std::int64_t quickest_delay_us;
  };
  std::optional<LateRun> late_run_;
  std::uint64_t dropped_ = 0;
};

}  // namespace teleop::protocol
