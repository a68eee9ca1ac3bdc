#pragma once
// The operator-side session as the host thread sees it: the configuration,
// the state shared with the transport, the operator period, the control
// operations between periods, the synced stream with its pixels and its
// local recording, and the reports. Only ever called on the host's thread,
// one call at a time; it starts no thread of its own.
//
// Waiting. `claim_control` and `perform_rpc` never block on the network: they
// run the runtime's own tick and sleep briefly with no lock held, so
// transport threads keep delivering. Before each of those ticks the session
// clock is fed the reading it had on entry plus the machine time since
// (`SessionClock::advance_to`, a no-op on every clock but a host-driven one),
// so a host-driven clock does not freeze while the library waits and the
// heartbeat keeps its pace.
//
// Allocation. Once warm, a period with a command and a heartbeat allocates
// nothing: the queue's lists are swapped with kept empty ones, the core's
// output goes into one kept LeaderOutput, events are moved.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/leader.hpp"
#include "leader/shared.hpp"
#include "protocol/rpc.hpp"
#include "session_dir/session_recorder.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"

namespace teleop::leader {

// A synced observation of the core with the pixels of those of its frames
// still in the pixel store (shared, never copied).
struct SyncedObservation {
  control::CoreSyncedObservation core;
  std::map<std::string, image::FramePixels> images;
};

// How the video join is going.
struct SyncQuality {
  std::uint64_t rows = 0;
  double rows_per_s = 0.0;
  double skew_p50_ms = 0.0;
  double skew_max_ms = 0.0;
  double interp_mean_ms = 0.0;
  double interp_max_ms = 0.0;
  double coverage = 0.0;
  std::uint64_t frames_unsynced = 0;
  friend bool operator==(const SyncQuality&, const SyncQuality&) = default;
};

class LeaderRuntime {
 public:
  // The event list drops its oldest kEventDrop events when it grows past
  // kEventCapacity; the reply table keeps the newest kReplyCapacity replies
  // (the core pairs at most that many pending requests, so a reply filed
  // after its caller gave up cannot grow it without bound).
  static constexpr std::size_t kEventCapacity = 4096;
  static constexpr std::size_t kEventDrop = 2048;
  static constexpr std::size_t kReplyCapacity = 64;
  // The skew window drops its oldest kSkewDrop values past kSkewCapacity.
  static constexpr std::size_t kSkewCapacity = 4096;
  static constexpr std::size_t kSkewDrop = 2048;
  static constexpr std::uint16_t kRouteUsMax = 65534;

  // Builds the core from the operator's descriptor and the shared state
  // around it; touches neither the network nor any thread.
  [[nodiscard]] static std::expected<LeaderRuntime, protocol::DescriptorError> create(LeaderCfg cfg,
                                                                            std::shared_ptr<transport::Transport> transport,
                                                                            std::unique_ptr<OperatorSource> source,
                                                                            std::shared_ptr<util::SessionClock> clock);

  LeaderRuntime(LeaderCfg cfg, std::shared_ptr<LeaderShared> shared, std::shared_ptr<transport::Transport> transport,
                std::unique_ptr<OperatorSource> source, std::shared_ptr<util::SessionClock> clock);
  LeaderRuntime(LeaderRuntime&&) noexcept = default;
  LeaderRuntime& operator=(LeaderRuntime&&) = delete;

  // ---- life
  // Attaches the shared state and asks the robot for its descriptor; a
  // second call does nothing.
  void connect();
  // One operator period; nothing at all before connect.
  void tick();
  // n ticks at hz (at least 1), sleeping to each deadline; a late tick is
  // not caught up with a burst. A host-driven clock is fed as in the waits.
  void run(std::uint32_t hz, std::uint64_t n);
  // Gives the lease back, stops the local recording, leaves the room.
  void disconnect();
  bool connected() const { return session_.connected; }

  // ---- control operations
  void claim();
  [[nodiscard]] bool claim_control(double timeout_s);
  void release_control();
  void estop();
  [[nodiscard]] std::expected<util::json::Map, protocol::RpcError> perform_rpc(std::string_view peer, std::string_view method,
                                                               util::json::Map payload, double timeout_s);
  [[nodiscard]] std::expected<void, control::ChunkError> send_action_chunk(const std::vector<protocol::JointMap>& rows, double row_dt_s,
                                                                  std::optional<std::uint64_t> in_reply_to);
  void cancel_chunk();
  void set_active_operator(std::string_view identity);
  [[nodiscard]] std::expected<void, control::ArmError> hold_deadman(bool held);
  void request_episode(std::string_view action, std::string_view task, std::optional<bool> success);

  // ---- readings
  bool has_control();
  // The last grant refused for its schema, naming the joints that differ;
  // none once a grant was taken.
  std::optional<std::string> schema_mismatch();
  std::optional<std::string> active_operator();
  std::vector<std::string> cameras();
  std::string peer_id() const;
  std::string robot_peer();
  // Emits the rows that are due (delivered and recorded), then returns the
  // newest synced observation and arms its id as the echo.
  SyncedObservation observation();
  // The newest synced observation; arms nothing.
  SyncedObservation peek();
  std::map<std::string, std::uint64_t> counters();

  // ---- the local recording
  // Puts an opened recorder into the runtime (the binding layer opens it).
  void set_recorder(session_dir::SessionRecorder recorder);
  const std::optional<session_dir::SessionRecorder>& recorder() const { return recorder_; }
  [[nodiscard]] session_dir::IoResult<void> start_episode(std::string_view task, std::optional<std::string> id);
  void end_episode(std::optional<bool> success);
  void stop_recording();

  // ---- synced rows and pixels
  void deliver_rows(const std::vector<protocol::SyncedRow>& rows);
  SyncedObservation attach_pixels(control::CoreSyncedObservation observation);
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> camera_sizes();

  // ---- reports
  SyncQuality sync_quality();
  util::json::Map network_report(double wall_ms);
  std::optional<util::json::Map> recorder_report(double wall_ms);
  // The "leader" summary (also moves the command-rate base to `now`).
  util::json::Map leader_report(double now, double wall_ms);
  std::vector<util::json::Map> video_track_reports() { return shared_->video_track_reports(); }
  std::vector<util::json::Map> received_video_reports(double timestamp_ms) {
    return shared_->received_video_reports(timestamp_ms);
  }
  double sync_tolerance_ms() { return shared_->sync_tolerance_ms(); }

  // ---- the event list and replies
  // Appends one event for the host.
  void emit(OperatorEvent event);
  // Files RPC replies first, then emits every event as OperatorEvent::Core.
  void emit_core_events(std::vector<control::LeaderEvent> events);
  // The output of one core call made on the host thread: every frame routed
  // in order with no lock held, then its events emitted.
  void dispatch_core_output(control::LeaderOutput out);

  // Where the session stands on the host thread.
  struct Session {
    bool connected = false;
    bool cameras_set = false;  // the announced cameras were handed to the core
    bool cameras_unused_told = false;  // the log said once that sync_video is off
    double connected_at = 0.0; // session seconds: the base of the row rate
    std::optional<double> last_report_at;
    std::uint64_t last_commands_sent = 0;
    std::optional<std::uint16_t> route_us;  // the previous tick's routing time
  };
  // Kept by the delivery of synced rows.
  struct SyncStats {
    std::uint64_t rows_emitted = 0;
    std::uint64_t rows_complete = 0;  // rows carrying every announced camera
    double interp_sum_ms = 0.0;
    double interp_max_ms = 0.0;
    std::vector<double> skew_window_ms;
    std::map<std::string, std::uint32_t> recorded_frames;
    std::uint32_t recorded_rows = 0;
  };

  const LeaderCfg& cfg() const { return cfg_; }
  const std::shared_ptr<LeaderShared>& shared() const { return shared_; }
  const std::shared_ptr<transport::Transport>& transport() const { return transport_; }
  const std::shared_ptr<util::SessionClock>& clock() const { return clock_; }
  const std::vector<OperatorEvent>& events() const { return events_; }
  std::vector<OperatorEvent> take_events() { return std::exchange(events_, {}); }
  // Swaps the event list with `out` (cleared first), so both keep their storage.
  void take_events_into(std::vector<OperatorEvent>& out) {
    out.clear();
    out.swap(events_);
  }
  // An e-stop latched from anywhere (a host callback that finds no session
  // among them): every tick, the waits' included, sends it first.
  void set_estop_latch(std::shared_ptr<std::atomic<bool>> latch) { estop_latch_ = std::move(latch); }
  // Sends a latched e-stop, once.
  void honour_estop();
  const std::map<std::uint64_t, protocol::RpcOutcome>& replies() const { return replies_; }
  const Session& session() const { return session_; }
  const SyncStats& sync_stats() const { return sync_; }

 private:
  // Files an RPC reply, then emits the event.
  void emit_core(control::LeaderEvent&& e);
  // Files replies and emits the events, leaving `events` empty with its capacity.
  void emit_events_from(std::vector<control::LeaderEvent>& events);
  void route_all(const std::vector<protocol::CoreOutput>& frames);
  void publish_direct(const nlohmann::json& message);
  void set_cameras_once();
  // Once per runtime, with sync_video off: which announced cameras go unused.
  void warn_cameras_unused(const std::vector<std::string>& labels);
  std::size_t announced_cameras();
  // Delivers the rows the tick took from the queue, leaving the list empty.
  void deliver_queued_rows();
  void deliver_row(const protocol::SyncedRow& row, std::size_t announced);
  void record_row(const protocol::SyncedRow& row);
  void publish_report(double now, double wall);
  // The session clock's reading and the machine instant on entry to a wait;
  // each feed moves a host-driven clock on by the machine time since, and
  // gives the instant it fed. A wait judges its deadline by that instant, so
  // the feed that ends it covers the whole wait, its last sleep included.
  struct WaitClock {
    explicit WaitClock(util::SessionClock& c)
        : clock(c), mono(c.mono_s()), start(std::chrono::steady_clock::now()) {}
    std::chrono::steady_clock::time_point feed() const {
      const auto now = std::chrono::steady_clock::now();
      clock.advance_to(mono + std::chrono::duration<double>(now - start).count());
      return now;
    }
    util::SessionClock& clock;
    double mono;
    std::chrono::steady_clock::time_point start;
  };

  LeaderCfg cfg_;
  std::shared_ptr<LeaderShared> shared_;
  std::shared_ptr<transport::Transport> transport_;
  std::unique_ptr<OperatorSource> operator_;
  std::shared_ptr<util::SessionClock> clock_;
  std::vector<OperatorEvent> events_;
  std::map<std::uint64_t, protocol::RpcOutcome> replies_;
  std::optional<session_dir::SessionRecorder> recorder_;
  bool recording_had_episode_ = false;  // the host opened one in recorder_
  Session session_;
  SyncStats sync_;

  std::shared_ptr<std::atomic<bool>> estop_latch_;
  // Kept across periods so a warm period allocates nothing.
  LeaderQueue taken_;
  control::LeaderOutput out_;
  protocol::JointMap pose_;
  std::string read_error_;
};

}  // namespace teleop::leader
