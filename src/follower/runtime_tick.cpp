// The follower's control period on the host's thread, its pacing, and the
// operations that run periods while they wait.
#include <cmath>
#include <limits>

#include "follower/recorder_rows.hpp"
#include "follower/runtime.hpp"
#include "image/image.hpp"
#include "protocol/wire.hpp"
#include "protocol/stats_records.hpp"
#include "session_dir/rows.hpp"
#include "transport/reports.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::follower {

using control::CameraCapture;
using control::FollowerControl;
using control::FollowerCore;
using control::FollowerOutput;
using control::ServoTelemetry;
using control::TorqueAction;
using protocol::FrameKind;
using protocol::CoreOutput;
using protocol::JointMap;
using protocol::Lane;
using protocol::RpcError;
using protocol::RpcOutcome;
using protocol::SafeState;
using transport::LinkStats;
using transport::TrackStats;

namespace {

std::optional<std::string> text_member(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

constexpr std::int64_t kRpcPollNs = 2'000'000;

}  // namespace

// ------------------------------------------------------------ the tick

std::expected<void, Internal> FollowerRuntime::tick() {
  if (!connected_) return {};
  const double mono = clock_->mono_s();
  const double wall = clock_->wall_ms();
  shared_->note_period_machine_ns(machine_ns());
  if (last_tick_mono_) note_tick_interval_ms((mono - *last_tick_mono_) * 1000.0);
  last_tick_mono_ = mono;

  // What a failed tick took for its period and never handed over goes first.
  if (auto r = hand_over_late(); !r) return r;
  if (auto r = shared_->take(drained_); !r) return r;
  for (const LinkChange& change : drained_.links) {
    if (auto r = on_link_change(change); !r) return r;
  }
  for (const nlohmann::json& message : drained_.rec_inbox) {
    if (auto r = on_record_message(message); !r) return r;
  }
  if (auto r = dispatch(drained_.pending, drained_.frames); !r) return r;

  const LinkStats link = transport_->stats();
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    (*core)->set_link_counters(link.sent_unreliable + link.sent_reliable, link.bytes_sent, link.dropped_local,
                               link.send_errors);
    if (auto r = shared_->take_core_output(late_items_, late_frames_); !r) return r;
    (*core)->control_step_into(mono, step_);
  }
  if (step_.target) {
    if (auto r = write_step(); !r) return r;
  }
  if (recorder_ && step_.command) recorder_->command(command_row(*step_.command));
  record_actions(step_.labels);
  if (step_.observe_due) {
    if (auto r = observe_step(step_.telemetry_due); !r) return r;
  }
  if (step_.torque) {
    if (auto r = apply_torque(*step_.torque == TorqueAction::Restore); !r) return r;
  }
  if (step_.announce_due) {
    if (auto r = announce(); !r) return r;
  }
  if (step_.stats_due) {
    if (auto r = stats_step(mono, wall); !r) return r;
  }
  if (auto r = summary_report(mono, wall); !r) return std::unexpected(r.error());
  if (auto r = hand_over_late(); !r) return r;
  if (auto r = handle_core_output(step_.events, step_.frames); !r) return r;
  if (gate_.deadline()) gate_.check_deadline(wall / 1000.0, cloud_event_sink(events_));
  return {};
}

std::expected<void, Internal> FollowerRuntime::on_link_change(const LinkChange& change) {
  const bool up = change.code == 1;
  FollowerOutput out;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    out = (*core)->on_link(up, change.text);
    shared_->publish_holder(**core);
  }
  if (auto r = handle_core_output(out.events, out.frames); !r) return r;
  if (change.code == 0) {
    link_lost_ = true;
  } else if (up && link_lost_) {
    link_lost_ = false;
    return rejoin();
  }
  return {};
}

std::expected<void, Internal> FollowerRuntime::rejoin() {
  util::log::info(util::log::kTeleop, "rejoined: re-publishing {} cameras", cfg_.cameras.size());
  for (const CameraSpec& cam : cfg_.cameras) {
    auto track = tracks_.find(cam.label);
    if (track == tracks_.end()) continue;
    auto sink = transport_->publish_camera(cam.label, cam.width, cam.height, cam.fps);
    const std::string label = util::lossy_utf8(cam.label);
    if (!sink) {
      util::log::error(util::log::kTeleop, "camera \"{}\" did not come back after reconnecting; its video has stopped", label);
      util::log::debug(util::log::kTeleop, "camera {}: re-publish failed: {}", label, sink.error().message());
      continue;
    }
    if (auto r = track->second->replace(std::move(*sink)); !r) return std::unexpected(r.error());
  }
  apply_video_bitrate();
  if (recorder_ && recorder_->episode_id()) {
    const std::string task = recorder_->task();
    if (auto r = end_episode(std::nullopt); !r) return r;
    if (auto r = start_episode(task); !r) return std::unexpected(r.error());
  }
  if (auto r = announce(); !r) return r;
  push_event(RuntimeEvent{RuntimeEvent::Rejoined{}});
  return {};
}

std::expected<void, Internal> FollowerRuntime::on_record_message(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const std::optional<std::string> op = text_member(message, "op");
  if (!op) return {};
  if (*op == "status") {
    gate_.on_status(text_member(message, "state"), text_member(message, "recording_id"),
                    text_member(message, "detail"),
                    [this](CloudRecordingState state, std::optional<std::string> detail) {
                      push_event(RuntimeEvent{RuntimeEvent::CloudRecording{state, std::move(detail)}});
                    });
  } else if (*op == "ep_req") {
    const std::optional<std::string> action = text_member(message, "action");
    if (action == "end") {
      std::optional<bool> success;
      if (auto it = message.find("success"); it != message.end() && it->is_boolean()) success = it->get<bool>();
      return end_episode(success);
    }
    if (action == "start") {
      const std::string task = util::lossy_utf8(text_member(message, "task").value_or(""));
      auto opened = open_episode(task);
      if (!opened) return std::unexpected(opened.error());
      if (opened->refused) {
        // The operator asked: the room hears the answer, in the words the
        // cloud gate's refusal already uses, with the reason beside them.
        util::json::Map m = util::json::Map::object();
        m["op"] = "ev";
        m["kind"] = "episode_refused";
        m["state"] = std::string(word(gate_.state()));
        m["task"] = task;
        m["why"] = *opened->refused;
        publish_event(m);
      }
    }
  }
  return {};
}

std::expected<void, Internal> FollowerRuntime::write_step() {
  // Whatever way the write fails, declared or thrown, it is a failed write:
  // the core holds the arm, and the rest of the period still runs.
  DriverResult written;
  bool ok = false;
  {
    // From the last look at the lease to the record of the write, a
    // release from another thread waits (FollowerShared::WriteWindow).
    std::optional<FollowerShared::WriteWindow> window;
    try {
      std::lock_guard g(driver_->lock);
      window.emplace(*shared_);
      {
        // An e-stop or a release taken from another thread after the
        // target was worked out (neither waits for the period) stops this
        // write too. Driver lock, write window, then core lock: the order
        // every other path keeps.
        auto core = shared_->core().lock();
        if (!core) return std::unexpected(core.error());
        if (!(*core)->write_still_allowed()) return {};
      }
      written = driver_->driver->write_joints(*step_.target);
    } catch (const std::exception& e) {
      written = std::unexpected(DriverError::failed(e.what()));
    }
    ok = written.has_value();
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    (*core)->on_write_result_into(ok, clock_->mono_s(), clock_->wall_ms(), write_);
  }
  // After the bus write, so handing over costs the write nothing.
  auto late = hand_over_late();
  if (recorder_ && write_.applied) recorder_->applied(applied_row(write_.applied->to_row()));
  auto handled = handle_core_output(write_.events, write_.frames);
  if (!ok && !write_failing_) push_event(RuntimeEvent{RuntimeEvent::JointWriteFault{written.error().message()}});
  write_failing_ = !ok;
  return late ? handled : late;
}

std::expected<void, Internal> FollowerRuntime::hand_over_late() {
  if (late_items_.empty() && late_frames_.empty()) return {};
  auto r = dispatch(late_items_, late_frames_);
  late_items_.clear();
  late_frames_.clear();
  return r;
}

std::expected<void, Internal> FollowerRuntime::hand_over_queued() {
  // Without "follower core": no use of the core follows here that the
  // queue's events must precede, and each was queued whole with its change.
  if (auto r = shared_->take_core_output(late_items_, late_frames_); !r) return r;
  return hand_over_late();
}

std::expected<void, Internal> FollowerRuntime::observe_step(bool telemetry_due) {
  std::optional<ServoTelemetry> telemetry;
  DriverResult read;
  try {
    std::lock_guard g(driver_->lock);
    read = driver_->driver->read(reading_);
    if (read && telemetry_due) telemetry = driver_->driver->telemetry();
  } catch (const std::exception& e) {
    // A read that threw is a failed read like any other.
    read = std::unexpected(DriverError::failed(e.what()));
    telemetry.reset();
  }
  if (!read) return read_fault(read.error().message());
  // Every joint there and finite is the usual case, told without building
  // the problem's text.
  const bool usable = std::all_of(joint_names_.begin(), joint_names_.end(), [this](const std::string& name) {
    auto it = reading_.find(name);
    return it != reading_.end() && std::isfinite(it->second);
  });
  if (!usable) {
    auto problem = check_reading(reading_);
    if (!problem) return std::unexpected(problem.error());
    if (*problem) return read_fault(std::move(**problem));
  }

  if (auto r = bank_->newest_frames_into(camera_frames_); !r) return std::unexpected(r.error());
  if (auto r = bank_->note_observation(camera_frames_); !r) return std::unexpected(r.error());
  captures_.resize(camera_frames_.size());
  std::size_t i = 0;
  for (const auto& [label, frame] : camera_frames_) {
    CameraCapture& c = captures_[i++];
    c.label.assign(label);
    // Whole microseconds from the core's origin, exact in a double (both
    // counts are below 2^53); the instants are then the sums a peer makes of
    // the stamp and the announced epoch.
    const double since_origin_us =
        static_cast<double>(frame.capture_us) - static_cast<double>(origin_after_start_us_);
    c.capture_mono = event_origin_mono_s_ + since_origin_us / 1e6;
    c.capture_ts = origin_wall_ms_ + since_origin_us / 1000.0;
    c.frame_id = frame.frame_id;
  }
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    (*core)->observe_into(reading_, telemetry, captures_, clock_->mono_s(), clock_->wall_ms(), observed_);
  }
  if (recorder_ && recorder_->episode_id()) {
    recorder_->observation(session_dir::observation_row(observed_.header), session_dir::state_row(observed_.observation));
    record_images();
  }
  (void)transport_->send(Lane::Unreliable, observed_.frame);
  return handle_core_output(observed_.events, observed_.frames);
}

std::expected<void, Internal> FollowerRuntime::read_fault(std::string why) {
  ++joint_read_faults_;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    (*core)->note_read_fault(why);
  }
  push_event(RuntimeEvent{RuntimeEvent::JointReadFault{std::move(why)}});
  return {};
}

// The frames go to the recorder as they are: JPEG bytes copied, I420 bytes
// shared and encoded on its writer thread, never on the control thread.
void FollowerRuntime::record_images() {
  for (const auto& [label, frame] : camera_frames_) {
    const image::FramePixels& px = frame.pixels;
    if (!px.bytes) continue;
    if (px.kind == image::PixelKind::Jpeg) {
      recorder_->image(label, frame.frame_id, std::span<const std::uint8_t>(*px.bytes));
      continue;
    }
    const std::optional<std::uint64_t> size = image::i420_size(px.width, px.height);
    if (!size || *size == 0 || *size != px.bytes->size()) {
      note_image_fault();
      util::log::debug(util::log::kTeleop, "camera {}: jpeg failed: {}", util::lossy_utf8(label),
                 fmt::format("{}x{} I420 needs {} bytes, the frame has {}", px.width, px.height, size.value_or(0),
                             px.bytes->size()));
      continue;
    }
    recorder_->image_raw(label, frame.frame_id, session_dir::RawImage{px.bytes, px.width, px.height, cfg_.jpeg_quality},
                         jpeg_encoder_);
  }
}

std::expected<void, Internal> FollowerRuntime::stats_step(double mono, double wall_ms) {
  std::vector<util::json::Map> records;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    records = (*core)->stats_records(mono, wall_ms);
  }
  auto cameras = pinned_bitrates(wall_ms);
  if (!cameras) return std::unexpected(cameras.error());
  for (util::json::Map& c : *cameras) records.push_back(std::move(c));
  const std::vector<TrackStats> tracks = transport_->track_stats();
  for (const TrackStats& t : tracks) records.push_back(t);
  auto metrics = runtime_metrics();
  if (!metrics) return std::unexpected(metrics.error());
  records.push_back(std::move(*metrics));
  auto link = link_report(wall_ms);
  if (!link) return std::unexpected(link.error());
  records.push_back(std::move(*link));
  records.push_back(transport::stats::network_report(tracks, transport_->stats(), wall_ms));
  const util::json::Map body = protocol::stats::report_body(records, wall_ms);
  (void)transport_->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Stats, body));
  if (recorder_) recorder_->metrics(body, wall_ms / 1000.0);
  return {};
}

std::expected<void, Internal> FollowerRuntime::apply_torque(bool on) {
  bool ok = false;
  std::optional<JointMap> reading;
  try {
    std::lock_guard g(driver_->lock);
    ok = driver_->driver->torque_enable(on).has_value();
    if (ok && on) {
      JointMap joints;
      try {
        if (driver_->driver->read(joints)) reading = std::move(joints);
      } catch (const std::exception&) {
        // No reading: the restore is told it has none, and fails.
      }
    }
  } catch (const std::exception& e) {
    // A torque change that threw did not happen, as far as anyone can tell.
    util::log::warn(util::log::kTeleop, "torque_enable({}) failed: {}", on, e.what());
    ok = false;
  }
  FollowerOutput out;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    out = (*core)->finish_deferred(ok, reading);
  }
  return handle_core_output(out.events, out.frames);
}

std::expected<void, Internal> FollowerRuntime::run(std::uint32_t hz, std::uint64_t n) {
  util::Pacer pacer(hz);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (auto r = tick(); !r) return r;
    pacer.wait();
  }
  return {};
}

// ------------------------------------------------------------ operations

std::expected<util::json::Map, RpcFailure> FollowerRuntime::perform_rpc(std::string_view peer, std::string_view method,
                                                                  util::json::Map payload, double timeout_s) {
  std::pair<std::uint64_t, FollowerOutput> request;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    request = (*core)->request_rpc(peer, method, std::move(payload));
  }
  if (auto r = handle_core_output(request.second.events, request.second.frames); !r) {
    return std::unexpected(r.error());
  }
  // NaN or negative waits not at all; a wait too long for the clock ends at
  // its furthest instant.
  const double wait_s = timeout_s > 0.0 ? timeout_s : 0.0;
  const std::int64_t entry_ns = machine_ns();
  const double entry_mono = clock_->mono_s();
  const double room_ns = static_cast<double>(std::numeric_limits<std::int64_t>::max() - entry_ns);
  const std::int64_t deadline_ns =
      wait_s * 1e9 >= room_ns ? std::numeric_limits<std::int64_t>::max() : entry_ns + static_cast<std::int64_t>(wait_s * 1e9);
  while (true) {
    if (std::optional<RpcOutcome> reply = take_rpc_reply(request.first)) {
      if (*reply) return std::move(**reply);
      return std::unexpected(RpcError::failed(std::string(method), std::move(reply->error())));
    }
    const std::int64_t now = machine_ns();
    if (now >= deadline_ns) {
      return std::unexpected(RpcError::timeout(std::string(method), std::string(peer), wait_s));
    }
    // A session on the host's clock would otherwise stand still while the
    // host waits here.
    clock_->advance_to(entry_mono + static_cast<double>(now - entry_ns) / 1e9);
    if (auto r = tick(); !r) return std::unexpected(r.error());
    sleep_until_machine_ns(machine_ns() + kRpcPollNs);
  }
}

namespace {
// What other threads did to the core before the call is handed over ahead
// of the call's own output: a host that e-stops or names an operator hears
// of a release taken just before it first. Host calls only, never a period:
// the buffers are the call's own (a handler a dispatch runs may call here).
template <class F>
std::expected<void, Internal> core_call(FollowerRuntime& rt, F&& call) {
  std::vector<InboundItem> before;
  std::vector<CoreOutput> before_frames;
  FollowerOutput out;
  {
    auto core = rt.shared()->core().lock();
    if (!core) return std::unexpected(core.error());
    if (auto r = rt.shared()->take_core_output(before, before_frames); !r) return r;
    out = call(**core);
    rt.shared()->publish_holder(**core);
  }
  auto first = rt.dispatch(before, before_frames);
  auto own = rt.handle_core_output(out.events, out.frames);
  return first ? own : first;
}
}  // namespace

std::expected<void, Internal> FollowerRuntime::estop(std::string_view source) {
  return core_call(*this, [&](FollowerCore& c) { return c.estop(source); });
}
std::expected<void, Internal> FollowerRuntime::clear_estop() {
  return core_call(*this, [](FollowerCore& c) { return c.clear_estop(); });
}
std::expected<void, Internal> FollowerRuntime::arm() {
  return core_call(*this, [](FollowerCore& c) { return c.arm(); });
}
std::expected<void, Internal> FollowerRuntime::set_active_operator(std::string_view identity) {
  const std::string self = transport_->peer_id();
  FollowerControl control{FollowerControl::SetActiveOperator{std::string(identity)}};
  if (auto r = core_call(*this, [&](FollowerCore& c) { return c.on_control(self, control); }); !r) return r;
  return announce();
}

std::expected<SafeState, Internal> FollowerRuntime::safe_state() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->state();
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::lease_holder() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->lease_holder();
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::active_operator() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->active_operator();
}

}  // namespace teleop::follower
