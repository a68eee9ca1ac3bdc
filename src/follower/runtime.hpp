#pragma once
// The robot side of one session: configuration, the state shared with the
// transport (as its sink) and the watchdog, the dispatch of core output on
// the host's thread, local episodes, the cloud gate and the runtime reports.
//
// Threads and locks. The sink runs on transport threads (on the loopback net
// the sender's), the watchdog on its own, everything else on the host's
// thread. "follower queue" is taken under "follower core" where core output
// is queued or taken for the period, never the other way round; host
// handlers, cloud hooks, the recorder and the transport are called with
// neither held.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // full type: the inboxes queue records by value

#include "control/follower.hpp"
#include "follower/camera_bank.hpp"
#include "follower/camera_threads.hpp"
#include "follower/cloud_gate.hpp"
#include "follower/driver.hpp"
#include "protocol/rpc.hpp"
#include "session_dir/session_recorder.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"
#include "util/pacer.hpp"
#include "util/test_seam.hpp"
#include "util/thread.hpp"

namespace teleop::follower {

// The runtime's configuration (the core's rates are `core_cfg()`).
struct FollowerCfg {
  protocol::SafetyConfig safety;
  std::vector<CameraSpec> cameras;
  std::optional<std::uint32_t> video_bitrate;
  double observation_hz = 10.0;
  double telemetry_hz = 1.0;
  double announce_hz = 0.5;
  double stats_hz = 1.0;
  double ping_hz = 1.0;
  std::uint32_t control_hz = 200;
  bool torque_control = false;
  double keyframe_interval_s = 2.0;
  double cloud_recording_timeout_s = 90.0;
  double stall_period_s = 0.05;
  bool cloud_recording = false;
  bool auto_episode = true;
  std::uint8_t jpeg_quality = 85;

  [[nodiscard]] teleop::control::FollowerCfg core_cfg() const {
    return {observation_hz, telemetry_hz, announce_hz, stats_hz, ping_hz, control_hz, torque_control};
  }
};

// The most a room's data channel carries in one message; anything longer
// did not come through a real room and is refused before it is decoded.
inline constexpr std::size_t kMaxDataPayload = 15360;
// The queues' bound: a push onto a list already past kQueueKeep loses the
// oldest down to kQueueKeep first.
inline constexpr std::size_t kQueueKeep = 4095;
// Each list's bound in bytes as well: a push that would take a list past it
// loses the oldest until it fits. A period's worth of work is a few KiB; 4 MiB
// holds dozens of the largest control messages a peer may send
// (control::kMaxMessageBytes), while 4095 of them would hold 256 MiB.
inline constexpr std::size_t kQueueBytesKeep = std::size_t{4} << 20;
inline constexpr std::size_t kLinksKeep = 63;
inline constexpr std::size_t kEventsMax = 4096;
inline constexpr std::size_t kEventsTrim = 2048;
// The core pairs at most this many pending requests, so older replies can
// never be asked for.
inline constexpr std::size_t kRpcRepliesKept = 64;

// A core event on its way to the host, with the record message the watchdog
// already published for it (none: still to be derived and published).
struct InboundItem {
  control::FollowerEvent event;
  std::optional<util::json::Map> rec;
};

struct LinkChange {
  std::uint32_t code = 0;  // 1 up, 0 lost
  std::string text;
  friend bool operator==(const LinkChange&, const LinkChange&) = default;
};

// The sink's refusals, counted without any lock (a flood must not queue on
// one); copied into FollowerQueues by FollowerShared::take.
struct SinkCounters {
  std::uint64_t rejected_sender = 0;   // kinds 1, 3, 9 from a peer without the lease ("rejectedSender")
  std::uint64_t rejected_oversize = 0; // data payloads over kMaxDataPayload ("rejectedOversize")
  std::uint64_t rejected_unknown = 0;  // frames of a kind this protocol does not have ("rejectedUnknown")
  std::uint64_t rejected_control = 0;  // control messages over a size bound ("rejectedControl")
  std::uint64_t claims_dropped = 0;    // a peer's further claims in one period ("claimsDropped")
  friend bool operator==(const SinkCounters&, const SinkCounters&) = default;
};

struct FollowerQueues {
  std::vector<InboundItem> pending;
  std::vector<protocol::CoreOutput> frames;
  std::deque<nlohmann::json> rec_inbox;
  std::vector<LinkChange> links;
  std::uint64_t rejected_sender = 0;
  std::uint64_t rejected_oversize = 0;
  std::uint64_t rejected_unknown = 0;
  std::uint64_t rejected_control = 0;
  std::uint64_t claims_dropped = 0;
  std::uint64_t queue_dropped = 0;
  // What each list holds, in bytes as counted against kQueueBytesKeep.
  std::size_t pending_bytes = 0;
  std::size_t frames_bytes = 0;
  std::size_t rec_bytes = 0;

  std::size_t held() const { return pending.size() + frames.size() + rec_inbox.size() + links.size(); }
  std::size_t held_bytes() const { return pending_bytes + frames_bytes + rec_bytes; }
  // Appends, keeping each list within its bounds (removals counted).
  void enqueue_core_events(std::vector<control::FollowerEvent>& events, std::vector<protocol::CoreOutput>& frames_in);
  void push_item(InboundItem item);
  void push_frame(protocol::CoreOutput frame);
  void push_record(const nlohmann::json& message);
  void push_link(LinkChange change);
};
// The bytes one entry is counted as.
[[nodiscard]] std::size_t queued_bytes(const InboundItem& item);
[[nodiscard]] std::size_t queued_bytes(const protocol::CoreOutput& frame);
[[nodiscard]] std::size_t queued_bytes(const nlohmann::json& message);

// What the transport delivers into and the watchdog shares.
class FollowerShared final : public transport::TransportSink {
 public:
  FollowerShared(std::shared_ptr<util::SessionClock> clock, control::FollowerCore core)
      : clock_(std::move(clock)),
        schema_(core.wire_schema()),
        core_("follower core", std::move(core)),
        queues_("follower queue") {}

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override;
  void on_control(std::string_view from, const nlohmann::json& message) override;
  void on_record(std::string_view from, const nlohmann::json& message) override;
  void on_stats(std::string_view from, const nlohmann::json& message) override;
  void on_link(std::uint32_t code, std::string_view text) override;
  bool wants_track(const transport::RemoteTrack& track) override;
  void on_track(transport::RemoteTrack track) override;
  void on_video(transport::RemoteFrame frame) override;
  void on_track_removed(std::string_view track_id) override;

  const std::shared_ptr<util::SessionClock>& clock() const { return clock_; }
  util::NamedMutex<control::FollowerCore>& core() { return core_; }
  util::NamedMutex<FollowerQueues>& queues() { return queues_; }
  // Swaps every list with the caller's (which should be empty, capacity
  // kept), so draining allocates nothing.
  [[nodiscard]] std::expected<void, util::Poisoned> take(FollowerQueues& into);
  // Takes only the queued events and frames, appended to the caller's. Every
  // change another thread makes to the core is queued before that thread
  // lets the core go, so a caller holding "follower core" takes exactly what
  // came before its own use of the core.
  [[nodiscard]] std::expected<void, util::Poisoned> take_core_output(std::vector<InboundItem>& pending,
                                                                     std::vector<protocol::CoreOutput>& frames);
  // Queues core output for the host's thread; called with "follower core"
  // held, by every thread but the host's that changes the core. A failure
  // to queue is counted and logged, and never breaks "follower core".
  void enqueue(control::FollowerOutput& out) noexcept;

  // The machine's monotonic instant (ns) of the last period the host ran
  // (a tick, or connect): the watchdog measures the host's silence on it,
  // since a host-driven session clock stops exactly when the host does.
  void note_period_machine_ns(std::int64_t ns) { last_period_machine_ns_.store(ns, std::memory_order_release); }
  std::int64_t last_period_machine_ns() const { return last_period_machine_ns_.load(std::memory_order_acquire); }
  // Deliveries a failure inside the sink cut short (each logged); the
  // transport's thread never sees the failure.
  std::uint64_t sink_faults() const { return sink_faults_.load(std::memory_order_relaxed); }
  SinkCounters sink_counters() const;

  // Publishes the core's lease holder for the sink's sender check, made
  // without "follower core"; called with "follower core" held, after
  // anything that may have moved the lease. Allocates only when the holder
  // changed.
  void publish_holder(const control::FollowerCore& core);
  // The holder last published (none: nobody holds the lease).
  std::shared_ptr<const std::string> published_holder() const;

  // The period's write window: open from the last look at the lease before
  // a bus write to the core's record of that write. A control that may end
  // the lease waits for an open window before the core takes it, so no
  // write reaches the arm after the core has taken a release, and the
  // record is made under the lease the write went out under.
  class WriteWindow {
   public:
    explicit WriteWindow(FollowerShared& shared);
    ~WriteWindow();
    WriteWindow(const WriteWindow&) = delete;
    WriteWindow& operator=(const WriteWindow&) = delete;

   private:
    FollowerShared& shared_;
  };
  // How long such a control waits for a write the host does not return
  // from: past it, the lease ends without waiting any more.
  static constexpr double kWriteWaitS = 0.25;

 private:
  template <class F>
  void contained(std::string_view what, F&& body) noexcept;
  // Whether this claim from `from` is the first of the current period.
  bool first_claim_this_period(std::string_view from);
  // Whether `from` holds the lease as last published (no core lock).
  bool is_published_holder(std::string_view from) const;
  void warn_oversize_once(std::string_view from, std::string_view what, std::size_t limit);

  std::shared_ptr<util::SessionClock> clock_;
  // The core's, fixed at construction: the sink decodes with it unlocked.
  protocol::WireSchema schema_;
  util::NamedMutex<control::FollowerCore> core_;
  util::NamedMutex<FollowerQueues> queues_;
  std::atomic<std::int64_t> last_period_machine_ns_{0};
  std::atomic<std::uint64_t> sink_faults_{0};
  // Who holds the lease, as the core last published it: read by the sink on
  // every frame without "follower core". A stale value is harmless in one
  // direction only, so the core re-checks under its lock what this lets by;
  // a new holder is published before its grant leaves (the grant is routed
  // after the call that minted it returns). Its own small lock, held only to
  // copy the pointer: libstdc++ 12's atomic shared_ptr releases its internal
  // lock with relaxed order after a load, which ThreadSanitizer reports as a
  // race with the next store.
  mutable std::mutex holder_mutex_;
  std::shared_ptr<const std::string> holder_;
  std::atomic<std::uint64_t> rejected_sender_{0};
  std::atomic<std::uint64_t> rejected_oversize_{0};
  std::atomic<std::uint64_t> rejected_unknown_{0};
  std::atomic<std::uint64_t> rejected_control_{0};
  std::atomic<std::uint64_t> claims_dropped_{0};
  // Periods the host has drained (one per tick): a peer's claims count per period.
  std::atomic<std::uint64_t> period_{0};
  // The period of each peer's last claim that went through; and the peers
  // already warned of an oversize message. Both bounded (kPeersKept).
  std::mutex peers_lock_;
  std::vector<std::pair<std::string, std::uint64_t>> claim_period_;
  std::vector<std::string> warned_;
  // Held while a write window is open. Taken after the driver lock and
  // before "follower core" (and what is taken under it: "follower queue",
  // the holder's lock), never the other way round.
  std::mutex write_window_;
};
inline constexpr std::size_t kPeersKept = 256;

// The arm behind its lock: one record shared by the runtime and the stall
// watchdog. A plain mutex: the driver keeps no state of ours that a failure
// could leave half-changed.
struct DriverCell {
  explicit DriverCell(std::shared_ptr<RobotDriver> d) : driver(std::move(d)) {}
  std::mutex lock;
  std::shared_ptr<RobotDriver> driver;
};

using util::machine_ns;
using util::sleep_until_machine_ns;

// Everything the "teleop-stall" thread works with.
struct WatchdogContext {
  std::shared_ptr<const std::atomic<bool>> stop;
  std::shared_ptr<FollowerShared> shared;
  std::shared_ptr<util::SessionClock> clock;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<DriverCell> driver;
  double period_s = 0.05;
  // The clock reading the state frames' times count from (see
  // FollowerRuntime::session_seconds).
  double start_mono_s = 0.0;
};

// The body of "teleop-stall": until `stop` is set, every period, holds the
// arm [stalled] when the host has been silent past the watchdog timeout,
// publishes what that produced on the record topic, queues it for the next
// tick, and performs a pending torque cut itself.
void stall_watchdog(const WatchdogContext& ctx);
// One round of it, without the sleep (tests drive it directly).
void stall_round(const WatchdogContext& ctx);
// How long the torque cut tries the busy driver lock, and how often.
inline constexpr double kTorqueCutPatienceS = 0.25;
inline constexpr double kTorqueCutRetryS = 0.002;
inline constexpr std::string_view kTorqueCutFailedText =
    "the robot stopped responding and torque could NOT be switched off \u2014 the arm is holding its position. "
    "Check the arm and the servo bus.";

// An event for the host.
struct RuntimeEvent {
  struct Episode {
    std::string action;  // "start" or "end"
    std::string id;
    std::string task;
    std::optional<bool> success;
    friend bool operator==(const Episode&, const Episode&) = default;
  };
  struct EpisodeRefused {
    CloudRecordingState state = CloudRecordingState::Idle;
    // Why, when it was not the cloud recorder: no local recording is open, or
    // the local recording could not open the episode.
    std::optional<std::string> why;
    friend bool operator==(const EpisodeRefused&, const EpisodeRefused&) = default;
  };
  struct CloudRecording {
    CloudRecordingState state = CloudRecordingState::Idle;
    std::optional<std::string> detail;
    friend bool operator==(const CloudRecording&, const CloudRecording&) = default;
  };
  struct Rejoined {
    friend bool operator==(const Rejoined&, const Rejoined&) = default;
  };
  struct JointReadFault {
    std::string why;
    friend bool operator==(const JointReadFault&, const JointReadFault&) = default;
  };
  // A write to the arm failed (the driver's error, or what it threw): told
  // once for a run of failed writes, until one succeeds.
  struct JointWriteFault {
    std::string why;
    friend bool operator==(const JointWriteFault&, const JointWriteFault&) = default;
  };
  using Value =
      std::variant<control::FollowerEvent, Episode, EpisodeRefused, CloudRecording, Rejoined, JointReadFault, JointWriteFault>;
  Value value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const RuntimeEvent&, const RuntimeEvent&) = default;
};

// An RPC method of the host: the result, or the failure text.
using RpcHandler = std::function<protocol::RpcOutcome(std::string_view method, const util::json::Map& payload)>;

using Internal = util::Poisoned;  // an internal failure: a runtime lock found broken

// The error of a runtime's connect and of the operations that reach the arm.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    Driver = 0,     // "arm driver: {driver error}"
    Transport = 1,  // "transport: {transport error}"
    JointRead = 2,  // "joint read: {message}"
    Thread = 3,     // "{message}": a thread the session cannot run without did not start
  };
  struct JointRead {
    std::string message;
    friend bool operator==(const JointRead&, const JointRead&) = default;
  };
  struct Thread {
    std::string message;  // the thread library's own words ("failed to spawn thread ...")
    friend bool operator==(const Thread&, const Thread&) = default;
  };
  // Alternatives in Kind order.
  std::variant<DriverError, transport::TransportError, JointRead, Thread> value;

  static RuntimeError driver(DriverError e) { return {std::move(e)}; }
  static RuntimeError transport(transport::TransportError e) { return {std::move(e)}; }
  static RuntimeError joint_read(std::string message) { return {JointRead{std::move(message)}}; }
  static RuntimeError thread(std::string message) { return {Thread{std::move(message)}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// A connect's failure: the session's own (shown by its text), or internal.
using ConnectError = std::variant<RuntimeError, Internal>;
// A blocking RPC's failure: a timeout or the peer's refusal, or internal.
using RpcFailure = std::variant<protocol::RpcError, Internal>;
[[nodiscard]] std::string message(const ConnectError& e);
[[nodiscard]] std::string message(const RpcFailure& e);

class FollowerRuntime {
 public:
  // Builds the core over the driver's descriptor and limits; the runtime is
  // pinned in memory (the sink and the threads point into it).
  [[nodiscard]] static std::expected<std::unique_ptr<FollowerRuntime>, control::FollowerCfgError> create(
      FollowerCfg cfg, std::shared_ptr<transport::Transport> transport, std::shared_ptr<RobotDriver> driver,
      std::shared_ptr<util::SessionClock> clock);

  FollowerRuntime(const FollowerRuntime&) = delete;
  FollowerRuntime& operator=(const FollowerRuntime&) = delete;
  // A runtime still connected disconnects first: no thread outlives it.
  ~FollowerRuntime();

  // ---- connect and disconnect (host thread)
  // Attaches, connects and reads the arm, publishes the cameras, seeds the
  // core, announces and starts "teleop-stall". Success at once when already
  // connected; a failure stops at its step with no undo.
  [[nodiscard]] std::expected<void, ConnectError> connect();
  // One capture thread per source whose camera is declared, one publisher
  // thread per camera published at connect.
  void start_cameras(std::vector<std::shared_ptr<CameraSource>> sources);
  // Stops and joins every thread, stops recording, leaves, disconnects the
  // arm. A second call does nothing.
  [[nodiscard]] std::expected<void, Internal> disconnect();
  [[nodiscard]] std::expected<void, Internal> announce();
  void apply_video_bitrate();
  // The first problem of a reading of the arm, or none.
  [[nodiscard]] std::expected<std::optional<std::string>, Internal> check_reading(const protocol::JointMap& joints);

  // ---- the control period (host thread)
  [[nodiscard]] std::expected<void, Internal> tick();
  // n ticks paced at hz on the machine's clock; a late period is not made up.
  [[nodiscard]] std::expected<void, Internal> run(std::uint32_t hz, std::uint64_t n);
  [[nodiscard]] std::expected<void, Internal> apply_torque(bool on);

  // ---- operations (host thread)
  [[nodiscard]] std::expected<util::json::Map, RpcFailure> perform_rpc(std::string_view peer, std::string_view method,
                                                                 util::json::Map payload, double timeout_s);
  [[nodiscard]] std::expected<void, Internal> estop(std::string_view source);
  [[nodiscard]] std::expected<void, Internal> clear_estop();
  [[nodiscard]] std::expected<void, Internal> arm();
  [[nodiscard]] std::expected<void, Internal> set_active_operator(std::string_view identity);
  [[nodiscard]] std::expected<protocol::SafeState, Internal> safe_state();
  [[nodiscard]] std::expected<std::optional<std::string>, Internal> lease_holder();
  [[nodiscard]] std::expected<std::optional<std::string>, Internal> active_operator();

  bool connected() const { return connected_; }
  bool disconnected() const { return disconnected_; }
  bool link_lost() const { return link_lost_; }
  std::uint64_t joint_read_faults() const { return joint_read_faults_; }
  std::uint64_t image_faults() const { return image_faults_->load(std::memory_order_relaxed); }
  std::size_t tick_intervals_held() const { return interval_count_; }
  const std::shared_ptr<DriverCell>& driver_cell() const { return driver_; }

  // ---- dispatch of core output (host thread, no runtime lock held)
  // Hands over what other threads queued for the host so far (events and
  // frames only), as a tick's first look at the queue would; for host calls
  // between ticks.
  [[nodiscard]] std::expected<void, Internal> hand_over_queued();
  [[nodiscard]] std::expected<void, Internal> handle_core_output(std::vector<control::FollowerEvent>& events,
                                                                 std::vector<protocol::CoreOutput>& frames);
  [[nodiscard]] std::expected<void, Internal> dispatch(std::vector<InboundItem>& items,
                                                       std::vector<protocol::CoreOutput>& frames);
  void publish_event(const util::json::Map& message);
  void push_event(RuntimeEvent event);
  // Appends without the trimming (the cloud gate's deadline and stop events).
  void append_event(RuntimeEvent event) { events_.push_back(std::move(event)); }
  std::vector<RuntimeEvent> take_events();
  // The event list swapped into `out` (cleared first); both vectors keep
  // their capacity, so taking after every tick allocates nothing.
  void take_events_into(std::vector<RuntimeEvent>& out);
  const std::vector<RuntimeEvent>& events() const { return events_; }
  // A sink for the gate that appends to `list` (the event list itself, or a
  // list the caller appends later).
  CloudEventSink cloud_event_sink(std::vector<RuntimeEvent>& list);

  // ---- RPC
  void register_rpc(std::string method, RpcHandler handler) { rpc_handlers_[std::move(method)] = std::move(handler); }
  // The reply to this peer's request `id`, taken out of the table.
  std::optional<protocol::RpcOutcome> take_rpc_reply(std::uint64_t id);
  std::size_t rpc_replies_held() const { return rpc_replies_.size(); }

  // ---- local recording and episodes
  // The local recording (set by the binding layer).
  void set_recorder(std::optional<session_dir::SessionRecorder> recorder);
  const std::optional<session_dir::SessionRecorder>& recorder() const { return recorder_; }
  void set_session_id(std::optional<std::string> id) { session_id_ = std::move(id); }
  // None when refused; a refusal other than the cloud gate's (no local
  // recording, or one that could not open the episode) is an EpisodeRefused
  // event naming why.
  [[nodiscard]] std::expected<std::optional<std::string>, Internal> start_episode(std::string_view task);
  [[nodiscard]] std::expected<void, Internal> end_episode(std::optional<bool> success);
  [[nodiscard]] std::expected<void, Internal> stop_recording();
  [[nodiscard]] std::expected<void, Internal> flush_labels();
  void record_actions(const std::vector<protocol::LabelRow>& labels);
  CloudGate& gate() { return gate_; }
  std::uint64_t episode_seed() const { return episode_seed_; }
  // The id of the n-th episode (from 1) under `seed`.
  static std::string episode_id(std::uint64_t seed, std::uint64_t n);

  // ---- reports
  [[nodiscard]] std::expected<util::json::Map, Internal> runtime_metrics();
  [[nodiscard]] std::expected<util::json::Map, Internal> link_report(double wall_ms);
  util::json::Map network_report(double wall_ms);
  [[nodiscard]] std::expected<std::vector<util::json::Map>, Internal> pinned_bitrates(double wall_ms);
  std::optional<util::json::Map> recorder_report(double wall_ms);
  // Publishes the "follower" summary when one is due; returns what it sent.
  [[nodiscard]] std::expected<std::optional<util::json::Map>, Internal> summary_report(double mono, double wall);
  void note_tick_interval_ms(double ms);
  void note_joint_read_fault() { ++joint_read_faults_; }
  void note_image_fault() { image_faults_->fetch_add(1, std::memory_order_relaxed); }
  void set_pinned_kbps(std::string label, std::uint32_t kbps) { pinned_kbps_[std::move(label)] = kbps; }

  // ---- access
  const FollowerCfg& cfg() const { return cfg_; }
  const std::shared_ptr<FollowerShared>& shared() const { return shared_; }
  transport::Transport& transport() { return *transport_; }
  const std::shared_ptr<transport::Transport>& shared_transport() const { return transport_; }
  const std::shared_ptr<CameraBank>& bank() const { return bank_; }
  double start_mono_s() const { return start_mono_s_; }
  double start_wall_ms() const { return start_wall_ms_; }
  // Session seconds now, as events carry them in "s": whole microseconds,
  // never negative, counted from the instant the core took as its origin at
  // connect (the runtime's construction before that).
  double session_seconds() const;

 private:
  // Tests fix the episode seed through it.
  friend struct util::TestSeam<FollowerRuntime>;

  FollowerRuntime(FollowerCfg cfg, std::shared_ptr<transport::Transport> transport, std::shared_ptr<RobotDriver> driver,
                  std::shared_ptr<util::SessionClock> clock, control::FollowerCore core);
  protocol::RpcOutcome call_handler(const control::FollowerEvent::RpcRequest& request);
  // Tick pieces (runtime_tick.cpp).
  [[nodiscard]] std::expected<void, Internal> on_link_change(const LinkChange& change);
  [[nodiscard]] std::expected<void, Internal> rejoin();
  [[nodiscard]] std::expected<void, Internal> on_record_message(const nlohmann::json& message);
  // An episode that was asked for and did not open: the id, or why not (none
  // for the cloud gate's refusal, which speaks for itself).
  struct EpisodeOpening {
    std::optional<std::string> id;
    std::optional<std::string> refused;
  };
  [[nodiscard]] std::expected<EpisodeOpening, Internal> open_episode(const std::string& task);
  [[nodiscard]] std::expected<void, Internal> write_step();
  // Hands over what came before the period (late_), before anything the
  // period led to.
  [[nodiscard]] std::expected<void, Internal> hand_over_late();
  [[nodiscard]] std::expected<void, Internal> observe_step(bool telemetry_due);
  // A failed or unusable read: counted, told to the core and to the host.
  [[nodiscard]] std::expected<void, Internal> read_fault(std::string why);
  void record_images();
  [[nodiscard]] std::expected<void, Internal> stats_step(double mono, double wall_ms);
  void keep_rpc_reply(std::uint64_t id, protocol::RpcOutcome result);

  FollowerCfg cfg_;
  CloudGate gate_;
  std::optional<session_dir::SessionRecorder> recorder_;
  std::vector<RuntimeEvent> events_;
  // The intervals since the last summary: a ring of the newest 4096.
  static constexpr std::size_t kIntervalsKept = 4096;
  std::vector<double> tick_intervals_ms_ = std::vector<double>(kIntervalsKept);
  std::size_t interval_head_ = 0;  // the oldest
  std::size_t interval_count_ = 0;
  std::optional<std::string> session_id_;
  std::shared_ptr<util::SessionClock> clock_;
  std::shared_ptr<FollowerShared> shared_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<DriverCell> driver_;
  std::shared_ptr<CameraBank> bank_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<util::NamedThread> threads_;
  std::vector<std::shared_ptr<CameraPublisher>> publishers_;
  std::map<std::string, std::shared_ptr<CameraTrack>, std::less<>> tracks_;
  bool connected_ = false;
  bool disconnected_ = false;
  bool link_lost_ = false;
  std::optional<double> last_tick_mono_;
  double start_mono_s_ = 0.0;
  // A peer orders the robot's events against its observations by "s" and
  // the state frames' capture instants, which count from the core's origin
  // (set at connect), not from this runtime's construction: with the two
  // apart, a recorder held every event for as long as the host took between
  // building and connecting the robot, and an episode shorter than that
  // landed empty.
  double event_origin_mono_s_ = 0.0;
  double start_wall_ms_ = 0.0;
  // The core's origin from connect on: whole microseconds after the bank's
  // (0 before), and the wall instant it announced. A capture's instants are
  // reckoned from them by the very sums a peer does with the state frame's
  // stamp and the announced epoch, so the robot's copy and the peer's agree
  // to the bit.
  std::int64_t origin_after_start_us_ = 0;
  double origin_wall_ms_ = 0.0;
  std::map<std::string, RpcHandler, std::less<>> rpc_handlers_;
  std::map<std::uint64_t, protocol::RpcOutcome> rpc_replies_;
  std::deque<std::uint64_t> rpc_reply_order_;  // ids in the order filed, oldest first
  std::map<std::string, std::uint32_t, std::less<>> pinned_kbps_;
  std::uint64_t episode_seed_ = 0;
  std::uint64_t episode_count_ = 0;
  std::uint64_t joint_read_faults_ = 0;
  bool write_failing_ = false;  // the last write failed; see JointWriteFault
  // Also counted by the recorder's writer thread, which encodes I420 frames.
  std::shared_ptr<std::atomic<std::uint64_t>> image_faults_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Report state.
  std::optional<double> last_summary_mono_;
  std::uint64_t prev_observations_ = 0;
  std::uint64_t prev_frames_received_ = 0;
  std::vector<double> interval_scratch_;
  // Kept buffers: a period's dispatch allocates nothing.
  std::vector<InboundItem> core_items_;
  // Kept buffers of the tick: a steady period allocates nothing.
  FollowerQueues drained_;
  // What other threads queued between the tick's first look at the queue
  // and its period, handed over before the period's own output.
  std::vector<InboundItem> late_items_;
  std::vector<protocol::CoreOutput> late_frames_;
  control::TickOutput step_;
  control::WriteResult write_;
  control::ObserveResult observed_;
  protocol::JointMap reading_;
  CameraFrames camera_frames_;
  std::vector<control::CameraCapture> captures_;
  // The descriptor's joints, for the allocation-free check of a good reading.
  std::vector<std::string> joint_names_;
  // Encodes recorded I420 frames on the recorder's writer thread.
  std::shared_ptr<const session_dir::ImageEncoder> jpeg_encoder_;
  int dispatch_depth_ = 0;
};

}  // namespace teleop::follower

namespace teleop::follower::stats {
// One {"j","errP95","clampPos","clampSlew"} per "teleop-joint" record whose
// "samples" is a positive integer, in record order; values copied as they
// are, null when absent.
[[nodiscard]] std::vector<util::json::Map> joint_summaries(const std::vector<util::json::Map>& records);
}  // namespace teleop::follower::stats
