#pragma once
// The threads of one camera: a capture thread ("teleop-cam-<label>") that
// reads a CameraSource into the camera's slot, and a publisher thread
// ("teleop-pub-<label>") that hands the slot's newest frame to the camera's
// sink four times per nominal frame period, keeping the far end's video
// alive with a black frame once a second while the camera is quiet. Also
// the paced test pattern that stands in for a camera without a device.
//
// Both threads end within one period (plus one blocking read) of their stop
// flag, hold no lock while sleeping, reading or calling the sink, and sleep
// to absolute deadlines on the machine's monotonic clock. The publisher
// takes "camera slot" and "camera track" one at a time, never together.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "follower/camera_bank.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/named_mutex.hpp"
#include "util/thread.hpp"

namespace teleop::follower {

class CameraSource {
 public:
  struct Frame {
    image::FramePixels pixels;
    double capture_s = 0.0;  // session-clock seconds
  };
  virtual ~CameraSource() = default;
  virtual std::string label() const = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  virtual std::uint32_t fps() const = 0;
  // May block; none is a miss.
  virtual std::optional<Frame> read() = 0;
  // Counters the source shares with its slot, if it keeps any.
  virtual std::shared_ptr<SourceCounters> shared_state() const { return nullptr; }
};

// A published camera's sink, replaceable (after a rejoin) while its
// publisher runs.
class CameraTrack {
 public:
  explicit CameraTrack(std::shared_ptr<transport::CameraSink> sink) : sink_("camera track", std::move(sink)) {}
  [[nodiscard]] std::expected<std::shared_ptr<transport::CameraSink>, util::Poisoned> current();
  [[nodiscard]] std::expected<void, util::Poisoned> replace(std::shared_ptr<transport::CameraSink> sink);

 private:
  util::NamedMutex<std::shared_ptr<transport::CameraSink>> sink_;
};

class CameraPublisher {
 public:
  // `width` and `height` are the camera's nominal size (for black frames);
  // the clock origins are the runtime's, as the bank has them.
  CameraPublisher(std::shared_ptr<CameraSlot> slot, std::shared_ptr<CameraTrack> track, std::uint32_t width,
                  std::uint32_t height, double mono_origin_s, double wall_origin_ms, double keyframe_interval_s);

  // Publishes every period_us(fps) until `stop` is set; the first at once.
  void run(std::uint32_t fps, const std::atomic<bool>& stop, const util::SessionClock& clock);
  // One round at `now_us` since the origin: the newest frame if it is new,
  // else a black frame once a second. True when a frame was handed over.
  bool publish_once(std::uint64_t now_us);

  static std::uint64_t period_us(std::uint32_t fps);
  // The fastest rate whose period is a whole microsecond; above it the period
  // is 0 (run still waits a microsecond a round).
  static constexpr std::uint32_t kMaxFps = 250'000;
  const std::string& label() const { return label_; }

 private:
  std::shared_ptr<CameraSlot> slot_;
  std::shared_ptr<CameraTrack> track_;
  std::string label_;
  double mono_origin_;
  double wall_origin_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint64_t keyframe_interval_us_;
  std::optional<std::uint64_t> last_keyframe_us_;
  std::optional<std::uint32_t> last_sent_id_;
  std::optional<image::FramePixels> black_;
  bool black_unavailable_ = false;
  std::int64_t pts_us_ = -2;
  std::uint64_t last_publish_us_ = 0;
  camera::CameraFrame newest_;  // reused every round, so a round allocates nothing
};

// A paced synthetic camera: frames stamped at their scheduled instants.
class TestPatternSource final : public CameraSource {
 public:
  TestPatternSource(std::string label, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                    std::shared_ptr<const util::SessionClock> clock);
  std::string label() const override { return label_; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }
  std::uint32_t fps() const override { return fps_; }
  // Sleeps at most one period of real time until the next deadline; a
  // source more than one period late re-bases on the clock's current time.
  std::optional<Frame> read() override;
  double deadline() const { return deadline_; }
  // The camera's place among the robot's declared cameras, from 0: the first
  // draws the plain pattern, every later one the same pattern in a colour of
  // its own, so two synthetic cameras never give the same picture. Set
  // before the capture thread starts.
  void set_camera_number(std::uint32_t number) { camera_number_ = number; }

 private:
  std::string label_;
  std::shared_ptr<const util::SessionClock> clock_;
  std::uint64_t counter_ = 0;
  std::uint32_t camera_number_ = 0;
  double deadline_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
};

namespace camera {

// Reads `source` into `slot` until `stop` is set; a miss is counted and
// retried after 50 ms.
void capture_loop(const std::atomic<bool>& stop, CameraSource& source, CameraSlot& slot, double mono_origin_s,
                  double wall_origin_ms);

// Microseconds since the origin of a session-clock instant: truncated, 0
// when not after the origin.
std::uint64_t since_origin_us(double t_s, double origin_s);

// The I420 test frame n: a diagonal luma ramp moving 7 per frame, a bright
// block of up to 64x64 moving across it, grey chroma. None when the frame's
// size does not fit in memory.
std::optional<image::FramePixels> test_pattern(std::uint32_t w, std::uint32_t h, std::uint64_t n);

// The same frame for the camera numbered `camera`: camera 0's is the frame
// above; every other camera's chroma is the flat colour
// test_pattern_chroma(camera) instead of grey, its luma unchanged.
std::optional<image::FramePixels> test_pattern(std::uint32_t w, std::uint32_t h, std::uint64_t n,
                                               std::uint32_t camera);

// The (U, V) of a camera's test pattern: grey (128, 128) for camera 0; for
// camera k > 0 a point 48 away from grey, k - 1 golden angles round, so the
// first 150 or so cameras all differ from grey and from each other.
std::pair<std::uint8_t, std::uint8_t> test_pattern_chroma(std::uint32_t camera);

// I420 black (Y 16, U and V 128); none when it cannot be allocated.
std::optional<image::FramePixels> black_frame(std::uint32_t w, std::uint32_t h);

// The NTP form of a capture instant: wall origin (ms, truncated to µs) plus
// capture µs, the fraction rounded to the nearest 2^-32 s.
std::uint64_t capture_ntp(double wall_origin_ms, std::uint64_t capture_us);

// Starts the capture thread "teleop-cam-<label>", first handing the slot
// the source's shared counters. Not joinable (and `error` set) when the
// thread could not start.
util::NamedThread spawn_capture(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<CameraSource> source,
                                std::shared_ptr<CameraSlot> slot, double mono_origin_s, double wall_origin_ms,
                                std::string* error = nullptr);
// Starts the publisher thread "teleop-pub-<label>".
util::NamedThread spawn_publisher(std::shared_ptr<const std::atomic<bool>> stop,
                                  std::shared_ptr<CameraPublisher> publisher, std::uint32_t fps,
                                  std::shared_ptr<const util::SessionClock> clock, std::string* error = nullptr);

}  // namespace camera
}  // namespace teleop::follower
