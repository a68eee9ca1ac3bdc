/*
 * Runs a camera's capture and publishing threads and makes its synthetic frames. capture_loop
 * reads a CameraSource into a CameraSlot, counting each miss and backing off 50 ms.
 * CameraPublisher::run paces publish_once, which copies the slot's newest frame into a reused
 * CameraFrame. When nothing new has come for a second it falls back to a cached black frame. It
 * stamps a strictly rising pts, a keyframe flag and an NTP time, then hands the frame to whatever
 * sink the CameraTrack holds at that moment. TestPatternSource paces itself on the session clock
 * and draws test_pattern frames.
 */
#include "follower/camera_threads.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <vector>

#include "image/image.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/pacer.hpp"

namespace teleop::follower {

using transport::CameraSink;
using transport::PublishFrame;
using transport::TransportError;
using image::FramePixels;
namespace {

constexpr std::uint64_t kBlackAfterUs = 1'000'000;
constexpr std::uint64_t kMissRetryNs = 50'000'000;
constexpr std::uint64_t kNtpUnixOffsetS = 2'208'988'800;

timespec mono_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec plus_ns(timespec t, std::uint64_t ns) {
  // Carries whole seconds out of the nanosecond sum. Example: tv_nsec 900,000,000 plus 200,000,000
  // ns adds one second and leaves tv_nsec 100,000,000.
  const std::uint64_t total = static_cast<std::uint64_t>(t.tv_nsec) + ns;
  t.tv_sec += static_cast<time_t>(total / 1'000'000'000);
  t.tv_nsec = static_cast<long>(total % 1'000'000'000);
  return t;
}

// To an absolute instant, so a late wake-up never shifts later deadlines.
void sleep_until(const timespec& deadline) {
  // clock_nanosleep returns the error number itself; only a signal interruption is retried, to the
  // same absolute deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// I420 of w x h with every luma byte `luma` and grey chroma; none when the
// size overflows or cannot be allocated.
std::shared_ptr<std::vector<std::uint8_t>> filled_i420(std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
  const auto size = image::i420_size(w, h);
  if (!size || *size > std::vector<std::uint8_t>().max_size()) return nullptr;
  try {
    // Every byte starts at 128 for grey chroma; only the first w * h bytes, the luma plane, are
    // then set to `luma`.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(*size), std::uint8_t{128});
    std::fill_n(bytes->begin(), std::size_t{w} * h, luma);
    return bytes;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace

std::expected<std::shared_ptr<CameraSink>, util::Poisoned> CameraTrack::current() {
  auto g = sink_.lock();
  if (!g) return std::unexpected(g.error());
  return **g;
}

std::expected<void, util::Poisoned> CameraTrack::replace(std::shared_ptr<CameraSink> sink) {
  std::shared_ptr<CameraSink> old;
  {
    auto g = sink_.lock();
    if (!g) return std::unexpected(g.error());
    old = std::exchange(**g, std::move(sink));
  }
  return {};  // the old sink is released outside the lock
}

CameraPublisher::CameraPublisher(std::shared_ptr<CameraSlot> slot, std::shared_ptr<CameraTrack> track,
                                 std::uint32_t width, std::uint32_t height, double mono_origin_s,
                                 double wall_origin_ms, double keyframe_interval_s)
    : slot_(std::move(slot)),
      track_(std::move(track)),
      mono_origin_(mono_origin_s),
      wall_origin_(wall_origin_ms),
      width_(width),
      height_(height),
      keyframe_interval_us_(util::saturating_cast<std::uint64_t>(std::round(std::max(keyframe_interval_s, 0.0) * 1e6))) {
  // The label comes from the sink present at construction; without one it stays empty, and so does
  // the thread name's suffix.
  if (auto sink = track_->current(); sink && *sink) label_ = (*sink)->label();
}

std::uint64_t CameraPublisher::period_us(std::uint32_t fps) {
  // Four rounds per frame period, integer-divided. Example: 30 fps gives 1,000,000 / 120 = 8,333
  // us; fps 0 counts as 1, giving 250,000 us.
  return 1'000'000 / (4 * std::uint64_t{std::max<std::uint32_t>(fps, 1)});
}

bool CameraPublisher::publish_once(std::uint64_t now_us) {
  auto has = slot_->newest_into(newest_);
  if (!has) {
    util::log::error(util::log::kTeleop, "camera {}: {}", label_, has.error().message);
    return false;
  }
  PublishFrame frame;
  bool resend = false;
  // Newness is judged only by id: the id last sent, or no frame at all, falls through to the
  // black-frame path.
  if (*has && (!last_sent_id_ || *last_sent_id_ != newest_.frame_id)) {
    // Recorded before the push, so a frame whose push fails is not offered again.
    last_sent_id_ = newest_.frame_id;
    frame.pixels = newest_.pixels;
    frame.capture_us = newest_.capture_us;
    frame.frame_id = newest_.frame_id;
  } else {
    // Measured from the last round that built a frame, pushed or not; a reading before it counts
    // as 0. Since last_publish_us_ starts at 0, a camera that never delivers gets its first black
    // frame once now_us reaches one second.
    const std::uint64_t quiet = now_us > last_publish_us_ ? now_us - last_publish_us_ : 0;
    if (quiet < kBlackAfterUs) return false;
    if (!black_ && !black_unavailable_) {
      black_ = camera::black_frame(width_, height_);
      black_unavailable_ = !black_;  // not retried four times a frame
    }
    if (!black_) return false;  // a size that cannot be allocated: nothing to send
    frame.pixels = *black_;
    frame.capture_us = now_us;
    // Carries the last id sent, or 0 before any was sent.
    frame.frame_id = last_sent_id_.value_or(0);
    resend = true;
  }
  const std::int64_t capture = util::saturating_signed(frame.capture_us);
  // pts always rises: the capture time when ahead, else the last pts plus 2. Example: pts 5,000
  // then a capture at 4,000 gives 5,002. Starting at -2 lets a first capture of 0 keep pts 0.
  pts_us_ = capture > pts_us_ ? capture : pts_us_ + 2;
  frame.pts_us = static_cast<std::uint64_t>(pts_us_);
  last_publish_us_ = now_us;
  // A keyframe goes out when none has been sent, when the capture time is before the last
  // keyframe, or once the interval has passed. Example: interval 2 s, keyframe at 1,000,000 us:
  // 2,500,000 is within, 3,000,000 becomes the next keyframe. An interval of 0 makes every frame a
  // keyframe.
  const bool within = last_keyframe_us_ && frame.capture_us >= *last_keyframe_us_ &&
                      frame.capture_us - *last_keyframe_us_ < keyframe_interval_us_;
  frame.keyframe = !within;
  if (frame.keyframe) last_keyframe_us_ = frame.capture_us;
  frame.capture_ntp = camera::capture_ntp(wall_origin_, frame.capture_us);

  // The sink is taken under the track lock and pushed to outside it, so replace can swap sinks
  // during a push.
  std::shared_ptr<CameraSink> sink;
  {
    auto current = track_->current();
    if (!current) {
      util::log::error(util::log::kTeleop, "camera {}: {}", label_, current.error().message);
      return false;
    }
    sink = std::move(*current);
  }
  if (!sink) return false;
  auto pushed = sink->push(frame);
  if (pushed) {
    if (auto r = slot_->note_published(resend); !r) {
      util::log::error(util::log::kTeleop, "camera {}: {}", label_, r.error().message);
    }
    return true;
  }
  // Counted in the slot's source counters, created here if the source shared none; decode failures
  // and every other kind go to separate counters.
  auto counters = slot_->source_counters_or_new();
  auto& counter = pushed.error().kind == TransportError::Kind::Decode ? counters->decode_errors : counters->publish_errors;
  counter.fetch_add(1, std::memory_order_relaxed);
  util::log::debug(util::log::kTeleop, "camera {}: publish failed: {}", label_, pushed.error().message());
  return false;
}

void CameraPublisher::run(std::uint32_t fps, const std::atomic<bool>& stop, const util::SessionClock& clock) {
  // A period of 0 would publish with no pause at all, taking a core.
  const std::uint64_t period_ns = std::max<std::uint64_t>(period_us(fps), 1) * 1000;
  util::Pacer pacer(std::chrono::nanoseconds(static_cast<std::int64_t>(period_ns)));
  while (!stop.load(std::memory_order_acquire)) {
    publish_once(camera::since_origin_us(clock.mono_s(), mono_origin_));
    pacer.wait();
  }
}

TestPatternSource::TestPatternSource(std::string label, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::shared_ptr<const util::SessionClock> clock)
    : label_(std::move(label)),
      clock_(std::move(clock)),
      deadline_(clock_->mono_s()),
      width_(width),
      height_(height),
      fps_(std::max<std::uint32_t>(fps, 1)) {}

std::optional<CameraSource::Frame> TestPatternSource::read() {
  // Floored as the publisher's period is: a rate past a million frames a
  // second would otherwise never wait.
  const double period = std::max(1.0 / fps_, 1e-6);
  const double now = clock_->mono_s();
  if (deadline_ > now) {
    const double wait_s = std::min(deadline_ - now, period);
    sleep_until(plus_ns(mono_now(), util::saturating_cast<std::uint64_t>(wait_s * 1e9)));
  }
  const double capture = deadline_;
  deadline_ += period;
  const double current = clock_->mono_s();
  // Example: 30 fps, deadline 10.000 s, clock 10.100 s: the frame is stamped 10.000 and the next
  // deadline of 10.033 is below 10.067, so it jumps to 10.100.
  if (deadline_ < current - period) deadline_ = current;
  auto pixels = camera::test_pattern(width_, height_, counter_, camera_number_);
  // Advanced even when allocation fails, so the pattern keeps its place in time.
  counter_ += 1;
  if (!pixels) return std::nullopt;
  return Frame{std::move(*pixels), capture};
}

namespace camera {

std::uint64_t since_origin_us(double t_s, double origin_s) {
  const double us = (t_s - origin_s) * 1e6;
  return us > 0 ? util::saturating_cast<std::uint64_t>(us) : 0;
}

void capture_loop(const std::atomic<bool>& stop, CameraSource& source, CameraSlot& slot, double mono_origin_s,
                  double wall_origin_ms) {
  while (!stop.load(std::memory_order_acquire)) {
    auto frame = source.read();
    if (frame) {
      const std::uint64_t us = since_origin_us(frame->capture_s, mono_origin_s);
      auto stored = slot.store(std::move(frame->pixels), us, wall_origin_ms + static_cast<double>(us) / 1000.0);
      if (!stored) {
        util::log::error(util::log::kTeleop, "camera {}: {}", slot.label(), stored.error().message);
        return;
      }
      continue;
    }
    // A miss seen after stop is set ends the loop uncounted and without the 50 ms wait.
    if (stop.load(std::memory_order_acquire)) return;
    if (auto r = slot.note_miss(); !r) {
      util::log::error(util::log::kTeleop, "camera {}: {}", slot.label(), r.error().message);
      return;
    }
    sleep_until(plus_ns(mono_now(), kMissRetryNs));
  }
}

std::optional<image::FramePixels> test_pattern(std::uint32_t w, std::uint32_t h, std::uint64_t n) {
  return test_pattern(w, h, n, 0);
}

std::pair<std::uint8_t, std::uint8_t> test_pattern_chroma(std::uint32_t camera) {
  if (camera == 0) return {128, 128};
  constexpr double kGoldenAngle = 2.399963229728653;  // pi (3 - sqrt 5)
  constexpr double kRadius = 48.0;
  const double turn = kGoldenAngle * static_cast<double>(camera - 1);
  return {static_cast<std::uint8_t>(128 + std::lround(kRadius * std::cos(turn))),
          static_cast<std::uint8_t>(128 + std::lround(kRadius * std::sin(turn)))};
}

std::optional<image::FramePixels> test_pattern(std::uint32_t w, std::uint32_t h, std::uint64_t n,
                                               std::uint32_t camera) {
  auto buffer = filled_i420(w, h, 0);
  if (!buffer) return std::nullopt;
  auto& bytes = *buffer;
  // In 8-bit arithmetic, luma at (x, y) is 7n + y + x. Example: n 1, x 3, y 2 gives 12.
  const std::uint8_t shift = static_cast<std::uint8_t>(7 * n);          // mod 256 survives the wrap
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = bytes.data() + std::size_t{y} * w;
    const auto base = static_cast<std::uint8_t>(shift + y);
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(base + x);
  }
  const std::uint32_t bw = std::min<std::uint32_t>(w, 64);
  const std::uint32_t bh = std::min<std::uint32_t>(h, 64);
  // The corner moves 11 columns and 7 rows per frame, wrapping over positions where the block fits
  // whole. Example: w 640, n 100: 1,100 mod 577 = 523. A zero width makes the range 1 and the
  // corner 0.
  const auto x0 = static_cast<std::uint32_t>((static_cast<unsigned __int128>(n) * 11) % (std::uint64_t{w} - bw + 1));
  const auto y0 = static_cast<std::uint32_t>((static_cast<unsigned __int128>(n) * 7) % (std::uint64_t{h} - bh + 1));
  for (std::uint32_t y = y0; y < y0 + bh; ++y) std::fill_n(bytes.data() + std::size_t{y} * w + x0, bw, std::uint8_t{235});
  if (camera != 0) {
    const auto [u, v] = test_pattern_chroma(camera);
    const std::size_t luma = std::size_t{w} * h;
    // The buffer past the luma plane is split into two equal planes, U then V.
    const std::size_t plane = (bytes.size() - luma) / 2;
    std::fill_n(bytes.data() + luma, plane, u);
    std::fill_n(bytes.data() + luma + plane, plane, v);
  }
  return image::FramePixels::i420(std::move(buffer), w, h);
}

std::optional<image::FramePixels> black_frame(std::uint32_t w, std::uint32_t h) {
  auto buffer = filled_i420(w, h, 16);
  if (!buffer) return std::nullopt;
  return image::FramePixels::i420(std::move(buffer), w, h);
}

std::uint64_t capture_ntp(double wall_origin_ms, std::uint64_t capture_us) {
  const std::uint64_t wall_us = util::saturating_cast<std::uint64_t>(wall_origin_ms * 1000.0) + capture_us;
  const std::uint64_t s = wall_us / 1'000'000;
  const std::uint64_t r = wall_us % 1'000'000;
  // Seconds plus the epoch offset fill the upper 32 bits. The fraction is r * 2^32 / 1,000,000,
  // rounded to nearest by adding half the divisor. Example: r 500,000 gives 2^31.
  return ((s + kNtpUnixOffsetS) << 32) | (((r << 32) + 500'000) / 1'000'000);
}

util::NamedThread spawn_capture(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<CameraSource> source,
                                std::shared_ptr<CameraSlot> slot, double mono_origin_s, double wall_origin_ms,
                                std::string* error) {
  // Handed over before the thread starts; if the slot already holds a record, that one stays.
  if (auto shared = source->shared_state()) slot->set_source_counters(std::move(shared));
  std::string name = "teleop-cam-" + source->label();
  // The lambda holds shared ownership of the stop flag, source and slot, so they outlive the
  // thread whatever the caller drops.
  return util::NamedThread::spawn(
      std::move(name),
      [stop = std::move(stop), source = std::move(source), slot = std::move(slot), mono_origin_s, wall_origin_ms] {
        capture_loop(*stop, *source, *slot, mono_origin_s, wall_origin_ms);
      },
      error);
}

util::NamedThread spawn_publisher(std::shared_ptr<const std::atomic<bool>> stop,
                                  std::shared_ptr<CameraPublisher> publisher, std::uint32_t fps,
                                  std::shared_ptr<const util::SessionClock> clock, std::string* error) {
  std::string name = "teleop-pub-" + publisher->label();
  return util::NamedThread::spawn(
      std::move(name),
      [stop = std::move(stop), publisher = std::move(publisher), fps, clock = std::move(clock)] {
        publisher->run(fps, *stop, *clock);
      },
      error);
}

}  // namespace camera
}  // namespace teleop::follower
