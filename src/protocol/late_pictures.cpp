#include "protocol/late_pictures.hpp"

#include <algorithm>

namespace teleop::protocol {

namespace {

// a - b, saturated: instants far apart (a forged stamp) must not wrap.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MIN : INT64_MAX;
}

}  // namespace

bool LatePictures::late(std::int64_t capture_us, std::int64_t arrival_us) {
  const std::int64_t delay = minus(arrival_us, capture_us);
  if (!baseline_) {
    baseline_ = delay;
    newest_capture_us_ = capture_us;
    return false;
  }
  if (capture_us > newest_capture_us_) {
    const std::int64_t elapsed = minus(capture_us, newest_capture_us_);
    baseline_ = plus(*baseline_, elapsed / 1'000'000 * kBaselineCreepPerS +
                                     elapsed % 1'000'000 * kBaselineCreepPerS / 1'000'000);
    newest_capture_us_ = capture_us;
  }
  baseline_ = std::min(*baseline_, delay);
  if (minus(delay, *baseline_) <= bound_us_) {
    late_run_.reset();
    return false;
  }
  if (!late_run_) {
    late_run_ = LateRun{arrival_us, delay};
  } else {
    late_run_->quickest_delay_us = std::min(late_run_->quickest_delay_us, delay);
    if (minus(arrival_us, late_run_->since_us) >= kRebaselineAfterUs) {
      if (minus(delay, late_run_->quickest_delay_us) <= bound_us_) {
        baseline_ = late_run_->quickest_delay_us;
        newest_capture_us_ = capture_us;
        late_run_.reset();
        return false;
      }
      // Still growing: judge the next second on its own.
      late_run_ = LateRun{arrival_us, delay};
    }
  }
  ++dropped_;
  return true;
}

}  // namespace teleop::protocol
