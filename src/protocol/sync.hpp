#pragma once
// Joining the robot's joint samples with its camera frames.
//
// State frames and camera frames reach the operator separately, late and out
// of step. `SyncBuffer` keeps the robot's recent joint samples in capture
// order and answers "what was the pose at instant t" by piecewise-cubic
// interpolation between the two samples that bracket t, or from the nearest
// sample when t lies outside them but close enough. `VideoSync` keeps a frame
// queue per camera and a queue of row triggers (frames of the master camera,
// or state samples when there is no master camera) and turns each trigger
// into a `SyncedRow` once every other camera has caught up with its instant
// or it has waited long enough.
//
// Everything here is plain data: instants are handed in as microseconds, on
// the robot's session clock for capture instants and on the leader's session
// clock for arrival and "now". Nothing reads a clock or locks.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/descriptor.hpp"  // JointMap

namespace teleop::protocol {

// One joint observation of the robot.
struct JointSample {
  std::uint64_t t_capture_us = 0;
  std::uint64_t observation_id = 0;
  JointMap joints;
  friend bool operator==(const JointSample&, const JointSample&) = default;
};

// The answer of a pose lookup.
struct StateAt {
  JointMap joints;
  std::uint64_t observation_id = 0;  // of the sample nearest the instant
  std::uint64_t gap_us = 0;          // distance from the instant to that sample
  bool bracketed = false;            // strictly after one sample and at or before the next
  friend bool operator==(const StateAt&, const StateAt&) = default;
};

// The robot's recent joint samples, ascending by capture instant. Samples
// with equal instants keep their arrival order.
class SyncBuffer {
 public:
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::uint64_t kExtrapolationUs = 250'000;

  std::size_t capacity = kCapacity;                  // most samples kept (the oldest by instant go first)
  std::uint64_t extrapolation_us = kExtrapolationUs; // how far an unbracketed instant may lie from its sample
  std::uint64_t frames_extrapolation_dropped = 0;    // lookups that found samples but none near enough
  std::uint64_t frames_no_state = 0;                 // lookups on an empty buffer

  void insert(JointSample sample);

  // The pose at `t_us`, or nothing (counted) when the buffer is empty or the
  // instant is unbracketed and further than `extrapolation_us` from the
  // nearest sample. Unbracketed answers carry that sample's pose unchanged.
  std::optional<StateAt> sample_at(std::uint64_t t_us);

  // The pose at fraction `f` of the way from `before` (samples[i - 1]) to
  // `after` (samples[i]), `interval_us` apart: a monotonicity-preserving cubic
  // Hermite curve whose tangents use samples[i - 2] and samples[i + 1] where
  // they exist. Only the joints of `before` appear in the result; one that
  // `after` lacks is held at its `before` value.
  JointMap interpolate(std::size_t i, const JointSample& before, const JointSample& after,
                       std::uint64_t interval_us, double f) const;

  // Drops every sample; the counters stay.
  void clear();

  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const std::deque<std::uint64_t>& keys() const { return keys_; }
  const std::deque<JointSample>& samples() const { return samples_; }
  std::optional<std::uint64_t> oldest_key() const;
  std::optional<std::uint64_t> newest_key() const;

 private:
  std::deque<std::uint64_t> keys_;
  std::deque<JointSample> samples_;
};

// One camera frame as the joiner knows it.
struct CameraFrame {
  std::uint64_t capture_us = 0;
  std::uint32_t frame_id = 0;
  friend bool operator==(const CameraFrame&, const CameraFrame&) = default;
};

// The frames received from one camera, ascending by capture instant.
struct CameraQueue {
  static constexpr std::size_t kBound = 512;

  std::string label;
  std::deque<CameraFrame> frames;
  std::uint64_t frames_seen = 0;
  std::uint64_t frames_unsynced = 0;
};

// A row waiting to be emitted: either a frame of the master camera or, when
// there is no master camera, a robot state sample carrying its own pose.
struct RowTrigger {
  std::optional<CameraFrame> master_frame;
  std::optional<JointSample> state;
  std::uint64_t arrival_us = 0;  // when it was queued, leader session clock
  std::uint64_t t_us = 0;        // the row's instant, robot session clock
};

// One joined row.
struct SyncedRow {
  std::uint64_t t_us = 0;
  JointMap joints;
  std::uint64_t observation_id = 0;
  std::uint64_t gap_us = 0;  // 0 for a state trigger
  bool bracketed = false;    // true for a state trigger
  bool exact = false;        // gap_us == 0
  std::uint64_t skew_us = 0; // newest minus oldest camera capture of the row
  std::map<std::string, CameraFrame> frames;
  std::vector<std::string> missing;  // cameras with no frame within tolerance, in label order
  friend bool operator==(const SyncedRow&, const SyncedRow&) = default;
};

// Receives each emitted row, in ascending instant order, so the leader core
// can record it without this layer knowing the core. The core's handler
// records the row in its `GlassStats` (glass_ms absent: unstamped) and its
// `SyncSummary` (with `gap_ms` as the interpolation gap) and queues
// `LeaderEvent::Synced` with the row's observation id.
class SyncedRowSink {
 public:
  virtual void on_synced_row(const SyncedRow& row, std::optional<double> glass_ms, double gap_ms) = 0;

 protected:
  ~SyncedRowSink() = default;
};

// The parts of the leader core that `VideoSync::emit_rows` reads and updates.
// Null pointers are skipped (tests and benchmarks need no core).
struct RowFigures {
  std::uint64_t* frames_synced = nullptr;          // + 1 per emitted row
  std::optional<double> vepoch_wall;               // the robot's session epoch as wall-clock ms, when known
  std::optional<std::uint64_t> latest_capture_us;  // capture instant of the newest accepted state frame
  std::uint64_t max_wait_us = 0;                   // the core's max wait
  std::optional<SyncedRow>* newest_row = nullptr;  // replaced by a newer row (see emit_rows)
  SyncedRowSink* sink = nullptr;
};

class VideoSync {
 public:
  static constexpr std::size_t kTrimKeep = 64;              // old frames kept per non-master camera
  static constexpr std::uint64_t kTrimHorizonUs = 1'000'000;

  // `labels` in announce order; a repeated label is kept once. `master`, when
  // given, triggers rows; it need not be among `labels` (it is added when its
  // first frame arrives).
  VideoSync(const std::vector<std::string>& labels, std::optional<std::string> master, std::uint64_t tol_us,
            std::uint64_t max_wait_us, std::uint64_t hold_us);

  std::uint64_t tol_us = 0;       // how near a frame must be to a row's instant to join it
  std::uint64_t max_wait_us = 0;  // how long a trigger may wait before its row goes out regardless
  std::uint64_t hold_us = 0;      // how long a camera trigger waits for joint state at or after its instant
  std::uint64_t rows_emitted = 0;
  std::uint64_t rows_incomplete = 0;
  // Row triggers waiting for emit_rows are bounded; the oldest goes first.
  static constexpr std::size_t kMaxTriggers = 4096;
  std::uint64_t triggers_dropped = 0;

  // Makes sure the camera has a queue (appended to the label order when new).
  void add_camera(std::string_view label);

  // A received frame whose capture instant was placed: a master frame queues
  // a row trigger; the frame joins its camera's queue after any frame with
  // the same or an earlier instant, the oldest going beyond 512.
  void on_camera_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                       std::uint64_t now_us);
  // A received frame whose capture instant could not be placed.
  void count_unsynced_frame(std::string_view label);

  // An accepted robot sample: queues a state trigger first when there is no
  // master camera, then goes into the buffer.
  void on_state(JointSample sample, std::uint64_t now_us);

  // The robot restarted its session: every frame queue, the buffer's samples
  // and the row queue are emptied; counters, labels and master stay.
  void clear_queues();

  // Emits the rows whose triggers are ready at `now_us` (leader session µs),
  // ascending by instant (equal instants in queue order), updating `core` for
  // each; `wall_ms` is the leader's wall clock. The core's `newest_row` takes
  // the emitted row with the largest observation id when that row is not
  // older than (latest_capture_us - max_wait_us) and its id is larger than
  // the stored row's. A camera trigger that cannot be placed on the joint
  // state is dropped without a row (the buffer counts why).
  std::vector<SyncedRow> emit_rows(const RowFigures& core, std::uint64_t now_us, double wall_ms);

  const SyncBuffer& buffer() const { return buffer_; }
  SyncBuffer& buffer() { return buffer_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::optional<std::string>& master() const { return master_; }
  const std::map<std::string, CameraQueue, std::less<>>& cameras() const { return cameras_; }
  const std::vector<RowTrigger>& rows() const { return rows_; }

 private:
  void queue_trigger(RowTrigger t);
  void refresh_others();
  bool caught_up(const RowTrigger& t, std::uint64_t age) const;
  std::optional<SyncedRow> build_row(const RowTrigger& t);
  void trim_cameras();

  SyncBuffer buffer_;
  std::vector<std::string> labels_;
  std::vector<RowTrigger> rows_;
  std::optional<std::string> master_;
  std::map<std::string, CameraQueue, std::less<>> cameras_;
  // The labels without the master, in label order; refreshed when a camera
  // is added.
  std::vector<std::string> others_;
};

}  // namespace teleop::protocol
