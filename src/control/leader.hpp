#pragma once
// The operator side's control state machine. `LeaderCore` knows what the
// operator side knows about the robot it drives (the schema commands are
// packed against, the lease, the deadman, the robot's newest pose and safe
// state, round-trip and statistics accumulators) and produces every data-lane
// frame and control message the operator sends. It reads no clock and does
// no input/output: the owner hands it session seconds (and wall-clock
// milliseconds where a wall time is needed) and routes what it returns.
//
// Interface choices the leader runtime relies on:
// - Construction is `LeaderCore::create(descriptor, cfg)`; the wall clock is
//   not needed at construction.
// - `send_action_chunk(rows, in_reply_to, row_dt_s, now)`: the optional
//   observation id comes before the row spacing.
// - `set_cameras(labels, master, tolerance_us, max_wait_us, row_hold_us)`
//   takes the master camera explicitly (the runtime passes the first label).
// - `tick` takes the operator pose as a pointer (null: the read failed), or
//   as an optional.
//
// Draining: `tick`, `send_action_chunk` (on success), `claim`, `estop`,
// `release`, `set_active_operator`, `request_rpc`, `on_frame`, `on_control`,
// `on_record` and `on_robot_left` return the events and frames queued since
// the last drain, in queueing order. The other operations leave what they
// queue (the joiner's `Synced` events, `send_control` messages) for the next
// drain.
//
// Allocation: `tick_into` reuses the caller's `LeaderOutput` (its frame
// strings keep their capacity and are swapped with the core's), so an owner
// that keeps one `LeaderOutput` across periods allocates nothing on a period
// that sends a command and a heartbeat.
//
// Two safety rules go beyond a plain reading of the pose checks:
// - A schema joint whose value is finite as a 64-bit float but too large for
//   the 32-bit float the wire carries is treated like a non-finite value (a
//   read error in `tick`, `ChunkError::NonFinite` for a chunk): the robot
//   would refuse the frame, so it is never sent and never counted as sent.
// - The deadman check fails closed: a NaN difference or a NaN limit refuses
//   the squeeze (the test is |difference| <= limit).
// - A lease the robot has ended is dropped as soon as the core hears of it
//   (see "Lease end" below), with the deadman and any chunk pause, and a
//   `Released` event says why; commands stop with it.
// - A NaN row spacing is taken as 0. A tick whose `now` is NaN or infinite
//   sends no heartbeat and leaves the heartbeat schedule alone, and a chunk
//   sent at such an instant pauses nothing; otherwise one bad instant would
//   silence every later heartbeat or hold commands back for good.
//
// Lease end. The robot tells a holder of nothing when it ends a lease, but
// three of its streams show it: a state frame's safe state turns "estopped",
// its announce stops naming the holder ("lh"), and the record topic carries
// "lease_released". None of them names the lease, and the streams overtake
// one another and the grants, so a message the robot sent before minting
// the lease held now can arrive after its grant. Each stream is therefore
// believed only about a lease that same stream has already shown alive
// since the grant was taken: an announce naming this operator, a record
// "lease_granted" to it, a state frame not e-stopped. Within one stream the
// robot's order holds, so the end it shows afterwards is this lease's. An
// e-stop this operator sends ends its lease at once (the robot drops every
// lease on an e-stop); the state frames then count only once one shows the
// latch, since those sent before it still show the arm live. The same holds
// after an e-stop the record topic told of first: a lease claimed at once
// can be granted before the frames from before the latch arrive. The robot
// leaving the room ends the lease too (`on_robot_left`).
#include <nlohmann/json.hpp>  // full type: the remote stats are a member by value

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "control/control_msg.hpp"
#include "protocol/descriptor.hpp"
#include "protocol/gate.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rtt.hpp"
#include "protocol/stats.hpp"
#include "protocol/sync.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"
#include "protocol/wire_schema.hpp"
#include "util/json_write.hpp"

namespace teleop::control {

// ------------------------------------------------------------ configuration

struct LeaderCoreCfg {
  std::uint32_t publish_hz = 50;     // how often the owner ticks; only sets the statistics cadence
  std::uint32_t heartbeat_hz = 1;    // 0 and 1 both mean once a second
  double stats_hz = 1.0;             // 0 or less: no statistics frames
  double ping_hz = 1.0;              // 0 or less: never ping
  std::optional<double> max_misalignment;  // none: squeezing needs no alignment
};

// ------------------------------------------------------------ errors

// Why an action chunk was refused; nothing was sent.
struct ChunkError {
  enum class Kind : std::uint8_t { NoLease, EmptyChunk, MissingJoints, NonFinite };
  Kind kind = Kind::NoLease;
  std::vector<std::string> names;  // MissingJoints: wire order; NonFinite: the one joint

  // "no lease: claim control first", "an action chunk needs at least one row",
  // "row is missing joints: [\"a\", \"b\"]",
  // "row has a non-finite value for joint a".
  std::string message() const;
  friend bool operator==(const ChunkError&, const ChunkError&) = default;
};

// Why a deadman squeeze was refused; the deadman kept its value. Each text
// says what was missing, so a host is not sent looking for the wrong fault:
// an unreadable device is not a robot that never reported, and a robot that
// left is not one the operator must line up with.
struct ArmError {
  enum class Kind : std::uint8_t { NoFollowerState, Misaligned, OperatorUnread, RobotLeft };
  Kind kind = Kind::NoFollowerState;
  std::string joint;        // Misaligned
  double difference = 0.0;  // Misaligned: operator minus follower
  double limit = 0.0;       // Misaligned

  // "cannot arm: no follower state received yet, so the pose difference is
  // unknown", "cannot arm: b differs by +6.0 (limit 5). Move the leader to
  // match the follower first.", "cannot arm: the operator's device could not
  // be read, so the pose difference is unknown", or "cannot arm: the robot
  // has left the room, so the pose difference is unknown". The difference
  // has a sign and one decimal (exact ties to even), the limit its shortest
  // fixed form.
  std::string message() const;
  friend bool operator==(const ArmError&, const ArmError&) = default;
};

namespace leader {
// The two number forms of the misaligned text: "+12.3" / "-1.0" (NaN is
// "NaN", infinities "+inf" / "-inf"), and util::shortest_decimal's
// "5" / "0.25" / "0.0000001".
[[nodiscard]] std::string signed_one_decimal(double v);
}  // namespace leader

// ------------------------------------------------------------ events

struct LeaderEvent {
  struct Granted {
    Lease lease = 0;
    friend bool operator==(const Granted&, const Granted&) = default;
  };
  struct Denied {
    std::string reason;
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct RpcReply {
    std::uint64_t id = 0;
    protocol::RpcOutcome result;
    friend bool operator==(const RpcReply&, const RpcReply&) = default;
  };
  struct ActiveOperator {
    std::optional<std::string> operator_id;
    friend bool operator==(const ActiveOperator&, const ActiveOperator&) = default;
  };
  struct RefusedPartial {
    std::vector<std::string> missing;  // wire order
    friend bool operator==(const RefusedPartial&, const RefusedPartial&) = default;
  };
  struct ReadError {
    friend bool operator==(const ReadError&, const ReadError&) = default;
  };
  struct Descriptor {
    std::string schema_hash;
    friend bool operator==(const Descriptor&, const Descriptor&) = default;
  };
  struct Rejected {
    std::string_view why;  // static: "unknown" or "schema"
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Reordered {
    friend bool operator==(const Reordered&, const Reordered&) = default;
  };
  struct Synced {
    std::uint64_t observation_id = 0;
    friend bool operator==(const Synced&, const Synced&) = default;
  };
  struct Observation {
    std::uint64_t observation_id = 0;
    std::optional<double> staleness_ms;
    friend bool operator==(const Observation&, const Observation&) = default;
  };
  struct Stats {
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  // The lease this operator held is gone: the robot ended it or can no
  // longer be holding it. `why` is one of the robot's own release words
  // ("estop", "released", "holder_left", "reassigned", "transport:...") when
  // it said so, else "not_holder" (its announce names another holder or
  // none), "restart" (its session started again) or "robot_left" (it left
  // the room).
  struct Released {
    std::string why;
    friend bool operator==(const Released&, const Released&) = default;
  };

  using Value = std::variant<Granted, Denied, RpcReply, ActiveOperator, RefusedPartial, ReadError, Descriptor,
                             Rejected, Reordered, Synced, Observation, Stats, Released>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, LeaderEvent> && std::is_constructible_v<Value, T &&>)
  LeaderEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The host event kind ("granted", "denied", "rpc_reply", "active_operator",
  // "refused_partial", "read_error", "descriptor", "rejected", "reordered",
  // "synced", "observation", "stats", "released").
  std::string_view kind() const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const LeaderEvent&, const LeaderEvent&) = default;
};

// What a draining operation hands back.
struct LeaderOutput {
  std::vector<LeaderEvent> events;
  std::vector<protocol::CoreOutput> frames;
  bool empty() const { return events.empty() && frames.empty(); }
};

// ------------------------------------------------------------ observations

struct CoreSyncedObservation {
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> t_capture_us;  // robot session clock
  std::optional<double> capture_ts_ms;        // vepoch_wall + t_capture_us / 1000, when both are known
  std::uint64_t gap_us = 0;
  bool bracketed = false;
  bool exact = false;
  std::uint64_t skew_us = 0;
  std::vector<std::string> missing;
  protocol::JointMap joints;
  std::map<std::string, std::uint32_t> frames;  // camera label -> frame id
  friend bool operator==(const CoreSyncedObservation&, const CoreSyncedObservation&) = default;
};

// The core's cumulative counters ("teleop-leader" and the runtime's counters map).
struct LeaderCounters {
  std::uint64_t commands_sent = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t refused_partial = 0;
  std::uint64_t observations_seen = 0;
  std::uint64_t observations_reordered = 0;
  std::uint64_t frames_synced = 0;
  friend bool operator==(const LeaderCounters&, const LeaderCounters&) = default;
};

// The newest glass block the robot reported (ms).
struct GlassBlock {
  std::optional<double> control_g2g_ms;
  std::optional<double> teleop_latency_ms;
  std::optional<double> wire_ms;
  friend bool operator==(const GlassBlock&, const GlassBlock&) = default;
};

// ------------------------------------------------------------ the core

class LeaderCore {
 public:
  // Fails with the descriptor's validation error (DuplicateJoint, NoJoints).
  [[nodiscard]] static std::expected<LeaderCore, protocol::DescriptorError> create(protocol::RobotDescriptor descriptor, LeaderCoreCfg cfg);

  // ---- operator period (`now` in session seconds)
  [[nodiscard]] LeaderOutput tick(const protocol::JointMap* pose, double now);
  [[nodiscard]] LeaderOutput tick(const std::optional<protocol::JointMap>& pose, double now) {
    return tick(pose ? &*pose : nullptr, now);
  }
  void tick_into(const protocol::JointMap* pose, double now, LeaderOutput& out);
  // Records how long the operator read took; `present` false forgets the stamp.
  void note_read_time(bool present, double read_ms);
  // The owner's send-duration stamp for the next command (µs, at most 65534).
  void set_send_us(std::optional<std::uint16_t> send_us) { send_us_ = send_us; }

  // ---- action chunks
  [[nodiscard]] std::expected<LeaderOutput, ChunkError> send_action_chunk(const std::vector<protocol::JointMap>& rows,
                                                            std::optional<std::uint64_t> in_reply_to, double row_dt_s,
                                                            double now);
  void cancel_chunk() { chunk_until_.reset(); }

  // ---- control messages
  [[nodiscard]] LeaderOutput claim();
  [[nodiscard]] LeaderOutput estop();
  [[nodiscard]] LeaderOutput release();
  [[nodiscard]] LeaderOutput set_active_operator(std::string_view operator_id);
  [[nodiscard]] std::pair<std::uint64_t, LeaderOutput> request_rpc(std::string_view callee, std::string_view method,
                                                     util::json::Map payload);
  // Queues the message's compact text on the control lane; does not drain.
  void send_control(const util::json::Map& message);

  // ---- from the robot
  [[nodiscard]] LeaderOutput on_frame(std::string_view sender, std::string_view bytes, double now, double wall_ms);
  [[nodiscard]] LeaderOutput on_control(std::string_view sender, const LeaderControl& control);
  // A record-topic message of the robot; only its "lease_granted" and
  // "lease_released" events are read (for the lease end).
  [[nodiscard]] LeaderOutput on_record(const nlohmann::json& message);
  // The robot left the room. Its lease went with it: a robot whose link
  // goes down ends the lease itself, and one that stopped holds nothing.
  // Its last pose no longer counts for the deadman's alignment check (see
  // `hold_deadman`).
  [[nodiscard]] LeaderOutput on_robot_left();
  void set_active_operator_view(const std::optional<std::string>& operator_id);
  // This operator's participant id, which the robot's announce and records
  // name a holder by; until it is known they cannot end a lease.
  void set_own_id(std::string_view id) {
    if (own_id_ != id) own_id_.assign(id);
  }
  const std::string& own_id() const { return own_id_; }

  // ---- frame/joint join
  void set_cameras(const std::vector<std::string>& labels, std::optional<std::string> master,
                   std::uint64_t tolerance_us, std::uint64_t max_wait_us, std::uint64_t row_hold_us);
  void set_join_tolerance(std::uint64_t tolerance_us);
  void on_camera_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                       std::uint64_t now_us);
  void count_camera_frame(std::string_view label);
  // Runs the joiner with the core's figures and returns the rows it emits
  // (their `Synced` events wait for the next drain). Empty without a joiner.
  [[nodiscard]] std::vector<protocol::SyncedRow> emit_rows(std::uint64_t now_us, double wall_ms);
  // Brings the newest row up to date, then returns the synced observation
  // and arms its id as the echo every following command carries.
  [[nodiscard]] CoreSyncedObservation observation(std::uint64_t now_us, double wall_ms);
  [[nodiscard]] CoreSyncedObservation synced_observation() const;
  [[nodiscard]] CoreSyncedObservation peek() const { return synced_observation(); }

  // ---- deadman and alignment
  // With a limit, a squeeze is judged against a pose of the robot now in the
  // room: refused while the robot that was adopted has left and nothing of a
  // robot was heard since (RobotLeft), and, once one is heard again, until
  // it sends a state of its own (NoFollowerState). Without a limit nothing
  // is checked, as before.
  [[nodiscard]] std::expected<void, ArmError> hold_deadman(bool held, const protocol::JointMap* pose);
  [[nodiscard]] std::expected<void, ArmError> hold_deadman(bool held, const std::optional<protocol::JointMap>& pose) {
    return hold_deadman(held, pose ? &*pose : nullptr);
  }
  // Operator minus follower for every joint both name; none before the
  // first accepted state frame.
  std::optional<protocol::JointMap> alignment(const protocol::JointMap& pose) const;

  // ---- statistics
  std::vector<util::json::Map> stats_records(double now_ms) const;
  std::string stats_frame(double now_ms) const;
  // The transport's send counters, copied in before every tick.
  void set_link_counters(std::uint64_t frames_sent, std::uint64_t bytes_sent, std::uint64_t frames_dropped_local,
                         std::uint64_t send_errors);

  // ---- readings for the runtime
  const LeaderCoreCfg& cfg() const { return cfg_; }
  const protocol::RobotDescriptor& descriptor() const { return descriptor_; }
  const protocol::WireSchema& wire_schema() const { return wire_schema_; }
  const std::string& schema_hash() const { return schema_hash_; }
  std::optional<Lease> lease() const { return lease_; }
  bool deadman() const { return deadman_; }
  std::optional<double> chunk_until() const { return chunk_until_; }
  std::uint32_t seq() const { return seq_; }
  std::uint64_t next_command_id() const { return next_command_id_; }
  std::optional<std::uint64_t> armed_echo() const { return armed_echo_; }
  std::optional<std::uint64_t> latest_observation_id() const { return latest_observation_id_; }
  std::optional<std::uint64_t> latest_capture_us() const { return latest_capture_us_; }
  const protocol::JointMap& follower_joints() const { return follower_joints_; }
  std::int32_t applied_seq() const { return applied_seq_; }
  const std::string& robot_safe_state() const { return robot_safe_state_; }
  const GlassBlock& glass_block() const { return glass_block_; }
  std::optional<double> vepoch_wall() const { return vepoch_wall_; }
  // The robot's session-clock reading at its connect: capture instants are
  // counted from there, so adding it puts them back on the robot's clock.
  double vepoch_mono() const { return vepoch_mono_; }
  const std::optional<std::string>& lease_holder() const { return lease_holder_; }
  const std::optional<std::string>& active_operator() const { return active_operator_; }
  const std::optional<std::string>& last_refusal() const { return last_refusal_; }
  // The last grant refused for its schema, with the joints that differ on
  // each side; none once a grant is taken.
  const std::optional<std::string>& schema_mismatch() const { return schema_mismatch_; }
  // The same text once per distinct mismatch, for the runtime to warn with.
  [[nodiscard]] std::optional<std::string> take_schema_mismatch_warning() {
    return std::exchange(mismatch_warning_, std::nullopt);
  }
  const std::vector<std::string>& cameras() const { return cameras_; }
  const std::vector<nlohmann::json>& remote_stats() const { return remote_stats_; }
  std::optional<double> next_heartbeat() const { return next_heartbeat_; }
  std::optional<std::uint16_t> lead_us() const { return lead_us_; }
  std::optional<std::uint16_t> send_us() const { return send_us_; }
  const LeaderCounters& counters() const { return counters_; }
  bool partial_reported() const { return partial_reported_; }
  const protocol::SeqWindow& seq_window() const { return seq_window_; }
  const protocol::TransportCounters& transport_counters() const { return transport_; }
  const protocol::RttProber& rtt() const { return rtt_; }
  // The newest round trip in milliseconds, when one was measured.
  std::optional<double> rtt_ms() const;
  const protocol::RpcState& rpc() const { return rpc_; }
  const protocol::LeadStats& lead_stats() const { return lead_stats_; }
  const protocol::GlassStats& glass() const { return glass_; }
  const protocol::SyncSummary& sync_summary() const { return sync_summary_; }
  const std::optional<protocol::VideoSync>& video_sync() const { return video_sync_; }
  bool has_video_sync() const { return video_sync_.has_value(); }
  // The joiner's tolerance (µs); none without a joiner.
  std::optional<std::uint64_t> join_tolerance_us() const;
  const std::optional<protocol::SyncedRow>& newest_row() const { return newest_row_; }
  double sync_buffer_ms() const { return sync_buffer_ms_; }
  std::uint64_t max_wait_us() const { return max_wait_us_; }

 private:
  LeaderCore(protocol::RobotDescriptor descriptor, LeaderCoreCfg cfg);

  class RowSink;

  // Queueing: frames are taken from a pool whose strings keep their capacity.
  std::string& next_frame(protocol::Lane lane);
  [[nodiscard]] LeaderOutput drain();
  void drain_into(LeaderOutput& out);

  bool pose_refused(const protocol::JointMap* pose);
  // Resolves the descriptor's joint names to slots (see slot_names_).
  void resolve_joints();
  // Packs a pose that names every joint into pack_scratch_, walking it once
  // beside the slots; false (nothing packed) when it lacks one.
  bool pack_slots(const protocol::JointMap& pose);
  void send_command(double now, std::uint64_t now_us);
  void send_heartbeat(double now, std::uint64_t now_us);
  void on_state(const protocol::wire::StateFrame& frame, std::uint64_t now_us, double wall_ms);
  void on_announce(const nlohmann::json& body);
  void epoch_reset();
  // Takes a granted lease; a lease other than the held one starts its
  // stream watch afresh.
  void take_lease(Lease lease);
  // Drops the held lease, with the deadman and any chunk pause, and tells
  // the host why; nothing when none is held. No release is sent: the robot
  // has already ended it.
  void lose_lease(std::string why);
  void adopt(protocol::RobotDescriptor descriptor);
  protocol::RowFigures row_figures(RowSink* sink);

  LeaderCoreCfg cfg_;
  protocol::RobotDescriptor descriptor_;
  // The operator's own, kept after a robot's is adopted: a refused grant
  // names the joints that differ between the two.
  protocol::RobotDescriptor operator_descriptor_;
  bool adopted_ = false;
  protocol::WireSchema wire_schema_;
  std::string schema_hash_;
  // The descriptor's joints in name order (the order of a joint map) and
  // each one's wire position, resolved when the descriptor is set; empty
  // when its names repeat, which leaves packing to the descriptor.
  std::vector<std::string> slot_names_;
  std::vector<std::size_t> slot_wire_;

  std::optional<Lease> lease_;
  bool deadman_ = false;
  // The robot left the room and no frame of a robot has come since.
  bool robot_away_ = false;
  // follower_joints_ are the pose of a robot that left: kept for the host's
  // readings, never a reference for arming. Cleared by the next state.
  bool pose_of_departed_ = false;
  std::string own_id_;
  // What each stream has shown about the held lease since it was taken
  // (see "Lease end"). `record_pending`: a record granted the lease to this
  // operator before the grant itself arrived.
  struct LeaseWatch {
    bool announce_named = false;
    bool record_named = false;
    bool record_pending = false;
    bool state_live = false;
    // An e-stop ended the lease (this operator's own, or one the record
    // topic told of first) but no state frame has shown its latch yet:
    // frames still showing the arm live predate it.
    bool latch_unseen = false;
  };
  LeaseWatch watch_;
  // The newest record-topic time ("s", robot session seconds) read; an
  // older record is one the room kept and replays.
  std::optional<double> record_s_;
  std::optional<double> chunk_until_;
  std::uint32_t seq_ = 0;
  std::uint64_t next_command_id_ = 1;
  std::optional<std::uint64_t> armed_echo_;
  std::optional<std::uint64_t> latest_observation_id_;
  std::optional<std::uint64_t> latest_capture_us_;
  protocol::JointMap follower_joints_;
  std::int32_t applied_seq_ = -1;
  std::string robot_safe_state_;
  GlassBlock glass_block_;
  std::optional<double> vepoch_wall_;
  double vepoch_mono_ = 0.0;
  std::optional<std::string> lease_holder_;
  std::optional<std::string> active_operator_;
  std::optional<std::string> last_refusal_;
  std::optional<std::string> schema_mismatch_;
  std::optional<std::string> mismatch_warning_;
  std::string mismatch_warned_;
  std::vector<std::string> cameras_;
  std::vector<nlohmann::json> remote_stats_;
  std::optional<double> next_heartbeat_;
  std::uint64_t stats_ticks_ = 0;
  std::optional<std::uint16_t> lead_us_;
  std::optional<std::uint16_t> send_us_;
  LeaderCounters counters_;
  bool partial_reported_ = false;

  protocol::SeqWindow seq_window_;
  protocol::TransportCounters transport_;
  protocol::RttProber rtt_;
  protocol::RpcState rpc_;
  protocol::LeadStats lead_stats_;
  protocol::GlassStats glass_;
  protocol::SyncSummary sync_summary_;
  std::optional<protocol::VideoSync> video_sync_;
  std::optional<protocol::SyncedRow> newest_row_;
  double sync_buffer_ms_ = 0.0;
  std::uint64_t max_wait_us_ = 0;

  // Scratch reused by every command and chunk.
  protocol::wire::Command command_scratch_;
  std::vector<float> pack_scratch_;
  // Every robot frame is decoded into this one, keeping its buffers.
  protocol::wire::Frame inbound_;

  std::vector<LeaderEvent> events_;
  std::vector<protocol::CoreOutput> frames_;  // the first frame_count_ are queued; the rest are spare buffers
  std::size_t frame_count_ = 0;
};

// Which joints differ between the robot's descriptor and the operator's,
// in words for a host: the names only one side has, else the joints laid
// out differently. `robot` is none until the robot announced its own.
std::string schema_difference(const protocol::RobotDescriptor* robot, const protocol::RobotDescriptor& ours);

}  // namespace teleop::control
