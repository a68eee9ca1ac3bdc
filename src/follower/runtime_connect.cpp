// The follower runtime's life: connect, the camera threads, the announce,
// the bitrate pins and disconnect.
#include <cmath>

#include "follower/runtime.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::follower {

using control::AnnounceInfo;
using control::AnnouncedTrack;
using control::FollowerOutput;
using protocol::JointMap;
using protocol::Lane;
using protocol::RpcError;
using transport::TransportError;

std::string RuntimeError::message() const {
  switch (kind()) {
    case Kind::Driver: return "arm driver: " + std::get<DriverError>(value).message();
    case Kind::Transport: return "transport: " + std::get<TransportError>(value).message();
    case Kind::JointRead: return "joint read: " + std::get<JointRead>(value).message;
    case Kind::Thread: return std::get<Thread>(value).message;
  }
  return {};
}

std::string message(const ConnectError& e) {
  if (const auto* r = std::get_if<RuntimeError>(&e)) return r->message();
  return std::get<Internal>(e).message;
}

std::string message(const RpcFailure& e) {
  if (const auto* r = std::get_if<RpcError>(&e)) return r->message();
  return std::get<Internal>(e).message;
}

FollowerRuntime::~FollowerRuntime() {
  if (connected_) {
    if (auto r = disconnect(); !r) util::log::error(util::log::kTeleop, "follower disconnect: {}", r.error().message);
    return;
  }
  // Never connected (or connect failed part-way): whatever threads started
  // still stop before the state they point into goes.
  stop_->store(true, std::memory_order_release);
  for (util::NamedThread& t : threads_) t.join();
}

std::expected<void, ConnectError> FollowerRuntime::connect() {
  if (connected_) return {};
  if (disconnected_) {
    // The session is over; a thread started now would stop at once and leave
    // the arm unwatched.
    return std::unexpected(RuntimeError::transport(TransportError::not_connected(TransportError::kLeftTheRoom)));
  }
  transport_->attach(shared_);
  JointMap joints;
  {
    std::lock_guard g(driver_->lock);
    if (auto r = driver_->driver->connect(); !r) return std::unexpected(RuntimeError::driver(r.error()));
    if (auto r = driver_->driver->read(joints); !r) return std::unexpected(RuntimeError::driver(r.error()));
  }
  auto problem = check_reading(joints);
  if (!problem) return std::unexpected(problem.error());
  if (*problem) return std::unexpected(RuntimeError::joint_read(std::move(**problem)));

  for (const CameraSpec& cam : cfg_.cameras) {
    auto sink = transport_->publish_camera(cam.label, cam.width, cam.height, cam.fps);
    if (!sink) return std::unexpected(RuntimeError::transport(sink.error()));
    auto track = std::make_shared<CameraTrack>(std::move(*sink));
    publishers_.push_back(std::make_shared<CameraPublisher>(bank_->slot(cam.label), track, cam.width, cam.height,
                                                            start_mono_s_, start_wall_ms_, cfg_.keyframe_interval_s));
    tracks_.insert_or_assign(cam.label, std::move(track));
  }
  apply_video_bitrate();

  std::vector<std::string> labels;
  labels.reserve(cfg_.cameras.size());
  for (const CameraSpec& cam : cfg_.cameras) labels.push_back(cam.label);
  // The core's origin, the epoch the peers are told, is put a whole number
  // of microseconds after the bank's origin, on the session clock and on
  // the wall microsecond the cameras' NTP stamps count from (half a
  // microsecond in, so that a receiver's truncation of the epoch lands on
  // it whatever the doubles round). A capture, whole microseconds after the
  // bank's origin, is then whole microseconds after the epoch, and each
  // peer's copy of its instants is the robot's to the microsecond.
  // The wall epoch comes from the one pairing of the two clocks taken when
  // the runtime was built, as the cameras' wall stamps do: a host clock that
  // stands still while the wall clock moves (cameras being published during
  // connect) would otherwise give a second pairing, and every receiver would
  // place each frame early against the joints by however long that took.
  const double since_start_s = util::max_ignoring_nan(clock_->mono_s() - start_mono_s_, 0.0);
  const std::int64_t after_start_us = util::saturating_cast<std::int64_t>(std::round(since_start_s * 1e6));
  const double mono = start_mono_s_ + static_cast<double>(after_start_us) / 1e6;
  const double wall =
      (std::trunc(start_wall_ms_ * 1000.0) + static_cast<double>(after_start_us) + 0.5) / 1000.0;
  FollowerOutput out;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    (*core)->set_cameras(labels);
    out = (*core)->connect(joints, mono, wall);
  }
  event_origin_mono_s_ = mono;
  origin_after_start_us_ = after_start_us;
  origin_wall_ms_ = wall;
  shared_->note_period_machine_ns(machine_ns());
  if (auto r = handle_core_output(out.events, out.frames); !r) return std::unexpected(r.error());
  if (auto r = announce(); !r) return std::unexpected(r.error());

  WatchdogContext ctx{stop_, shared_, clock_, transport_, driver_, std::max(cfg_.stall_period_s, 0.005),
                      event_origin_mono_s_};
  if (!(ctx.period_s <= 3600.0)) ctx.period_s = 3600.0;  // NaN or absurd: still a watchdog that wakes
  std::string error;
  util::NamedThread stall = util::NamedThread::spawn(
      "teleop-stall", [ctx = std::move(ctx)] { stall_watchdog(ctx); }, &error);
  // An arm that runs with nobody watching for a silent host is worse than
  // no session at all.
  if (!stall.joinable()) return std::unexpected(RuntimeError::thread(std::move(error)));
  threads_.push_back(std::move(stall));
  connected_ = true;
  util::log::debug(util::log::kTeleop, "follower: connected, {} joints, {} cameras", joint_names_.size(),
                   cfg_.cameras.size());
  return {};
}

void FollowerRuntime::start_cameras(std::vector<std::shared_ptr<CameraSource>> sources) {
  for (std::shared_ptr<CameraSource>& source : sources) {
    if (!source) continue;
    const std::string label = source->label();
    std::shared_ptr<CameraSlot> slot = bank_->slot(label);
    if (!slot) {
      util::log::warn(util::log::kTeleop, "camera \"{}\" is not in this robot's camera list, so it will not be sent",
                util::lossy_utf8(label));
      continue;
    }
    if (auto* pattern = dynamic_cast<TestPatternSource*>(source.get())) {
      // Numbered by the declared order, so each synthetic camera draws a
      // picture of its own and keeps it from run to run.
      for (std::size_t i = 0; i < cfg_.cameras.size(); ++i) {
        if (cfg_.cameras[i].label == label) pattern->set_camera_number(static_cast<std::uint32_t>(i));
      }
    }
    std::string error;
    util::NamedThread t =
        camera::spawn_capture(stop_, std::move(source), std::move(slot), start_mono_s_, start_wall_ms_, &error);
    if (t.joinable()) {
      threads_.push_back(std::move(t));
    } else {
      util::log::error(util::log::kTeleop, "camera \"{}\" will not be captured: {}", util::lossy_utf8(label), error);
    }
  }
  for (std::shared_ptr<CameraPublisher>& publisher : std::exchange(publishers_, {})) {
    std::uint32_t fps = 30;
    for (const CameraSpec& cam : cfg_.cameras) {
      if (cam.label == publisher->label()) {
        fps = cam.fps;
        break;
      }
    }
    const std::string label = publisher->label();
    std::string error;
    util::NamedThread t = camera::spawn_publisher(stop_, std::move(publisher), fps, clock_, &error);
    if (t.joinable()) {
      threads_.push_back(std::move(t));
    } else {
      util::log::error(util::log::kTeleop, "camera \"{}\" will not be sent: {}", util::lossy_utf8(label), error);
    }
  }
}

std::expected<void, Internal> FollowerRuntime::disconnect() {
  if (disconnected_) return {};
  connected_ = false;
  disconnected_ = true;
  stop_->store(true, std::memory_order_release);
  // No runtime lock is held here, so a thread blocked on one finishes its
  // round and sees the flag.
  for (util::NamedThread& t : threads_) t.join();
  threads_.clear();
  publishers_.clear();
  auto stopped = stop_recording();
  transport_->leave();
  {
    std::lock_guard g(driver_->lock);
    driver_->driver->disconnect();
  }
  return stopped;
}

std::expected<void, Internal> FollowerRuntime::announce() {
  AnnounceInfo info;
  info.tracks.reserve(cfg_.cameras.size());
  for (const CameraSpec& cam : cfg_.cameras) {
    info.tracks.push_back(AnnouncedTrack{cam.label, transport_->producer_id(cam.label), cam.width, cam.height, cam.fps});
  }
  info.session_id = session_id_;
  if (recorder_) info.episode_id = recorder_->episode_id();
  const double wall = clock_->wall_ms();
  std::string frame;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    frame = (*core)->announce(info, wall);
  }
  (void)transport_->send(Lane::Reliable, frame);
  return {};
}

void FollowerRuntime::apply_video_bitrate() {
  if (!cfg_.video_bitrate) return;
  pinned_kbps_ = camera::split_bitrate(cfg_.cameras, *cfg_.video_bitrate);
  for (auto it = pinned_kbps_.begin(); it != pinned_kbps_.end();) {
    auto r = transport_->set_bitrate(it->first, it->second);
    if (r) {
      ++it;
      continue;
    }
    const std::string label = util::lossy_utf8(it->first);
    util::log::warn(util::log::kTeleop,
              "camera \"{}\": the video bitrate limit could not be applied, so it streams at the default quality",
              label);
    util::log::debug(util::log::kTeleop, "set_bitrate({}, {} kbps): {}", label, it->second, r.error().message());
    it = pinned_kbps_.erase(it);
  }
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::check_reading(const JointMap& joints) {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->check_reading(joints);
}

}  // namespace teleop::follower
