#pragma once
// The robot side's safety envelope. `FollowerCore` decides at every moment
// whether the arm may move, holds it when it may not, and turns everything
// that happens to it into events and outgoing frames. It never reads a clock,
// never touches the bus and never sends anything itself: every operation is
// handed the session time it needs (seconds) and wall time (milliseconds
// since the Unix epoch), and returns what it queued.
//
// Rules the rest of the system relies on:
// - A target leaves `control_step` only while the state is `Active`, and the
//   state becomes `Active` only while a lease is held, the watchdog is fed,
//   no re-arm is required and the arm's position is known. Every hold,
//   e-stop and lease loss leaves `Active`.
// - `Estopped` is latched: only `clear_estop` leaves it.
// - The envelope: the core never writes a value for a joint whose last known
//   position (the reading it connected or restored with, the last target the
//   bus accepted, or the reading it resumed from after one of the holds
//   below) is missing or non-finite, and never a value farther
//   than one slew step from that position or outside the joint's position
//   limits. So a reading that lacks a descriptor joint or holds a
//   non-finite value is never taken as the position to hold: `connect` with
//   one holds [robot_fault], a restore with one fails, and either way the arm
//   stays put until `connect` or a restore brings a usable reading.
// - A joint read outside its position limits (at connect, at a restore, or
//   in the latest observation when the arm would go Active) holds the arm
//   [robot_fault]: clamping the request into the limits would walk the arm
//   somewhere nobody asked for. It goes Active only once a reading has every
//   joint inside; that reading becomes the position to hold.
// - Positions go stale: once a read has failed and no usable reading has
//   arrived for the watchdog timeout, and after any failed write (which may
//   have moved part of the arm), the arm holds [robot_fault] until a usable
//   reading arrives, which becomes the position to hold.
// - Every clamp comparison fails closed: a NaN request holds its joint where
//   it is, a NaN difference counts as beyond the slew step, a NaN time trips
//   the watchdog and the stall check, and a target that still holds a
//   non-finite value is withheld for that period.
// - Every double-to-integer conversion saturates.
// - A chunk costs per row used, not per row received: its rows are kept as
//   decoded, floats in wire order with no map per row; starting it hands
//   the labeler only the rows its window can keep, and a period
//   interpolates only the two rows it needs.
//
// Draining: every operation returns the events and frames queued since the
// last drain, in queueing order, and leaves the queues empty. The operations
// that act only in some states (`check_stall`, `clear_estop`, `arm`,
// `control_step` before `connect`) return nothing and leave the queues as
// they are when they do not act.
//
// Allocation: the `*_into` forms reuse the caller's buffers (the events and
// frames vectors are swapped with the core's, the target map's nodes are
// reused), so a runtime that keeps one `TickOutput` and one `WriteResult`
// across periods allocates nothing on a period without an observation, ping
// or label, including one in which a new command arrives through `on_frame`
// (which hands back an empty output, allocating nothing, when it queued
// nothing). Joint names are resolved to slots once, at create: the hold
// pose, the target, the limits, the slew limits and the clamp statistics
// are vectors walked in step, so a period looks up no name (a map it hands
// out is checked against the names in one pass) and copies none, whatever
// the names' lengths, except that a clamp's `Limited` event carries a copy
// of its joint's name (the `Applied` record's limit names are rewritten in
// place).
// With `observe_into` and one kept `ObserveResult` as well, a period with an
// observation and its label allocates nothing either (a label frame is
// encoded into the byte buffer of a frame the caller handed back through an
// `*_into` call). The `Applied` record is shared (the event, the
// result and the core's last record point at one object) and is rewritten in
// place when nobody else holds it any more.
#include <nlohmann/json.hpp>  // full type: the remote stats are a member with a default value

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/control_msg.hpp"
#include "control/follower_records.hpp"
#include "protocol/descriptor.hpp"
#include "protocol/gate.hpp"
#include "protocol/label.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rtt.hpp"
#include "protocol/safety.hpp"
#include "protocol/stats.hpp"
#include "protocol/types.hpp"
#include "protocol/wire_schema.hpp"
#include "util/json_write.hpp"

namespace teleop::control {

namespace follower {

// The first problem of a reading of the arm, or none: "missing joints: "
// with the descriptor joints it lacks in wire order joined by ", ", else
// "non-finite joint <name>: <NaN|inf|-inf>" for the first descriptor joint in
// ascending name order whose value is not finite. Joints the descriptor does
// not know are no problem, whatever their values.
[[nodiscard]] std::optional<std::string> check_reading(const protocol::RobotDescriptor& descriptor, const protocol::JointMap& reading);

}  // namespace follower

// The last 256 observation headers, by id. Once full, a push writes into the
// node of the header it pushes out (camera entries included), so pushing
// headers with the same cameras allocates nothing.
class ObservationHistory {
 public:
  static constexpr std::size_t kCapacity = 256;
  void push(const ObservationHeader& header);
  const ObservationHeader* find(std::uint64_t id) const;
  const std::optional<ObservationHeader>& latest() const { return latest_; }
  std::size_t size() const { return by_id_.size(); }

 private:
  using ById = std::map<std::uint64_t, ObservationHeader>;
  std::optional<ObservationHeader> latest_;
  ById by_id_;
  ById::node_type spare_;  // the node last pushed out, for the next push
  // Push order as a ring: one slot more than kept, since a push lands
  // before the oldest leaves.
  std::array<std::uint64_t, kCapacity + 1> order_{};
  std::size_t order_head_ = 0;
  std::size_t order_count_ = 0;
};

// ------------------------------------------------------------ the core

// The core's unsigned counters (statistics names in comments).
struct FollowerCounters {
  std::uint64_t commands_rejected_stale = 0;  // commandsRejectedStale
  std::uint64_t obs_to_applied_saturated = 0; // obsToAppliedSaturated
  std::uint64_t commands_applied = 0;         // commandsApplied
  // Commands the gate accepted that a newer command or chunk replaced
  // before a period took them in: never applied, and not lost.
  std::uint64_t commands_overtaken = 0;       // commandsOvertaken
  std::uint64_t observations = 0;
  std::uint64_t watchdog_trips = 0;
  std::uint64_t estops = 0;
  std::uint64_t lease_changes = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t episodes = 0;  // reported, never counted by the core
  std::uint64_t telemetry_errors = 0;
  std::uint64_t observations_unresolved = 0;
  std::uint64_t ticks = 0;
  std::uint64_t tick_overruns = 0;
};

class FollowerCore {
 public:
  // Refuses a position limit with a non-finite bound or a minimum above its
  // maximum; a limit for a joint the descriptor lacks is logged once and
  // ignored.
  [[nodiscard]] static std::expected<FollowerCore, FollowerCfgError> create(protocol::RobotDescriptor descriptor,
                                                                            JointLimits limits, protocol::SafetyConfig safety,
                                                                            FollowerCfg cfg);

  // ---- lifecycle (safe-state machine)
  // An unusable reading (see `check_reading`) is not taken as the position
  // to hold: the core holds [robot_fault] and will not go Active until a
  // later connect or a restore brings a usable one.
  [[nodiscard]] FollowerOutput connect(const protocol::JointMap& reading, double now, double wall_ms);
  // From the stall watchdog thread: holds [stalled] when the last period is
  // more than watchdog_timeout_s old. Nothing (queues untouched) while
  // Disconnected, Estopped or TorqueOff.
  [[nodiscard]] FollowerOutput check_stall(double now);
  [[nodiscard]] FollowerOutput on_link(bool up, std::string_view detail);
  // The outcome of the pending torque action; `reading` after a restore. A
  // restore that switched the torque on but brought no usable reading fails
  // (`TorqueRestoreFailed`) and leaves the arm's position unknown: it may
  // have moved while its torque was off.
  [[nodiscard]] FollowerOutput finish_deferred(bool ok, const std::optional<protocol::JointMap>& reading);
  void set_cameras(const std::vector<std::string>& labels);

  // ---- control period
  [[nodiscard]] FollowerOutput on_frame(std::string_view from, std::string_view bytes, double now);
  // on_frame for bytes the caller decoded with `wire_schema()` into its own
  // `slots` (gate::decode_into) before taking the core's lock, so a flood of
  // frames costs the lock holder no decoding. A command or chunk admitted
  // is swapped out of `slots`, which get the buffers of the one it replaces.
  [[nodiscard]] FollowerOutput on_decoded_frame(std::string_view from, const protocol::gate::Decoded& decoded,
                                                protocol::gate::Slots& slots, double now);
  [[nodiscard]] TickOutput control_step(double now);
  void control_step_into(double now, TickOutput& out);
  [[nodiscard]] WriteResult on_write_result(bool ok, double now, double wall_ms);
  void on_write_result_into(bool ok, double now, double wall_ms, WriteResult& out);
  // Whether the period's target may still be written: false, and the write
  // forgotten, once the follower left Active or lost the lease after the
  // target was worked out (an e-stop or a release taken from another thread
  // in between).
  [[nodiscard]] bool write_still_allowed();
  [[nodiscard]] std::pair<std::vector<protocol::LabelRow>, FollowerOutput> flush_labels();

  // ---- observations and statistics
  [[nodiscard]] ObserveResult observe(const protocol::JointMap& reading, const std::optional<ServoTelemetry>& telemetry,
                                      const std::vector<CameraCapture>& cameras, double now, double wall_ms);
  // The same result written into `out`, reusing its maps, frame string and
  // vectors (the events and frames vectors are swapped with the core's): a
  // runtime that keeps one ObserveResult across observations allocates
  // nothing per observation once the joints and cameras have settled (joint
  // and camera names within the short-string buffer aside).
  void observe_into(const protocol::JointMap& reading, const std::optional<ServoTelemetry>& telemetry,
                    const std::vector<CameraCapture>& cameras, double now, double wall_ms, ObserveResult& out);
  [[nodiscard]] std::vector<util::json::Map> stats_records(double now, double ts) const;

  // ---- control topic, lease, e-stop
  [[nodiscard]] FollowerOutput on_control(std::string_view sender, const FollowerControl& control);
  [[nodiscard]] FollowerOutput estop(std::string_view source);
  [[nodiscard]] FollowerOutput clear_estop();  // nothing outside Estopped
  [[nodiscard]] FollowerOutput arm();          // nothing in Estopped or Disconnected
  [[nodiscard]] FollowerOutput reply_rpc(std::uint64_t id, std::string_view participant, const protocol::RpcOutcome& result);
  [[nodiscard]] std::pair<std::uint64_t, FollowerOutput> request_rpc(std::string_view participant,
                                                                     std::string_view method, util::json::Map payload);

  // ---- announce
  // The Descriptor frame; also makes the tracks' labels the camera list.
  std::string announce(const AnnounceInfo& info, double ts);

  // ---- readings for the runtime
  // `follower::check_reading` against this core's descriptor.
  [[nodiscard]] std::optional<std::string> check_reading(const protocol::JointMap& reading) const {
    return follower::check_reading(descriptor_, reading);
  }
  // The hold pose is a usable last known position of every joint.
  bool pose_usable() const { return pose_usable_; }
  // A read of the arm that failed or brought an unusable reading
  // (`why` says how). Once a read has failed and no usable reading has
  // arrived for longer than the watchdog timeout, the next period holds
  // [robot_fault] with a `RobotFault` event naming this last fault; only a
  // usable reading (`observe`) lets the arm go Active again.
  void note_read_fault(std::string_view why);
  // The arm is held until a usable reading arrives: reads kept failing, or a
  // write failed and may have moved the arm part of the way.
  bool awaiting_reading() const { return need_reading_; }
  // The latest reading has a joint outside its position limits; the arm does
  // not go Active until a reading has every joint inside.
  bool limit_breach() const { return breach_; }
  protocol::SafeState state() const { return state_; }
  std::optional<protocol::SafeStateReason> reason() const { return reason_of(reason_); }
  std::uint8_t reason_byte() const { return reason_; }
  std::optional<Lease> lease() const { return lease_; }
  const std::optional<std::string>& lease_holder() const { return lease_holder_; }
  const std::optional<std::string>& active_operator() const { return active_operator_; }
  // The newest minted observation id; 0 before the first.
  std::uint64_t last_observation_id() const { return next_observation_id_ - 1; }
  // The id the next observation will be minted with.
  std::uint64_t next_observation_id() const { return next_observation_id_; }
  // The observation id an episode ending now ends at; none before the first.
  std::optional<std::uint64_t> current_observation_id() const;
  std::optional<std::uint64_t> last_rtt_us() const { return prober_.last_rtt_us(); }
  std::optional<TorqueAction> pending_torque() const { return pending_torque_; }
  std::uint8_t pending_reason() const { return pending_reason_; }
  const protocol::RobotDescriptor& descriptor() const { return descriptor_; }
  const protocol::WireSchema& wire_schema() const { return schema_; }
  const protocol::SafetyConfig& safety() const { return safety_; }
  const FollowerCfg& cfg() const { return cfg_; }
  const FollowerSchedule& schedule() const { return schedule_; }
  const std::vector<std::string>& cameras() const { return cameras_; }
  // The newest state frame's observation part and robot-state part; null
  // before the first observation.
  const ObservationHeader* latest_header() const;
  const Observation* latest_observation() const { return latest_observation_ ? &*latest_observation_ : nullptr; }
  std::shared_ptr<const Applied> last_applied() const { return last_applied_; }
  // The target in force and the hold pose as joint maps, in the descriptor's
  // joints (a joint the pose lacks has no key). Built from the core's slots
  // when asked; the reference holds until the core next changes.
  const protocol::JointMap& target() const;
  const protocol::JointMap& hold_pose() const;
  bool rearm_required() const { return rearm_required_; }
  bool torque_is_off() const { return torque_is_off_; }
  bool deadman_held() const { return deadman_held_; }
  bool connected() const { return connected_; }
  // Session seconds of the last `control_step` or `connect`.
  double last_period_s() const { return last_tick_; }
  bool announce_requested() const { return announce_requested_; }
  bool chunk_playing() const { return chunk_playing_; }
  std::uint32_t applied_seq() const { return applied_seq_; }
  std::uint64_t claim_count() const { return claim_count_; }
  const std::string& estop_source() const { return estop_source_; }
  const FollowerCounters& counters() const { return counters_; }
  const protocol::TransportCounters& transport_counters() const { return gate_.counters; }
  const protocol::RttProber& prober() const { return prober_; }
  const protocol::ActionLabeler& labeler() const { return labeler_; }
  const protocol::JointStats& joint_stats() const { return joint_stats_; }
  // The statistics a peer last sent in a Stats frame (a JSON array, empty
  // when its body had none) and when they arrived (wall ms).
  const util::json::Map& remote_stats() const { return remote_stats_; }
  double remote_stats_wall_ms() const { return remote_stats_wall_ms_; }

  // ---- settings for the runtime
  std::uint64_t lease_seed() const { return lease_seed_; }
  void set_lease_seed(std::uint64_t seed) { lease_seed_ = seed; }
  // The transport's link counters, copied in before every period.
  void set_link_counters(std::uint64_t frames_sent, std::uint64_t bytes_sent, std::uint64_t frames_dropped_local,
                         std::uint64_t send_errors);

 private:
  FollowerCore(protocol::RobotDescriptor descriptor, JointLimits limits, protocol::SafetyConfig safety, FollowerCfg cfg);

  // The chunk's rows as decoded from the wire, floats in wire order. The
  // frame is swapped in from the pending slot (its buffers circulate back
  // to the receive gate), so starting a chunk copies no row.
  struct ChunkPlay {
    protocol::wire::ActionChunk frame;
    double row_dt = 0.0;
    double start = 0.0;
    std::uint32_t row_index = 0;
  };
  // What is remembered of the command or chunk in force.
  struct InForce {
    std::optional<std::uint64_t> command_id;
    std::optional<std::uint64_t> observation_id;
    double staleness_ms = 0.0;
    double receipt_s = 0.0;
    std::optional<double> lead_ms;
    std::optional<double> send_ms;
  };
  // One clamp of a slot: a LimitEvent before its name is looked up.
  struct Clamp {
    std::size_t slot = 0;
    double requested = 0.0;
    double applied = 0.0;
    protocol::LimitRule rule = protocol::LimitRule::Position;
  };
  // A pose by slot (see slot_names_); `known` is 0 for a joint the pose
  // lacks, as a map without its key.
  struct SlotPose {
    std::vector<double> value;
    std::vector<unsigned char> known;
  };
  struct PendingWrite {
    std::optional<std::uint64_t> echo_id;
    bool echo_resolved = false;
    double echo_capture_mono = 0.0;
    std::optional<std::uint64_t> local_observation_id;
    std::optional<std::uint64_t> command_id;
    std::vector<Clamp> clamps;
    bool from_chunk = false;
    std::uint32_t chunk_row = 0;
    std::vector<double> target;     // by slot, every joint
    std::vector<double> requested;  // the pre-clamp target, by slot, every joint
    double staleness_ms = 0.0;
    std::uint32_t applied_seq = 0;
  };
  struct PendingCommand {
    protocol::wire::Command frame;
    double staleness_ms = 0.0;
    std::uint64_t now_us = 0;
  };
  struct PendingChunk {
    protocol::wire::ActionChunk frame;
    double staleness_ms = 0.0;
    std::uint64_t now_us = 0;
  };

  // State machine pieces.
  void set_state(protocol::SafeState state, std::uint8_t reason, bool force);
  void set_state_direct(protocol::SafeState state, std::uint8_t reason);
  void enter_hold(bool torque_off, protocol::SafeStateReason reason);
  bool failsafe_cuts() const { return safety_.on_starvation == protocol::FailsafeAction::TorqueOff; }
  void go_active_if_allowed();

  // Reading pieces. Every joint of the descriptor there and finite.
  bool reading_usable(const protocol::JointMap& reading) const;
  // Records in `breach_` whether a joint of `reading` lies outside its
  // limits (the first in name order); returns it.
  bool find_breach(const protocol::JointMap& reading);
  // Holds [robot_fault] and tells why, once per breach.
  void report_breach();
  // Holding with reason robot_fault from Active or another hold; nothing in
  // Estopped, TorqueOff or Disconnected.
  void hold_for_robot_fault();
  void check_reading_age(double now);
  // A usable reading arrived at `now` (connect, restore or observation).
  void note_usable_reading(const protocol::JointMap& reading, double now);

  // Lease pieces.
  void grant(Lease lease, std::string_view participant);
  void mint_lease(std::string_view participant);
  void release_lease(std::string_view why);
  void reset_lease_state();
  // Puts `seq` in force, not yet written.
  void take_fresh(std::uint32_t seq, bool command);
  void forgo_fresh_command();
  void latch_estop(std::string_view source);
  void set_active_operator(std::string_view op);
  void send_control(const util::json::Map& message);
  void on_rpc(std::string_view sender, const protocol::RpcMessage& message);

  // Period pieces.
  void accept_command(PendingCommand& cmd, double now, TickOutput& out);
  void start_chunk(PendingChunk& chunk, double now, TickOutput& out);
  // The accepted command or chunk becomes the one in force, feeds the
  // watchdog and yields its command record.
  template <class F>
  void take_in_force(const F& frame, double staleness_ms, double receipt_s, std::optional<double> lead_ms,
                     std::optional<double> send_ms, double one_way_ms, double now, TickOutput& out);
  void play_chunk(double now);
  // False when a joint has no usable position to clamp against, or no
  // request: nothing may be written.
  [[nodiscard]] bool clamp_into(std::vector<double>& out, std::vector<Clamp>& clamps) const;
  bool unpack_into(std::span<const float> values, protocol::JointMap& out) const;
  // Wire-order values into every slot of `out`.
  void unpack_slots(std::span<const float> values, SlotPose& out) const;
  // Calls f(slot, value or null) for every slot, walking `reading` once
  // beside the slots (both in name order).
  template <class F>
  void walk_reading(const protocol::JointMap& reading, F&& f) const;
  void pose_from_reading(const protocol::JointMap& reading, SlotPose& out) const;
  // Makes `out` name exactly the slots `known` marks with their values,
  // keeping its nodes when it already does. `keys`, for a map only this core
  // writes, is the slots it was last filled with (empty: not known), which
  // stands in for comparing its names.
  void fill_map(protocol::JointMap& out, const std::vector<double>& values, const std::vector<unsigned char>& known,
                std::vector<unsigned char>* keys) const;
  // The target is reset to the hold pose.
  void target_to_hold();
  void add_clamp_stats(const std::vector<Clamp>& clamps);
  // Makes `out` hold exactly the descriptor's joints, keeping its nodes when
  // it already does (the usual case: last period's target).
  void keep_joint_keys(protocol::JointMap& out) const;
  double half_rtt_s();
  void emit_labels(std::vector<protocol::LabelRow>& rows);

  FollowerOutput drain();
  void drain_into(std::vector<FollowerEvent>& events, std::vector<protocol::CoreOutput>& frames);
  // Keeps the byte buffers of frames the caller is done with (leaving
  // `frames` empty) for the label frames to be encoded into.
  void recycle_frames(std::vector<protocol::CoreOutput>& frames);
  std::string take_frame_buffer();

  // Configuration and identity.
  protocol::SafetyConfig safety_;
  FollowerCfg cfg_;
  FollowerSchedule schedule_;
  protocol::RobotDescriptor descriptor_;
  protocol::WireSchema schema_;
  std::string schema_hash_;
  std::vector<std::string> joint_names_;  // wire order
  std::map<std::string, std::size_t, std::less<>> wire_index_;
  std::vector<std::size_t> wire_of_sorted_;  // for each joint in name order, its wire position
  // The slots: the descriptor's joints in name order, the order of every
  // joint map and of a clamp's events. Each slot's position limit (none:
  // `has_limit_` 0) and slew limit per period.
  std::vector<std::string> slot_names_;
  std::vector<unsigned char> has_limit_;
  std::vector<double> limit_lo_;
  std::vector<double> limit_hi_;
  std::vector<double> slew_;
  std::vector<std::string> cameras_;
  std::uint64_t lease_seed_ = 0;

  // Safe state.
  protocol::SafeState state_ = protocol::SafeState::Disconnected;
  std::uint8_t reason_ = kReasonNone;
  bool rearm_required_ = false;
  bool torque_is_off_ = false;
  std::optional<TorqueAction> pending_torque_;
  std::uint8_t pending_reason_ = kReasonNone;
  bool connected_ = false;
  bool pose_usable_ = false;  // see pose_usable()
  // Readings: when the last usable one arrived, whether a read failed since
  // and how, whether the arm waits for one (see awaiting_reading()), and the
  // latest reading's joint outside its limits, if any.
  double last_reading_s_ = 0.0;
  bool read_fault_since_ = false;
  std::string last_read_fault_;
  bool need_reading_ = false;
  bool breach_ = false;
  bool breach_reported_ = false;
  std::string breach_joint_;
  double breach_reading_ = 0.0;
  double breach_min_ = 0.0;
  double breach_max_ = 0.0;
  std::string estop_source_ = "manual";

  // Command flow.
  std::optional<double> last_feed_;
  std::optional<Lease> lease_;
  std::optional<std::string> lease_holder_;
  std::optional<std::string> active_operator_;
  std::uint64_t claim_count_ = 0;
  bool deadman_held_ = false;
  // The newest command and chunk admitted since the last period. The frames
  // stay allocated when taken (only the flags drop), and are swapped with the
  // gate's slots on arrival, so the joint vectors circulate instead of being
  // made per frame.
  protocol::gate::Slots inbound_;
  PendingCommand pending_command_;
  PendingChunk pending_chunk_;
  bool command_pending_ = false;
  bool chunk_pending_ = false;
  ChunkPlay chunk_;
  bool chunk_playing_ = false;
  std::vector<double> sample_times_;  // a chunk's rows' instants on their way to the labeler
  SlotPose hold_;
  SlotPose target_;
  // The maps hold_pose() and target() hand out, rebuilt when stale.
  mutable protocol::JointMap hold_map_;
  mutable protocol::JointMap target_map_;
  mutable bool hold_map_stale_ = true;
  mutable bool target_map_stale_ = true;
  mutable std::vector<unsigned char> hold_map_keys_;  // see fill_map
  mutable std::vector<unsigned char> target_map_keys_;
  std::vector<unsigned char> applied_target_keys_;  // of last_applied_'s maps
  std::vector<unsigned char> applied_requested_keys_;
  std::vector<unsigned char> all_known_;  // every slot
  std::uint32_t applied_seq_ = std::numeric_limits<std::uint32_t>::max();
  // The command or chunk in force has not reached the arm yet; which of the
  // two it is, since only commands are counted when one never does.
  bool command_fresh_ = false;
  bool fresh_is_command_ = false;
  InForce in_force_;
  PendingWrite pending_write_;
  std::vector<double> clamp_values_;  // the period's clamp, swapped into the pending write when written
  std::vector<Clamp> clamp_events_;
  bool write_pending_ = false;
  std::shared_ptr<Applied> last_applied_;

  // Observation and announcement.
  double next_observation_s_ = 0.0;
  std::uint64_t observation_count_ = 0;
  std::uint64_t schedule_ticks_ = 0;
  std::uint64_t next_observation_id_ = 1;
  std::uint32_t next_state_seq_ = 1;
  ServoTelemetry telemetry_;
  ObservationHistory history_;
  std::optional<Observation> latest_observation_;
  bool announce_requested_ = false;
  double last_requested_announce_s_ = -std::numeric_limits<double>::infinity();
  double origin_s_ = 0.0;
  double origin_wall_ms_ = 0.0;
  double started_at_ms_ = 0.0;
  double last_tick_ = 0.0;

  // Statistics and helpers.
  protocol::ReceiveGate gate_;
  protocol::RttProber prober_;
  protocol::RpcState rpc_;
  protocol::ActionLabeler labeler_{30.0};
  protocol::JointStats joint_stats_;
  protocol::LatencyStats latency_;
  protocol::ControlGlassStats control_glass_;
  std::optional<double> prev_tick_ms_;
  double jitter_ms_ = 0.0;
  util::json::Map remote_stats_ = util::json::Map::array();
  double remote_stats_wall_ms_ = 0.0;
  FollowerCounters counters_;
  std::vector<std::uint64_t> rtt_scratch_;
  std::vector<float> pack_scratch_;
  protocol::wire::StateFrame state_scratch_;  // the observation frame, rebuilt in place
  protocol::wire::Label label_scratch_;       // the label frame, rebuilt in place

  // Output queues.
  std::vector<FollowerEvent> events_;
  std::vector<protocol::CoreOutput> frames_;
  std::vector<std::string> spare_frame_bytes_;  // see recycle_frames
};

}  // namespace teleop::control
