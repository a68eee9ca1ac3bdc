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

// The window an arrival falls in, rounded down for instants before zero.
std::int64_t window_of(std::int64_t arrival_us) {
  const std::int64_t q = arrival_us / kDelayWindowUs;
  return arrival_us % kDelayWindowUs < 0 ? q - 1 : q;
}

// A window counts towards the quickest offset only with a few pictures in
// it: one stray picture alone in its window is no level.
constexpr std::uint32_t kPicturesForAWindow = 3;

}  // namespace

void StateDelays::observe(std::int64_t instant_us, std::int64_t arrival_us) {
  const std::int64_t delay = minus(arrival_us, instant_us);
  const std::int64_t window = window_of(arrival_us);
  if (!current_) {
    window_ = window;
    current_ = delay;
    return;
  }
  // An arrival stamped before the current window (two threads stamping)
  // belongs to it.
  if (window <= window_) {
    current_ = std::min(*current_, delay);
    return;
  }
  if (window == window_ + 1) {
    previous_ = current_;
    current_ = delay;
  } else {
    // After a silence the delay heard last stands until a whole window has
    // passed at the new one, as without one: a receiver that stalled hands
    // over both lanes late at once, and its state frames then look as late
    // as its pictures.
    current_ = std::min(*current_, delay);
  }
  window_ = window;
}

std::optional<std::int64_t> StateDelays::delay_us() const {
  if (!current_) return std::nullopt;
  return previous_ ? std::min(*previous_, *current_) : *current_;
}

bool LatePictures::late(std::int64_t capture_us, std::int64_t arrival_us, const StateDelays& reference) {
  const std::optional<std::int64_t> reference_us = reference.delay_us();
  if (!reference_us) return late(capture_us, arrival_us);
  const std::int64_t offset = minus(minus(arrival_us, capture_us), *reference_us);

  // Offsets taken against a slower state lane than now are void, the
  // window's too.
  if ((quickest_ || first_quickest_) && *reference_us < minus(learned_against_us_, kRelearnBelowUs)) {
    quickest_.reset();
    first_quickest_.reset();
    window_.reset();
  }
  // A whole window of pictures all quicker than the quickest offset lowers
  // it to the slowest of them; any window sets it the first time.
  const std::int64_t index = window_of(arrival_us);
  if (window_ && index > window_->index) {
    if (window_->pictures >= kPicturesForAWindow) {
      if (!quickest_ || window_->slowest_us < *quickest_) {
        quickest_ = window_->slowest_us;
        learned_against_us_ = window_->reference_us;
      }
      window_.reset();
    } else {
      // A camera slower than a few pictures a window gathers over several:
      // otherwise no window would ever count, and the quickest picture so
      // far, a forged stamp among them, would rule for good.
      window_->index = index;
    }
  }
  if (!window_) {
    window_ = Window{index, offset, 1, *reference_us};
  } else {
    window_->slowest_us = std::max(window_->slowest_us, offset);
    window_->reference_us = std::max(window_->reference_us, *reference_us);
    ++window_->pictures;
  }
  if (!quickest_ && (!first_quickest_ || offset < *first_quickest_)) {
    first_quickest_ = offset;
    learned_against_us_ = *reference_us;
  }

  if (minus(offset, quickest_ ? *quickest_ : *first_quickest_) <= bound_us_) return false;
  ++dropped_;
  return true;
}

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
