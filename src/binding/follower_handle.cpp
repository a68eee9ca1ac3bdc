/*
 * Wraps one follower runtime for host bindings and keeps it in a guarded slot that a single call
 * owns at a time. connect builds the runtime: it checks camera rates, asks the arm for its
 * descriptor, joins the room, binds the frame bank and epoch, connects and starts test-pattern
 * sources, then publishes a View. The View is a shared snapshot of cloud state, session id, stats
 * and metrics that calls from host callbacks ("outside" the guard) read instead of waiting for the
 * guard. tick and ticks drive control periods, apply any latched e-stop first, and hand runtime
 * events over as TeleopEvents. An e-stop that cannot take the guard is applied straight to the
 * shared core, or latched until a session exists.
 */
#include "binding/follower_handle.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "binding/events.hpp"
#include "binding/last_rows.hpp"
#include "binding/logging.hpp"
#include "binding/session.hpp"
#include "binding/settings_check.hpp"
#include "follower/camera_threads.hpp"
#include "session_dir/session_recorder.hpp"
#include "transport/transport.hpp"
#include "protocol/rpc.hpp"
#include "util/json_read.hpp"
#include "util/json_size.hpp"
#include "util/json_write.hpp"
#include "util/numeric.hpp"
#include "util/pacer.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace teleop::binding {

using control::FollowerEvent;
using control::FollowerOutput;
using control::ObservationHeader;
using protocol::CoreOutput;
using protocol::FailsafeAction;
using protocol::RobotDescriptor;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::Slew;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;

namespace {

using follower::FollowerRuntime;
using follower::RuntimeEvent;

// A broken runtime lock is no TeleopError: the process itself failed.
template <class T>
T ok(std::expected<T, util::Poisoned> r) {
  if (!r) throw InternalFailure(r.error().message);
  return std::move(*r);
}
// The void overload, for runtime calls that return nothing but can still find the lock poisoned.
inline void ok(std::expected<void, util::Poisoned> r) {
  if (!r) throw InternalFailure(r.error().message);
}

// Each FFI enum value sits one above the runtime value in the same position: runtime 0 becomes FFI
// 1 and 2 becomes 3. The cast depends on both enums listing their values in the same order.
SafeStateFfi to_ffi(SafeState s) { return static_cast<SafeStateFfi>(static_cast<std::int32_t>(s) + 1); }
SafeStateReasonFfi to_ffi(SafeStateReason r) {
  return static_cast<SafeStateReasonFfi>(static_cast<std::int32_t>(r) + 1);
}
// The same one-up mapping for the cloud recording gate's state.
CloudRecordingState to_ffi(teleop::follower::CloudRecordingState s) {
  return static_cast<CloudRecordingState>(static_cast<std::int32_t>(s) + 1);
}

// The host's RPC method as the runtime calls it.
follower::RpcHandler host_rpc_handler(std::string method, std::shared_ptr<RpcCallback> callback) {
  // The name the runtime passes is ignored, so the host callback always hears the method it was
  // registered under. The payload goes out as JSON text, and the answer is parsed back; a callback
  // error keeps its own message.
  return [method = std::move(method), callback = std::move(callback)](std::string_view,
                                                                      const util::json::Map& payload) -> RpcOutcome {
    auto answer = callback->call(method, util::json::dump(payload));
    if (!answer) return std::unexpected(answer.error().message());
    auto value = util::json::parse_or_error(*answer);
    if (!value) return std::unexpected("handler returned non-JSON: " + value.error().message);
    return std::move(*value);
  };
}

// One host object backs both hooks, and `start` picks which of its calls this one makes. Failure
// is reported as the error's text and success as no text.
std::shared_ptr<teleop::follower::CloudHook> host_cloud_hook(std::shared_ptr<CloudHooks> hooks, bool start) {
  return std::make_shared<teleop::follower::CloudHook>([hooks = std::move(hooks), start]() -> std::optional<std::string> {
    auto r = start ? hooks->start() : hooks->stop();
    if (!r) return r.error().message();
    return std::nullopt;
  });
}

// The arm's own refusals and a reading that lacks joints are the driver's
// to mend, not the room's: a host that routes errors by kind must see them
// as Driver. The text stays the runtime's; an error the host raised itself
// comes back as the host's own, named after its callback (connect_refusal).
TeleopError connect_failure(const follower::RuntimeError& e) {
  // Driver and JointRead map to a driver error. Transport and Thread leave the switch and fall
  // through to a transport error.
  switch (e.kind()) {
    case follower::RuntimeError::Kind::Driver:
    case follower::RuntimeError::Kind::JointRead: return TeleopError::driver(e.message());
    case follower::RuntimeError::Kind::Transport:
    case follower::RuntimeError::Kind::Thread: break;
  }
  return TeleopError::transport(e.message());
}

}  // namespace

// Turns the host's settings into runtime configuration. The descriptor is needed only to fill in
// per-joint slew limits.
follower::FollowerCfg follower_cfg(const FollowerSettings& s, const RobotDescriptor& descriptor) {
  follower::FollowerCfg cfg;  // ping_hz, stall_period_s and jpeg_quality keep their defaults
  const SafetyFfi& safety = s.safety;
  // With per-joint limits, every descriptor joint starts at the uniform slew and the host's
  // entries then override it. For example, joints a, b, c with slew 0.5 and {b: 0.2} give a 0.5, b
  // 0.2, c 0.5. An entry naming a joint absent from the descriptor is still added.
  if (safety.slew_per_joint.empty()) {
    cfg.safety.slew = Slew::uniform(safety.slew);
  } else {
    std::map<std::string, double, std::less<>> limits;
    for (std::string_view joint : descriptor.joint_names()) limits.emplace(std::string(joint), safety.slew);
    for (const auto& [joint, limit] : safety.slew_per_joint) limits.insert_or_assign(joint, limit);
    cfg.safety.slew = Slew::per_joint(std::move(limits));
  }
  cfg.safety.watchdog_timeout_s = safety.watchdog_timeout_s;
  cfg.safety.max_staleness_ms = safety.max_staleness_ms;
  cfg.safety.require_deadman = safety.require_deadman;
  // Any choice other than TorqueOff means Hold.
  cfg.safety.on_starvation =
      safety.on_starvation == FailsafeActionFfi::TorqueOff ? FailsafeAction::TorqueOff : FailsafeAction::Hold;
  cfg.safety.resume_requires_reclaim = safety.resume_requires_reclaim;
  // The host's camera list replaces whatever the configuration held before.
  cfg.cameras.clear();
  for (const CameraSpecFfi& c : s.cameras) cfg.cameras.push_back({c.label, c.width, c.height, c.fps});
  // A bitrate of zero counts as unset.
  cfg.video_bitrate = s.video_bitrate && *s.video_bitrate > 0 ? s.video_bitrate : std::nullopt;
  cfg.observation_hz = s.observation_hz;
  cfg.telemetry_hz = s.telemetry_hz;
  cfg.announce_hz = s.announce_hz;
  cfg.stats_hz = s.stats_hz;
  // A control rate of 0 is raised to 1 Hz.
  cfg.control_hz = std::max<std::uint32_t>(s.control_hz, 1);
  cfg.torque_control = s.torque_control;
  // A zero or negative keyframe interval also falls back to two seconds.
  cfg.keyframe_interval_s = s.keyframe_interval_s > 0 ? s.keyframe_interval_s : 2.0;  // NaN too
  cfg.cloud_recording_timeout_s = s.cloud_recording_timeout_s;
  cfg.cloud_recording = s.cloud_recording;
  cfg.auto_episode = s.auto_episode;
  return cfg;
}

// Only a library-fed camera that names a device is refused. A pushed camera never is, and a device
// of only whitespace counts as none.
std::optional<TeleopError> camera_device_refusal(const CameraSpecFfi& camera) {
  if (camera.pushed || util::trim_ascii_whitespace(camera.device).empty()) return std::nullopt;
  return TeleopError::config("camera " + camera.label + " names the device " + camera.device +
                             ", but this build has no V4L2 capture (Linux + the `v4l2` feature). Declare the camera "
                             "without a device to get a synthetic source, or push frames for it yourself.");
}

std::optional<TeleopError> rpc_payload_refusal(const util::json::Map& payload) {
  // A payload is accepted when its encoded size is at most kMaxPayloadBytes; anything larger
  // becomes a config error.
  if (util::json::encoded_size_within(payload, protocol::rpc::kMaxPayloadBytes) <= protocol::rpc::kMaxPayloadBytes) return std::nullopt;
  return TeleopError::config(fmt::format("payload is larger than the {} bytes an RPC carries", protocol::rpc::kMaxPayloadBytes));
}

// The clock and the shared arm state are made once per handle and outlive every session it
// connects. The frame slots and the push-registry entry registered here are removed by the
// destructor.
FollowerHandle::FollowerHandle(SessionConfig config, FollowerSettings settings, std::shared_ptr<ArmCallbacks> arm)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      clock_(std::make_shared<HostClock>(settings_.host_clock)),
      shared_(std::make_shared<HostArmShared>(std::move(arm), clock_, settings_.torque_control)) {
  logging::init();
  frame_handle_ = frames::register_slots(slots_);
  push_registry::insert(frame_handle_, shared_);
  // Said once for the handle's life, not at every connect: the values are
  // the host's and stay what they are.
  for (const std::string& line : normalised_settings(settings_)) util::log::warn(util::log::kTeleop, "settings: {}", line);
}

FollowerHandle::~FollowerHandle() {
  // Nothing may leave the destructor, so every failure, including a disconnect error, ends up only
  // in the log.
  try {
    std::unique_ptr<FollowerRuntime> rt;
    {
      // The runtime is taken out under the guard and disconnected after the guard has been
      // released.
      Guard g(state_);
      rt = std::move(g.slot().runtime);
    }
    if (rt) {
      if (auto r = rt->disconnect(); !r) util::log::warn("tarnwick_teleop_ffi", "release: {}", r.error().message);
      rt.reset();
    }
    push_registry::remove(frame_handle_);
    frames::unregister(frame_handle_);
  } catch (const std::exception& e) {
    util::log::warn("tarnwick_teleop_ffi", "release: {}", e.what());
  }
}

// ------------------------------------------------------------ lifecycle

std::expected<std::unique_ptr<FollowerRuntime>, TeleopError> FollowerHandle::build_runtime() {
  // Camera rates are checked before anything joins the room, so a bad camera fails without any
  // network traffic.
  for (const CameraSpecFfi& camera : settings_.cameras) {
    if (auto refusal = camera_rate_refusal(camera)) return std::unexpected(std::move(*refusal));
  }
  // Asked once per connect: for the join's robot id when the configuration
  // has none, and for the runtime, which must see the same joints the slew
  // limits were completed for.
  const DescriptorFfi described = shared_->arm().descriptor();
  SessionConfig joining = config_;
  // The join uses the arm's robot id when the configuration has none. check_robot_id still sees
  // the configured value, which may be empty.
  if (joining.robot_id.empty()) joining.robot_id = described.robot_id;
  if (auto id = check_robot_id(config_.robot_id, described.robot_id); !id) return std::unexpected(std::move(id.error()));
  auto transport = session::join(joining, "follower");
  if (!transport) return std::unexpected(std::move(transport.error()));

  RobotDescriptor descriptor = described.to_descriptor();
  follower::FollowerCfg cfg = follower_cfg(settings_, descriptor);
  auto driver = std::make_shared<HostArmDriver>(shared_, std::move(descriptor));
  auto created = FollowerRuntime::create(std::move(cfg), std::move(*transport), driver, clock_);
  // A runtime that cannot be created is reported as a config error carrying the runtime's message.
  if (!created) return std::unexpected(TeleopError::config(created.error().message()));
  std::unique_ptr<FollowerRuntime> rt = std::move(*created);

  // Bank and epoch together: frames pushed from now on land in this
  // runtime's bank, stamped on its timeline. The cameras not pushed get the
  // test pattern sources built below.
  std::vector<std::string> fed_by_library;
  // Only the cameras the library feeds itself are listed; pushed cameras get their frames from the
  // host.
  for (const CameraSpecFfi& camera : settings_.cameras) {
    if (!camera.pushed) fed_by_library.push_back(camera.label);
  }
  shared_->bind(rt->bank(), Epoch{rt->start_mono_s(), rt->start_wall_ms()}, std::move(fed_by_library));

  std::expected<void, follower::ConnectError> c;
  try {
    c = rt->connect();
  } catch (const std::exception&) {
    // A host callback failed other than by its declared error: the session
    // still leaves the room before the failure reaches the host. (A thread
    // being torn down unwinds with no std::exception and calls nothing.)
    ok(rt->disconnect());
    throw;
  }
  // Every failure path leaves the room first. An internal failure throws, a refusal the host's arm
  // raised during connect is returned as its own error, and anything else is classified by
  // connect_failure.
  if (!c) {
    ok(rt->disconnect());
    if (const auto* internal = std::get_if<follower::Internal>(&c.error())) throw InternalFailure(internal->message);
    if (auto refusal = driver->connect_refusal()) return std::unexpected(std::move(*refusal));
    return std::unexpected(connect_failure(std::get<follower::RuntimeError>(c.error())));
  }
  // The driver is told only after connect has succeeded.
  driver->session_running();

  std::vector<std::shared_ptr<teleop::follower::CameraSource>> sources;
  for (const CameraSpecFfi& camera : settings_.cameras) {
    if (camera.pushed) continue;
    // The device check comes after connect, so a refused camera has to disconnect the session it
    // just joined.
    if (auto refusal = camera_device_refusal(camera)) {
      ok(rt->disconnect());
      return std::unexpected(std::move(*refusal));
    }
    sources.push_back(std::make_shared<teleop::follower::TestPatternSource>(camera.label, camera.width, camera.height,
                                                                    std::max<std::uint32_t>(camera.fps, 1), clock_));
  }
  rt->start_cameras(std::move(sources));
  return rt;
}

std::expected<void, TeleopError> FollowerHandle::connect() {
  Guard g(state_);
  // A session built from inside a callback would be thrown away when the
  // call returns, after joining the room for nothing.
  if (g.reentrant()) return std::unexpected(TeleopError::state(std::string(kReentrantConnect)));
  // Connecting while connected succeeds without doing anything.
  if (g.slot().runtime) return {};
  auto rt = build_runtime();
  if (!rt) return std::unexpected(std::move(rt.error()));
  auto view = std::make_shared<View>();
  view->shared = (*rt)->shared();
  view->transport = (*rt)->shared_transport();
  const double stats_hz = (*rt)->cfg().stats_hz;
  // At most once a second, however often the room gets statistics: the
  // rebuild allocates, and must not land on every control period.
  view->stats_period_s = std::max(1.0, stats_hz > 0.0 ? 1.0 / stats_hz : 1.0);
  // A new session starts without a recording session id.
  g.slot() = Session{std::move(*rt), std::nullopt};
  // The view is published before the latch is checked. An e-stop arriving from now on reaches the
  // core through the view, and one that arrived earlier is still pending for the next line.
  set_view(view);
  honour_estop(*g.slot().runtime);  // one raised while the session was being built
  // Filling the view at once means readers outside the guard see real values straight after
  // connect.
  publish_view(*g.slot().runtime, g.slot());
  return {};
}

void FollowerHandle::disconnect() {
  Guard g(state_);
  if (g.outside()) return refused_outside("disconnect");
  // Moving the runtime out empties the slot, so a second disconnect finds no session and returns.
  std::unique_ptr<FollowerRuntime> rt = std::move(g.slot().runtime);
  g.slot().session_id.reset();
  if (!rt) return;
  if (!g.reentrant()) set_view(nullptr);
  ok(rt->disconnect());
  rt.reset();
  if (!g.reentrant()) {
    // An e-stop latched for this session has nothing left to report.
    std::lock_guard l(estop_lock_);
    // The latch is cleared under its lock, together with the source it carried.
    estop_pending_.store(false, std::memory_order_release);
    estop_source_.reset();
  }
}

// ------------------------------------------------------------ the period

void FollowerHandle::honour_estop(FollowerRuntime& rt) {
  // A lock-free acquire load lets a period skip the mutex when nothing is latched. The flag is
  // read again under the lock because another caller may have taken the latch in between. The swap
  // leaves the source empty for the next latch.
  if (!estop_pending_.load(std::memory_order_acquire)) return;
  std::optional<std::string> source;
  {
    std::lock_guard l(estop_lock_);
    if (!estop_pending_.load(std::memory_order_relaxed)) return;
    estop_pending_.store(false, std::memory_order_release);
    source.swap(estop_source_);
  }
  if (source) ok(rt.estop(*source));
}

std::shared_ptr<FollowerHandle::View> FollowerHandle::view() const {
  // The caller gets its own reference, so the View stays alive even if it is replaced or cleared
  // meanwhile.
  std::lock_guard l(view_lock_);
  return view_;
}

void FollowerHandle::set_view(std::shared_ptr<View> view) {
  std::lock_guard l(view_lock_);
  // The previous view leaves with the argument, which is destroyed after the lock is released.
  view_.swap(view);
}

namespace {
// Assigns only a changed value, so a steady one costs no allocation.
void assign_changed(std::optional<std::string>& to, const std::optional<std::string>& from) {
  if (to != from) to = from;
}
}  // namespace

// Cloud state and ids are copied on every call. Stats and metrics are rebuilt only once
// stats_period_s has passed since reports_ns; a reports_ns of 0 means they were never built. For
// example, with a 1 s period, a last build at 5.0e9 ns and now at 5.4e9 ns, the 0.4e9 ns gap is
// under 1e9, so the call returns early.
void FollowerHandle::publish_view(FollowerRuntime& rt, Session& session) {
  std::shared_ptr<View> v = view();
  if (!v) return;
  const CloudRecordingState cloud = to_ffi(rt.gate().state());
  const std::optional<std::string>& cloud_id = rt.gate().recording_id();
  const std::int64_t now = follower::machine_ns();
  std::int64_t reports_ns = 0;
  {
    std::lock_guard l(v->lock);
    v->cloud_state = cloud;
    assign_changed(v->cloud_recording_id, cloud_id);
    assign_changed(v->session_id, session.session_id);
    reports_ns = v->reports_ns;
  }
  if (reports_ns != 0 && static_cast<double>(now - reports_ns) < v->stats_period_s * 1e9) return;
  // Built with no view lock held; a reader meanwhile gets the previous ones.
  std::string stats = stats_of(rt).json;
  std::string metrics = metrics_of(rt);
  std::lock_guard l(v->lock);
  // Swapping moves the old strings into the locals, which are freed after the lock is dropped.
  v->stats.swap(stats);
  v->metrics.swap(metrics);
  v->reports_ns = now;
}

// Outside the guard the core is reached through the View, inside through the slot's runtime.
// Either way it is null when there is no session.
std::shared_ptr<follower::FollowerShared> FollowerHandle::core_for(Guard& g) const {
  if (g.outside()) {
    std::shared_ptr<View> v = view();
    return v ? v->shared : nullptr;
  }
  FollowerRuntime* rt = g.slot().runtime.get();
  return rt ? rt->shared() : nullptr;
}

void FollowerHandle::latch_outside(std::string_view source) {
  std::shared_ptr<View> v = view();
  if (!v) {
    // No session yet, or a connect in progress: the session it builds takes it.
    std::lock_guard l(estop_lock_);
    // The first source wins while a latch is pending; later calls only keep the flag set.
    if (!estop_source_) estop_source_ = std::string(source);
    estop_pending_.store(true, std::memory_order_release);
    return;
  }
  FollowerOutput out;
  {
    auto core = ok(v->shared->core().lock());
    out = core->estop(source);
    v->shared->publish_holder(*core);  // the lease went with the e-stop
    // Queued in the order the core took it, among what other threads did to
    // the core; the frames are not, as the room hears of it now.
    FollowerOutput events_only;
    events_only.events.swap(out.events);
    v->shared->enqueue(events_only);
  }
  // As it does of the stall watchdog's holds.
  for (const CoreOutput& f : out.frames) transport::route_output(*v->transport, f);
}

// Only logs. Each caller then returns its own default or does nothing.
void FollowerHandle::refused_outside(std::string_view method) {
  util::log::warn("tarnwick_teleop_ffi",
            "{}() refused: called from a host callback on the library thread \"{}\", which must not wait for the "
            "handle; only reads and estop() are served there",
            method, util::current_thread_name());
}

// taken_ is reused across calls so its capacity carries over. Events that yield no TeleopEvent are
// skipped, so the result can be shorter than the space reserved for it.
std::vector<TeleopEvent> FollowerHandle::hand_over(FollowerRuntime& rt) {
  rt.take_events_into(taken_);
  std::vector<TeleopEvent> out;
  out.reserve(taken_.size());
  events::append_runtime_events(taken_, out);
  return out;
}

// The bank's frames are copied into the host's slots through a scratch buffer reused from call to
// call.
void FollowerHandle::publish_frames(FollowerRuntime& rt) { frames::publish_frames(*rt.bank(), *slots_, frames_scratch_); }

std::expected<TickPlan, TeleopError> FollowerHandle::tick(std::uint64_t now_us) {
  clock_->advance(now_us);  // also when the call then fails
  Guard g(state_);
  if (g.reentrant()) return std::unexpected(TeleopError::state(std::string(kReentrantTick)));
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(TeleopError::state(std::string(kNotConnected)));

  // A latched e-stop is applied before this period's tick, so that tick already runs stopped.
  honour_estop(*rt);
  ok(rt->tick());
  // One a callback raised during this period, with what came beside it.
  ok(rt->hand_over_queued());

  rt->take_events_into(taken_);
  publish_view(*rt, g.slot());

  TickPlan plan;
  // When a period holds several Applied events, the last one sets the target and write_ok. If it
  // holds none, the plan keeps its defaults.
  for (const RuntimeEvent& e : taken_) {
    const auto* core = e.get<FollowerEvent>();
    if (!core) continue;
    if (const auto* a = core->get<FollowerEvent::Applied>()) {
      plan.target = a->record->target;
      plan.write_ok = a->record->write_ok;
    } else if (core->get<FollowerEvent::Observed>()) {
      plan.observed = true;
    }
  }
  plan.events.reserve(taken_.size());
  events::append_runtime_events(taken_, plan.events);
  // Frames are published only for a period that produced an observation.
  if (plan.observed) publish_frames(*rt);
  return plan;
}

// Runs n paced periods and refreshes the view after each one, but hands events over and publishes
// frames only once, at the end. With n of 0 it still applies a latched e-stop and hands over
// whatever is queued.
std::expected<std::vector<TeleopEvent>, TeleopError> FollowerHandle::ticks(std::uint32_t hz, std::uint64_t n) {
  Guard g(state_);
  if (g.outside()) return std::unexpected(TeleopError::state(std::string(kReentrantTick)));
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(TeleopError::state(std::string(kNotConnected)));

  // A driven clock is fed the value it had when the batch began plus the
  // machine time since, so it moves on from wherever the host left it.
  util::Pacer pacer(hz, clock_->driven() ? clock_.get() : nullptr);
  for (std::uint64_t i = 0; i < n; ++i) {
    pacer.feed();
    honour_estop(*rt);
    ok(rt->tick());
    publish_view(*rt, g.slot());
    pacer.wait();
  }
  honour_estop(*rt);
  auto out = hand_over(*rt);
  publish_frames(*rt);
  return out;
}

std::vector<TeleopEvent> FollowerHandle::poll_events() {
  Guard g(state_);
  if (g.outside()) {
    refused_outside("poll_events");
    return {};
  }
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return {};
  honour_estop(*rt);
  return hand_over(*rt);
}

// ------------------------------------------------------------ safety

void FollowerHandle::estop(std::string_view source) {
  // The guard is requested with kNoWait, so an e-stop does not wait behind another caller.
  Guard g(state_, kNoWait);
  if (g.reentrant()) {
    // Another thread is inside (a period may be waiting on a slow bus), or a
    // host callback calls from inside one: the core takes it now, so no later
    // period writes, and the call in progress hands its events over.
    return latch_outside(source);
  }
  FollowerRuntime* rt = g.slot().runtime.get();
  // If the guard is held and there is no session, the call does nothing; only the latch path
  // remembers an e-stop for a session that is still being built.
  if (!rt) return;
  // An earlier latched e-stop is applied first, so its source reaches the core ahead of this one.
  honour_estop(*rt);
  ok(rt->estop(source));
}

void FollowerHandle::clear_estop() {
  // The state-changing calls below share one shape: they are refused from outside and do nothing
  // when there is no session.
  Guard g(state_);
  if (g.outside()) return refused_outside("clear_estop");
  if (auto* rt = g.slot().runtime.get()) ok(rt->clear_estop());
}

void FollowerHandle::arm() {
  Guard g(state_);
  if (g.outside()) return refused_outside("arm");
  if (auto* rt = g.slot().runtime.get()) ok(rt->arm());
}

void FollowerHandle::set_active_operator(std::string_view identity) {
  Guard g(state_);
  if (g.outside()) return refused_outside("set_active_operator");
  if (auto* rt = g.slot().runtime.get()) ok(rt->set_active_operator(identity));
}

// The reads below look at the core under "follower core" only, so a call
// outside answers from the same core without the guard.

std::optional<std::string> FollowerHandle::active_operator() {
  Guard g(state_);
  auto shared = core_for(g);
  if (!shared) return std::nullopt;
  return ok(shared->core().lock())->active_operator();
}

std::optional<std::string> FollowerHandle::lease_holder() {
  Guard g(state_);
  auto shared = core_for(g);
  if (!shared) return std::nullopt;
  return ok(shared->core().lock())->lease_holder();
}

std::optional<std::uint32_t> FollowerHandle::lease() {
  Guard g(state_);
  auto shared = core_for(g);
  if (!shared) return std::nullopt;
  auto core = ok(shared->core().lock());
  return core->lease();
}

SafeStateFfi FollowerHandle::state() {
  Guard g(state_);
  auto shared = core_for(g);
  // With no session the state reads as Disconnected.
  if (!shared) return SafeStateFfi::Disconnected;
  return to_ffi(ok(shared->core().lock())->state());
}

std::optional<SafeStateReasonFfi> FollowerHandle::reason() {
  Guard g(state_);
  auto shared = core_for(g);
  if (!shared) return std::nullopt;
  auto core = ok(shared->core().lock());
  const auto r = core->reason();
  if (!r) return std::nullopt;
  return to_ffi(*r);
}

// ------------------------------------------------------------ episodes and recording

std::optional<std::string> FollowerHandle::start_episode(std::string_view task) {
  // Returns no id when called from outside or when there is no session. The view is refreshed so
  // readers outside see the episode's effects.
  Guard g(state_);
  if (g.outside()) {
    refused_outside("start_episode");
    return std::nullopt;
  }
  auto* rt = g.slot().runtime.get();
  if (!rt) return std::nullopt;
  auto id = ok(rt->start_episode(task));
  publish_view(*rt, g.slot());
  return id;
}

void FollowerHandle::end_episode(std::optional<bool> success) {
  Guard g(state_);
  if (g.outside()) return refused_outside("end_episode");
  if (auto* rt = g.slot().runtime.get()) {
    ok(rt->end_episode(success));
    publish_view(*rt, g.slot());
  }
}

std::expected<void, TeleopError> FollowerHandle::start_recording(std::string_view root) {
  Guard g(state_);
  if (g.outside()) return std::unexpected(TeleopError::state(std::string(kReentrantTick)));
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(TeleopError::state(std::string(kNotConnected)));
  if (rt->recorder()) return {};  // the open recording keeps its root

  RobotDescriptor descriptor;
  {
    auto core = ok(rt->shared()->core().lock());
    descriptor = core->descriptor();
  }
  const follower::FollowerCfg& cfg = rt->cfg();
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = std::filesystem::path(std::string(root));
  // For example, 29.97 Hz truncates to a dataset rate of 29 fps, and 0.5 Hz becomes 1.
  const double fps = cfg.observation_hz >= 1.0 ? cfg.observation_hz : 1.0;  // NaN: 1
  rc.dataset_fps = util::saturating_cast<std::uint32_t>(std::trunc(fps));
  // The recording is stamped with the host clock's wall time in seconds.
  auto opened = SessionRecorder::open(rc, descriptor, cfg.safety, std::nullopt, clock_->wall_ms() / 1000.0);
  if (!opened) return std::unexpected(TeleopError::from_io(opened.error()));

  // The slot's copy serves session_id() inside the guard, and the runtime's copy goes into what it
  // reports.
  g.slot().session_id = opened->session_id();
  rt->set_session_id(opened->session_id());
  rt->set_recorder(std::move(*opened));
  if (cfg.cloud_recording) {
    std::vector<RuntimeEvent> reported;
    // The gate reports into a local list, and those events are queued on the runtime so the next
    // hand-over delivers them.
    rt->gate().request_start(clock_->wall_ms() / 1000.0, rt->cloud_event_sink(reported));
    for (RuntimeEvent& e : reported) rt->push_event(std::move(e));
  }
  publish_view(*rt, g.slot());
  return {};
}

void FollowerHandle::stop_recording() {
  Guard g(state_);
  if (g.outside()) return refused_outside("stop_recording");
  if (auto* rt = g.slot().runtime.get()) {
    ok(rt->stop_recording());
    publish_view(*rt, g.slot());
  }
}

std::optional<std::string> FollowerHandle::session_id() {
  Guard g(state_);
  // Outside the guard the answer comes from the View, or none when there is no View.
  if (g.outside()) return read_view<std::optional<std::string>>(std::nullopt,
                            [](const View& v) { return v.session_id; });
  return g.slot().session_id;
}

CloudRecordingState FollowerHandle::cloud_state() {
  Guard g(state_);
  if (g.outside()) return read_view<CloudRecordingState>(CloudRecordingState::Idle,
                            [](const View& v) { return v.cloud_state; });
  auto* rt = g.slot().runtime.get();
  // Without a session the gate reads as Idle.
  return rt ? to_ffi(rt->gate().state()) : CloudRecordingState::Idle;
}

std::optional<std::string> FollowerHandle::cloud_recording_id() {
  Guard g(state_);
  if (g.outside()) return read_view<std::optional<std::string>>(std::nullopt,
                            [](const View& v) { return v.cloud_recording_id; });
  auto* rt = g.slot().runtime.get();
  return rt ? rt->gate().recording_id() : std::nullopt;
}

void FollowerHandle::set_cloud_hooks(std::shared_ptr<CloudHooks> hooks) {
  Guard g(state_);
  if (g.outside()) return refused_outside("set_cloud_hooks");
  auto* rt = g.slot().runtime.get();
  if (!rt || !hooks) return;  // released with the argument
  // Both hooks hold the same host object: one calls its start, the other its stop.
  rt->gate().set_hooks(host_cloud_hook(hooks, true), host_cloud_hook(hooks, false));
}

// ------------------------------------------------------------ RPC

void FollowerHandle::register_rpc(std::string method, std::shared_ptr<RpcCallback> handler) {
  Guard g(state_);
  if (g.outside()) return refused_outside("register_rpc");
  auto* rt = g.slot().runtime.get();
  // A null handler or a missing session means the registration is dropped silently.
  if (!rt || !handler) return;
  rt->register_rpc(method, host_rpc_handler(method, std::move(handler)));
}

void FollowerHandle::register_rpc_handler(std::string method, follower::RpcHandler handler) {
  Guard g(state_);
  if (g.outside()) return refused_outside("register_rpc_handler");
  auto* rt = g.slot().runtime.get();
  if (!rt || !handler) return;
  // The std::function is wrapped so the runtime gets a callable of its own, with the same
  // arguments passed straight through.
  rt->register_rpc(std::move(method), [inner = std::move(handler)](std::string_view m, const util::json::Map& payload) {
    return inner(m, payload);
  });
}

std::expected<std::string, TeleopError> FollowerHandle::perform_rpc(std::string_view peer, std::string_view method,
                                                                   std::string_view payload, double timeout_s) {
  // Parsing and the size check happen before the guard is taken, so bad input fails without
  // waiting for another caller.
  auto value = util::json::parse_or_error(payload);
  if (!value) return std::unexpected(TeleopError::config("payload is not JSON: " + value.error().message));
  if (auto refusal = rpc_payload_refusal(*value)) return std::unexpected(std::move(*refusal));
  Guard g(state_);
  if (g.outside()) return std::unexpected(TeleopError::state(std::string(kReentrantTick)));
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(TeleopError::state(std::string(kNotConnected)));
  auto answer = rt->perform_rpc(peer, method, std::move(*value), timeout_s);
  // Even when the RPC fails, an e-stop latched during the wait is applied and the view refreshed
  // before the call returns.
  honour_estop(*rt);
  publish_view(*rt, g.slot());
  if (!answer) {
    if (const auto* internal = std::get_if<follower::Internal>(&answer.error())) {
      throw InternalFailure(internal->message);
    }
    // Errors other than internal failures reach the host as state errors, carrying the runtime's
    // message.
    return std::unexpected(TeleopError::state(follower::message(answer.error())));
  }
  return util::json::dump(*answer);
}

// ------------------------------------------------------------ reads

std::optional<Observation> FollowerHandle::observation() {
  Guard g(state_);
  auto shared = core_for(g);
  if (!shared) return std::nullopt;
  auto core = ok(shared->core().lock());
  // There is no observation until the core holds a header. Frames are listed as label to frame id,
  // and joints are filled only when the core also holds an observation.
  const ObservationHeader* h = core->latest_header();
  if (!h) return std::nullopt;
  Observation out;
  out.observation_id = h->observation_id;
  out.t_capture_us = h->t_capture_us;
  out.capture_ts_ms = h->capture_ts;
  for (const auto& [label, cam] : h->cameras) out.frames.emplace(label, cam.frame_id);
  if (const teleop::control::Observation* state = core->latest_observation()) out.joints = state->joints;
  return out;
}

StatsReport FollowerHandle::stats() {
  Guard g(state_);
  // Outside the guard the View's last build is returned, or an empty JSON array when there is no
  // View.
  if (g.outside()) return read_view<StatsReport>(StatsReport{"[]"}, [](const View& v) { return StatsReport{v.stats}; });
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return StatsReport{"[]"};
  return stats_of(*rt);
}

// Gathers core statistics, pinned bitrates, the network and link reports, the recorder's report if
// one is open, and runtime metrics, in that order, into one JSON array. The core lock covers only
// the first group.
StatsReport FollowerHandle::stats_of(FollowerRuntime& rt) {
  util::json::Map all = util::json::Map::array();
  {
    auto core = ok(rt.shared()->core().lock());
    for (auto& r : core->stats_records(clock_->mono_s(), clock_->wall_ms())) all.push_back(std::move(r));
  }
  for (auto& r : ok(rt.pinned_bitrates(clock_->wall_ms()))) all.push_back(std::move(r));
  all.push_back(rt.network_report(clock_->wall_ms()));
  all.push_back(ok(rt.link_report(clock_->wall_ms())));
  if (auto r = rt.recorder_report(clock_->wall_ms())) all.push_back(std::move(*r));
  all.push_back(ok(rt.runtime_metrics()));
  return StatsReport{util::json::dump(all)};
}

std::string FollowerHandle::metrics() {
  Guard g(state_);
  // Outside the guard the View's last metrics are returned, or an empty JSON object.
  if (g.outside()) return read_view<std::string>("{}", [](const View& v) { return v.metrics; });
  FollowerRuntime* rt = g.slot().runtime.get();
  if (!rt) return "{}";
  return metrics_of(*rt);
}

std::string FollowerHandle::metrics_of(FollowerRuntime& rt) { return util::json::dump(ok(rt.runtime_metrics())); }

std::optional<std::string> FollowerHandle::last_rows() {
  Guard g(state_);
  auto shared = core_for(g);
  // With no session there are no rows; otherwise the core's recent rows are written out as JSON
  // text.
  if (!shared) return std::nullopt;
  auto core = ok(shared->core().lock());
  return last_rows_json(*core);
}

}  // namespace teleop::binding
