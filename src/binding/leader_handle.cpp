/*
 * Exposes the operator-side runtime to a host. connect joins the session room and builds a
 * LeaderRuntime that reads the host's arm through HostOperatorSource. Each later call reaches that
 * runtime only under a Guard on the handle's state, and answers with a not-connected error or an
 * empty default when there is none. Calls that can reach the host or the core end the same way:
 * honour_estop sends an e-stop latched while they ran, then check_core turns a broken leader core
 * into an InternalFailure. Events queue in the runtime until tick, ticks or poll_events hands them
 * over.
 */
#include "binding/leader_handle.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "binding/follower_handle.hpp"  // the handles' shared error texts
#include "binding/leader_events.hpp"
#include "binding/logging.hpp"
#include "binding/session.hpp"
#include "image/image.hpp"
#include "session_dir/session_recorder.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::binding {

using control::CoreSyncedObservation;
using leader::LeaderCfg;
using leader::LeaderRuntime;
using protocol::FailsafeAction;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::SafetyConfig;
using protocol::Slew;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;

namespace {

// A broken runtime lock is no TeleopError: the process itself failed.
template <class T>
auto locked(util::NamedMutex<T>& m) {
  // The guard is moved out to the caller, which holds the lock until that value dies; in
  // locked(core)->x() it is released at the end of the full expression.
  auto g = m.lock();
  if (!g) throw InternalFailure(g.error().message);
  return std::move(*g);
}

// A runtime operation that found "leader core" broken gave up with a default
// answer (no lease, no follower state, nothing to report) and counted the
// call on the lock. Such an answer is no answer: the call is an internal
// failure, which the foreign interfaces contain with an e-stop. The count
// never goes back, so looking at it after the call is enough.
void check_core(LeaderRuntime& rt) {
  auto& core = rt.shared()->core();
  // locked is called here only for its throw; when the count is zero, the core lock is never
  // taken.
  if (core.broken_calls() > 0) (void)locked(core);  // throws "leader core poisoned"
}

TeleopError not_connected() { return TeleopError::state(std::string(kNotConnected)); }

// The operator's own recording holds no safety block of the robot's: this
// fixed one is written in its place.
SafetyConfig operator_safety() {
  SafetyConfig s;
  s.watchdog_timeout_s = 0.5;
  s.max_staleness_ms = 100.0;
  s.slew = Slew::uniform(0.75);
  s.require_deadman = true;
  s.on_starvation = FailsafeAction::Hold;
  s.resume_requires_reclaim = false;
  return s;
}

}  // namespace

// Maps host settings onto the runtime's config; the ping rate, tol_periods and JPEG quality are
// fixed here and not taken from the settings.
LeaderCfg leader_cfg(const LeaderSettings& s) {
  LeaderCfg cfg;
  cfg.max_misalignment = s.max_misalignment;
  cfg.stats_hz = s.stats_hz;
  cfg.ping_hz = 1.0;
  // A publish or heartbeat rate of 0 is raised to 1 Hz so that every period has a length; 30 stays
  // 30.
  cfg.publish_hz = std::max<std::uint32_t>(s.publish_hz, 1);
  cfg.heartbeat_hz = std::max<std::uint32_t>(s.heartbeat_hz, 1);
  cfg.robot_peer.reset();
  // An empty robot id counts as none, exactly like an absent one.
  cfg.robot_id = s.robot_id && !s.robot_id->empty() ? s.robot_id : std::nullopt;
  cfg.tol_ms = s.tol_ms;
  cfg.tol_periods = 1.0;
  cfg.max_wait_ms = s.max_wait_ms;
  cfg.hold_ms = s.hold_ms;
  cfg.sync_video = s.sync_video;
  cfg.jpeg_quality = 85;
  return cfg;
}

RobotDescriptor HostOperatorSource::descriptor() const { return host_->descriptor().to_descriptor(); }

std::expected<JointMap, std::string> HostOperatorSource::read_joints() {
  auto reading = host_->read_joints();
  // Only the message crosses this boundary; the kind of error the host chose is dropped.
  if (!reading) return std::unexpected(reading.error().message());
  return JointMap(std::move(*reading));
}

SyncedObservation from_row(const teleop::leader::SyncedObservation& row) {
  SyncedObservation out;
  const CoreSyncedObservation& c = row.core;
  out.joints = c.joints;
  // The synced row hands the host only image labels; the pixels themselves reach it through the
  // frame slots that publish_frames fills.
  for (const auto& [label, pixels] : row.images) out.images.push_back(label);  // a std::map: byte order
  out.observation_id = c.observation_id;
  out.t_capture_us = c.t_capture_us;
  out.capture_ts_ms = c.capture_ts_ms;
  // gap_us and skew_us are microseconds: a gap of 2500 becomes interpolated_ms 2.5.
  out.interpolated_ms = static_cast<double>(c.gap_us) / 1000.0;
  out.bracketed = c.bracketed;
  out.exact = c.exact;
  out.skew_ms = static_cast<double>(c.skew_us) / 1000.0;
  out.missing = c.missing;
  return out;
}

LeaderHandle::LeaderHandle(SessionConfig config, LeaderSettings settings, std::shared_ptr<OperatorCallbacks> source,
                           SessionSeam on_session)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      operator_(std::move(source)),
      clock_(std::make_shared<HostClock>(settings_.host_clock)),
      on_session_(std::move(on_session)) {
  logging::init();
  // The returned handle is what the destructor passes to unregister.
  frame_handle_ = frames::register_slots(slots_);
}

LeaderHandle::~LeaderHandle() {
  // Neither a failed disconnect nor a failed unregister may leave the destructor; either is logged
  // as a warning and swallowed.
  try {
    disconnect();
    frames::unregister(frame_handle_);
  } catch (const std::exception& e) {
    util::log::warn("tarnwick_teleop_ffi", "release: {}", e.what());
  }
}

// ------------------------------------------------------------ lifecycle

std::expected<void, TeleopError> LeaderHandle::connect() {
  Guard g(state_);
  // A session built from inside a callback would be thrown away when the
  // call returns, after joining the room for nothing.
  if (g.reentrant()) return std::unexpected(TeleopError::state(std::string(kReentrantConnect)));
  // A second connect on a connected handle succeeds without joining the room again.
  if (g.slot().runtime) return {};
  // The join comes first; if it fails, its own error is returned and no runtime exists yet.
  auto transport = session::join(config_, "leader");
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto created = LeaderRuntime::create(leader_cfg(settings_), std::move(*transport),
                                       std::make_unique<HostOperatorSource>(operator_), clock_);
  // A runtime that cannot be built from these settings is reported as a config error carrying the
  // runtime's message.
  if (!created) return std::unexpected(TeleopError::config(created.error().message()));
  auto rt = std::make_unique<LeaderRuntime>(std::move(*created));
  // The runtime shares the handle's e-stop latch, the flag that estop() sets before it tries the
  // guard.
  rt->set_estop_latch(estop_pending_);
  // The session hook sees the runtime's shared state before connect starts the runtime.
  if (on_session_) on_session_(rt->shared());
  rt->connect();
  // Only a built and connected runtime is stored; every early return above leaves the slot empty
  // and the handle disconnected.
  g.slot().runtime = std::move(rt);
  return {};
}

void LeaderHandle::disconnect() {
  Guard g(state_);
  // Moving the runtime out empties the slot first, so a second disconnect returns at once; the
  // runtime is destroyed when rt leaves scope.
  std::unique_ptr<LeaderRuntime> rt = std::move(g.slot().runtime);
  if (!rt) return;
  // An e-stop that was latched but not yet sent goes out before the link closes.
  rt->honour_estop();
  rt->disconnect();
}

// ------------------------------------------------------------ the period

std::vector<TeleopEvent> LeaderHandle::hand_over(LeaderRuntime& rt) {
  rt.honour_estop();  // one a callback raised during the call
  // Everything the runtime queued is taken into taken_ and converted one to one into host events.
  rt.take_events_into(taken_);
  return events::from_operator_events(taken_);
}

std::expected<std::vector<TeleopEvent>, TeleopError> LeaderHandle::tick(std::uint64_t now_us) {
  clock_->advance(now_us);  // also when the call then fails
  Guard g(state_);
  // A tick from inside one of this handle's callbacks is refused rather than nested.
  if (g.reentrant()) return std::unexpected(TeleopError::state(std::string(kReentrantTick)));
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  rt->tick();
  // If the core broke during the period, check_core throws here, so no events from that period are
  // handed over.
  check_core(*rt);
  return hand_over(*rt);
}

std::expected<std::vector<TeleopEvent>, TeleopError> LeaderHandle::ticks(std::uint32_t hz, std::uint64_t n) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  // Runs n periods at hz, with 0 raised to 1 Hz, then hands over everything they produced as one
  // list.
  rt->run(std::max<std::uint32_t>(hz, 1), n);
  check_core(*rt);
  return hand_over(*rt);
}

std::vector<TeleopEvent> LeaderHandle::poll_events() {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  // With no runtime nothing is queued, so the answer is an empty list, not an error.
  if (!rt) return {};
  return hand_over(*rt);
}

// ------------------------------------------------------------ control

void LeaderHandle::claim() {
  Guard g(state_);
  // Without a runtime, a claim does nothing and reports nothing.
  if (auto* rt = g.slot().runtime.get()) {
    rt->claim();
    rt->honour_estop();  // one latched by another thread while this call ran
  }
}

bool LeaderHandle::claim_control(double timeout_s) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return false;
  const bool held = rt->claim_control(timeout_s);
  rt->honour_estop();
  // check_core runs before the answer is returned, so a broken core raises an exception instead of
  // returning a false that reads as not held.
  check_core(*rt);
  return held;
}

void LeaderHandle::release_control() {
  Guard g(state_);
  if (auto* rt = g.slot().runtime.get()) {
    rt->release_control();
    rt->honour_estop();
  }
}

void LeaderHandle::estop() {
  // The latch is set before the guard is tried, so it is already visible to whichever call sends
  // it.
  estop_pending_->store(true, std::memory_order_release);
  // Never waits: a call in progress on another thread, or the one this
  // callback runs inside, sends it.
  Guard g(state_, kNoWait);
  if (g.reentrant()) return;
  // With the guard taken and a runtime present, the stop is sent now rather than left for the next
  // call.
  if (auto* rt = g.slot().runtime.get()) {
    rt->honour_estop();
  } else {
    estop_pending_->store(false, std::memory_order_release);  // nobody to stop
  }
}

std::expected<void, TeleopError> LeaderHandle::hold_deadman(bool held) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  auto r = rt->hold_deadman(held);
  rt->honour_estop();
  check_core(*rt);
  // Any refusal of the deadman is reported with kind not_aligned and the runtime's message; a
  // broken core has already thrown above.
  if (!r) return std::unexpected(TeleopError::not_aligned(r.error().message()));
  return {};
}

std::expected<void, TeleopError> LeaderHandle::send_action_chunk(const std::vector<std::map<std::string, double>>& rows,
                                                                 double row_dt_s,
                                                                 std::optional<std::uint64_t> in_reply_to) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  auto r = rt->send_action_chunk(rows, row_dt_s, in_reply_to);
  check_core(*rt);
  // A refused chunk comes back as a state error carrying the runtime's message.
  if (!r) return std::unexpected(TeleopError::state(r.error().message()));
  return {};
}

void LeaderHandle::cancel_chunk() {
  Guard g(state_);
  // cancel_chunk on a disconnected handle does nothing.
  if (auto* rt = g.slot().runtime.get()) rt->cancel_chunk();
}

void LeaderHandle::set_active_operator(std::string_view identity) {
  Guard g(state_);
  if (auto* rt = g.slot().runtime.get()) rt->set_active_operator(identity);
}

std::expected<std::string, TeleopError> LeaderHandle::perform_rpc(std::string_view peer, std::string_view method,
                                                                 std::string_view payload, double timeout_s) {
  // The payload is parsed and checked before the guard is taken, so a bad payload is refused as a
  // config error even when the handle is disconnected.
  auto value = util::json::parse_or_error(payload);
  if (!value) return std::unexpected(TeleopError::config("payload is not JSON: " + value.error().message));
  if (auto refusal = rpc_payload_refusal(*value)) return std::unexpected(std::move(*refusal));
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  // The parsed value travels to the peer, and the answer is written back as compact JSON text.
  auto answer = rt->perform_rpc(peer, method, std::move(*value), timeout_s);
  rt->honour_estop();
  check_core(*rt);
  if (!answer) return std::unexpected(TeleopError::state(answer.error().message()));
  return util::json::dump(*answer);
}

// ------------------------------------------------------------ episodes and recording

std::expected<void, TeleopError> LeaderHandle::request_episode(std::string_view action, std::string_view task,
                                                               std::optional<bool> success) {
  // Any other word would travel and be ignored by the follower: the host
  // would never learn that its episode was not opened or closed.
  if (action != "start" && action != "end") {
    return std::unexpected(TeleopError::config(
        fmt::format("episode action \"{}\" is not one of \"start\" and \"end\"", util::lossy_utf8(action))));
  }
  Guard g(state_);
  // A valid action on a disconnected handle is accepted and dropped; no error reaches the host.
  if (auto* rt = g.slot().runtime.get()) rt->request_episode(action, task, success);
  return {};
}

std::expected<void, TeleopError> LeaderHandle::start_episode(std::string_view task, std::optional<std::string> id) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  // The recorder's I/O failure keeps its meaning through from_io; end_episode below reports
  // nothing.
  if (auto r = rt->start_episode(task, std::move(id)); !r) return std::unexpected(TeleopError::from_io(r.error()));
  return {};
}

void LeaderHandle::end_episode(std::optional<bool> success) {
  Guard g(state_);
  if (auto* rt = g.slot().runtime.get()) rt->end_episode(success);
}

std::expected<void, TeleopError> LeaderHandle::start_recording(std::string_view root) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  if (rt->recorder()) return {};  // the open recording keeps its root
  // The descriptor is copied out under the core lock, which is released at the end of this
  // statement, before the recorder opens.
  RobotDescriptor descriptor = locked(rt->shared()->core())->descriptor();
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = std::filesystem::path(std::string(root));
  // The recorder opens with the fixed operator safety block and the wall time in seconds: 2500 ms
  // becomes 2.5.
  auto opened =
      SessionRecorder::open(rc, descriptor, operator_safety(), std::nullopt, rt->clock()->wall_ms() / 1000.0);
  if (!opened) return std::unexpected(TeleopError::from_io(opened.error()));
  rt->set_recorder(std::move(*opened));
  return {};
}

void LeaderHandle::stop_recording() {
  Guard g(state_);
  if (auto* rt = g.slot().runtime.get()) rt->stop_recording();
}

// ------------------------------------------------------------ observations

void LeaderHandle::publish_frames(const teleop::leader::SyncedObservation& row) {
  FrameSlots::Table table;
  // A row with no capture time stamps every slot with 0.
  const std::uint64_t capture_us = row.core.t_capture_us.value_or(0);
  for (const auto& [label, pixels] : row.images) {
    FrameSlot slot;
    slot.bytes = pixels.bytes;
    slot.capture_us = capture_us;
    // I420 pixels carry their own size; for JPEG the size is read from the bytes, and the slot
    // keeps FrameSlot's own width and height when that read fails.
    if (pixels.kind == image::PixelKind::I420) {
      slot.format = kSlotI420;
      slot.width = pixels.width;
      slot.height = pixels.height;
    } else {
      slot.format = kSlotJpeg;
      if (auto size = image::jpeg_info(pixels)) std::tie(slot.width, slot.height) = *size;
    }
    const auto id = row.core.frames.find(label);
    // A label with no frame id in the row gets frame_id 0.
    slot.frame_id = id == row.core.frames.end() ? 0 : id->second;
    table.emplace(label, std::move(slot));
  }
  // The slots are replaced once per row, after the whole table is built.
  slots_->replace(std::move(table));
}

std::expected<SyncedObservation, TeleopError> LeaderHandle::observe(bool arm_echo) {
  Guard g(state_);
  LeaderRuntime* rt = g.slot().runtime.get();
  if (!rt) return std::unexpected(not_connected());
  // arm_echo picks between the runtime's observation and peek; observation() and peek() below are
  // the two ways in.
  const teleop::leader::SyncedObservation row = arm_echo ? rt->observation() : rt->peek();
  // check_core runs before publishing, so a row from a broken core never reaches the slots or the
  // host.
  check_core(*rt);
  publish_frames(row);
  return from_row(row);
}

std::expected<SyncedObservation, TeleopError> LeaderHandle::observation() { return observe(true); }
std::expected<SyncedObservation, TeleopError> LeaderHandle::peek() { return observe(false); }

// ------------------------------------------------------------ reads

std::optional<std::string> LeaderHandle::schema_mismatch() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return std::nullopt;
  auto text = rt->schema_mismatch();
  check_core(*rt);
  return text;
}

bool LeaderHandle::has_control() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return false;
  const bool held = rt->has_control();
  check_core(*rt);
  return held;
}

std::int32_t LeaderHandle::applied_seq() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  // Returns -1 when disconnected; otherwise the core's value, read under its lock.
  return rt ? locked(rt->shared()->core())->applied_seq() : -1;
}

std::string LeaderHandle::robot_peer() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  // An empty string stands for no runtime here and in the string reads below.
  return rt ? rt->robot_peer() : std::string();
}

std::string LeaderHandle::peer_id() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  return rt ? rt->peer_id() : std::string();
}

std::optional<std::string> LeaderHandle::active_operator() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return std::nullopt;
  auto identity = rt->active_operator();
  check_core(*rt);
  return identity;
}

std::string LeaderHandle::robot_safe_state() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  return rt ? locked(rt->shared()->core())->robot_safe_state() : std::string();
}

std::string LeaderHandle::schema() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  return rt ? locked(rt->shared()->core())->descriptor().schema_hash() : std::string();
}

std::vector<std::string> LeaderHandle::cameras() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return {};
  auto labels = rt->cameras();
  check_core(*rt);
  return labels;
}

std::map<std::string, std::vector<std::uint32_t>> LeaderHandle::camera_sizes() {
  Guard g(state_);
  std::map<std::string, std::vector<std::uint32_t>> out;
  auto* rt = g.slot().runtime.get();
  if (!rt) return out;
  // Each size pair becomes a two-element list, with first before second.
  for (const auto& [label, size] : rt->camera_sizes()) out.emplace(label, std::vector<std::uint32_t>{size.first, size.second});
  return out;
}

std::string LeaderHandle::remote_stats() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  // A disconnected handle yields an empty JSON array, the same shape as a connected one with no
  // records.
  if (!rt) return "[]";
  util::json::Map all = util::json::Map::array();
  for (const auto& r : locked(rt->shared()->core())->remote_stats()) all.push_back(r);
  return util::json::dump(all);
}

SyncQuality LeaderHandle::quality() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return {};
  const teleop::leader::SyncQuality q = rt->sync_quality();
  return SyncQuality{q.rows,           q.rows_per_s,    q.skew_p50_ms, q.skew_max_ms,
                     q.interp_mean_ms, q.interp_max_ms, q.coverage,    q.frames_unsynced};
}

std::map<std::string, std::uint64_t> LeaderHandle::counters() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return {};
  auto counts = rt->counters();
  check_core(*rt);
  return counts;
}

std::map<std::string, std::uint64_t> LeaderHandle::dropped() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return {};
  // Stays 0 when the core has no video sync.
  std::uint64_t triggers = 0;
  {
    auto core = locked(rt->shared()->core());
    if (const auto& sync = core->video_sync()) triggers = sync->triggers_dropped;
  }
  return {{"queue_dropped", rt->shared()->queue_dropped()},
          {"triggers_dropped", triggers},
          {"frames_late", rt->shared()->frames_late()}};
}

std::optional<std::map<std::string, double>> LeaderHandle::alignment() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return std::nullopt;
  // The host is called with the handle lock held, as the other reads are.
  auto reading = operator_->read_joints();
  rt->honour_estop();  // one the host raised while it was read
  // A failed host read gives none, exactly like a disconnected handle.
  if (!reading) return std::nullopt;
  // The host's map is copied into a JointMap for the core's comparison.
  const JointMap pose(reading->begin(), reading->end());
  return locked(rt->shared()->core())->alignment(pose);
}

StatsReport LeaderHandle::stats() {
  Guard g(state_);
  auto* rt = g.slot().runtime.get();
  if (!rt) return StatsReport{"[]"};
  util::json::Map all = util::json::Map::array();
  {
    // Wall time is read before the core lock is taken, and the lock is dropped before the
    // runtime's own reports are gathered.
    const double wall = clock_->wall_ms();
    auto core = locked(rt->shared()->core());
    for (auto& r : core->stats_records(wall)) all.push_back(std::move(r));
  }
  for (auto& r : rt->video_track_reports()) all.push_back(std::move(r));
  // Each report below reads the clock again, so its wall time can be later than the core records'.
  for (auto& r : rt->received_video_reports(clock_->wall_ms())) all.push_back(std::move(r));
  all.push_back(rt->network_report(clock_->wall_ms()));
  // The recorder report is added only while a recording is open.
  if (auto r = rt->recorder_report(clock_->wall_ms())) all.push_back(std::move(*r));
  return StatsReport{util::json::dump(all)};
}

}  // namespace teleop::binding
