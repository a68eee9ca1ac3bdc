#pragma once
// RecorderPeer: the passive member of a room that follows one robot, learns
// everything from the robot's announce, and replays the robot's episode
// boundaries against its own stream of observations into a session directory.
//
// The peer has no thread. Transport threads only fill its RecorderSink; every
// operation here runs on the host thread (under the handle's lock), and the
// SessionRecorder's own "teleop-recorder" thread does the file work.
//
// What it takes from the network becomes folder names: the session id, the
// announced episode id, an event's episode id and the camera labels. An id
// the session writer would refuse is never handed to it where the refusal
// would lose data: the writer mints an id instead, and one warning names the
// refused id.
#include <nlohmann/json.hpp>  // full type: held events and the pending queue are values

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/gate.hpp"
#include "protocol/late_pictures.hpp"
#include "protocol/safety.hpp"
#include "protocol/wire.hpp"
#include "protocol/wire_schema.hpp"
#include "recorder/recorder_sink.hpp"
#include "recorder/row_joiner.hpp"
#include "session_dir/session_recorder.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"

namespace teleop::recorder {

struct RecorderPeerCfg {
  std::filesystem::path root = "./cloud-sessions";
  std::optional<std::string> recording_id;
  double tol_ms = 50.0;
  double max_wait_ms = 400.0;
  double obs_hold_s = 1.0;
  double status_period_s = 1.0;
  // No setting reaches these three.
  bool record_shadow_commands = false;
  std::uint8_t jpeg_quality = 85;
  std::shared_ptr<session_dir::FileOps> files;  // the session writer's file operations; the system's when null
};

enum class RecorderState : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Failed = 3 };
// "idle", "running", "completed", "failed".
std::string_view word(RecorderState state);

// A finished episode: its folder and the compact JSON of its meta.
struct ClosedEpisode {
  std::filesystem::path dir;
  std::string meta_json;
};
using ClosedEpisodeSink = std::function<void(ClosedEpisode)>;

// What release_events may release.
struct ReleaseBound {
  enum class Kind : std::uint8_t { Observation, Time, Everything };
  Kind kind = Kind::Everything;
  std::uint64_t oid = 0;  // Observation
  double time_s = 0.0;    // Observation and Time: robot session seconds

  static ReleaseBound observation(std::uint64_t oid, double time_s) { return {Kind::Observation, oid, time_s}; }
  static ReleaseBound time(double time_s) { return {Kind::Time, 0, time_s}; }
  static ReleaseBound everything() { return {}; }
};

// The peer's counters, reported by stats_json under these names.
struct RecorderCounters {
  std::uint64_t rec_duplicates = 0;               // "recDuplicates"
  std::uint64_t boundaries_late = 0;              // "boundariesLate"
  std::uint64_t dropped = 0;                      // drained inbox drops and evicted held events
  // Of those, camera frames that came past the lateness bound: dropped by
  // design, where the others are a recorder that fell behind ("framesLate").
  std::uint64_t frames_late = 0;
  std::uint64_t observations_written = 0;         // "observationsWritten"
  std::uint64_t events_applied = 0;               // "eventsApplied"
  std::uint64_t events_immediate = 0;             // "eventsImmediate"
  std::uint64_t obs_dropped_no_time = 0;          // "obsDroppedNoTime"
  std::uint64_t obs_dropped_between_episodes = 0; // "obsDroppedBetweenEpisodes"
  std::uint64_t state_undecodable = 0;            // "stateUndecodable"
  std::uint64_t shadow_rows = 0;                  // "shadowRows"
  std::uint64_t shadow_undecodable = 0;           // "shadowUndecodable"
  std::uint64_t shadow_unlabelled = 0;            // "shadowUnlabelled"
  // Rows that reached the recorder and were dropped because it fell behind:
  // pushed out of a full pending queue or observation store, or still
  // waiting for their cameras when the peer closed.
  std::uint64_t obs_dropped_behind = 0;           // "obsDroppedBehind"
};

// The last accepted record events, for dropping repeats. Each is kept with a
// hash that agrees with JSON equality (1 and 1.0 are equal values), so a check
// compares whole values only where the hashes match.
class RecentEvents {
 public:
  static constexpr std::size_t kCapacity = 64;
  // Whether `event` equals one of the last kCapacity remembered.
  [[nodiscard]] bool contains(const nlohmann::json& event) const;
  // Remembers a copy, forgetting the oldest beyond kCapacity.
  void remember(const nlohmann::json& event);
  std::size_t size() const { return events_.size(); }

  [[nodiscard]] static std::size_t hash(const nlohmann::json& value);

 private:
  struct Entry {
    std::size_t hash = 0;
    nlohmann::json event;
  };
  std::deque<Entry> events_;
};

// The applied command a state frame carried, named by the descriptor.
struct StoredApplied {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint16_t> obs_to_applied_tenths;
  protocol::JointMap action;  // after the clamps, 4 places
  protocol::JointMap target;  // as requested, 4 places
  std::vector<session_dir::LimitRow> limits;
};

// One robot observation as the pump stores it until its row is written.
struct StoredObservation {
  std::uint32_t seq = 0;
  std::uint64_t t_capture_us = 0;
  protocol::SafeState safe_state = protocol::SafeState::Disconnected;
  std::uint32_t applied_seq = 0;
  std::optional<std::uint64_t> applied_command_id;
  protocol::JointMap joints;
  protocol::JointMap load;    // empty without telemetry or when its length is wrong
  protocol::JointMap temp_c;
  // The applied command, when has_applied; kept (not reset) so the maps of
  // an entry that is reused keep their nodes.
  bool has_applied = false;
  StoredApplied applied;
  double capture_mono = 0.0;             // robot session seconds
  double capture_ts = 0.0;               // robot wall ms; 0 without a video epoch
  std::uint64_t earliest_capture_us = 0; // earliest camera, else t_capture_us
  std::optional<std::string> lease_holder;
};

// One received frame kept for its JPEG until its row is written.
struct RetainedFrame {
  std::uint32_t frame_id = 0;
  image::FramePixels pixels;
};

// The image number of each written camera frame, per camera: a frame
// paired again keeps its number, a new one gets the camera's next (from 1).
// Each camera remembers its kMemoBound largest frame ids.
class ImageNumbering {
 public:
  static constexpr std::size_t kMemoBound = 4096;
  [[nodiscard]] std::uint32_t number(const std::string& label, std::uint32_t frame_id);
  [[nodiscard]] std::size_t remembered(std::string_view label) const;

 private:
  struct Camera {
    std::map<std::uint32_t, std::uint32_t> memo;  // frame id -> image number
    std::uint32_t last = 0;
  };
  std::map<std::string, Camera, std::less<>> cameras_;
};

// A received frame's capture instant in signed microseconds since the
// robot's session-clock origin, from its NTP stamp (seconds since 1900 in the
// high half, a binary fraction in the low) and the robot's video epoch on
// the wall clock in ms; none when the epoch is no usable number or the
// result does not fit.
[[nodiscard]] std::optional<std::int64_t> frame_time_us(std::uint64_t capture_ntp, double vepoch_wall_ms);

// Whether a held boundary may be applied once observation `n` is about to be
// written: an "episode_start" once n reached its "oid", an "episode_end" once
// n passed it; an event without an unsigned "oid" or a text "kind", or of any
// other kind, at once.
[[nodiscard]] bool event_due(const nlohmann::json& event, std::uint64_t n);

class RecorderPeer {
 public:
  static constexpr std::size_t kPendingEventBound = 4096;
  static constexpr std::size_t kObservationBound = 4096;
  static constexpr std::size_t kHeldLabelBound = 4096;
  // Rows waiting for their frames; a row whose observation has left the
  // store can never be written, so the queue needs no more room than it.
  static constexpr std::size_t kPendingRowBound = kObservationBound;
  static constexpr std::size_t kRetainedFrameBound = 64;

  // Reads the machine's clock from this instant on.
  [[nodiscard]] static RecorderPeer create(RecorderPeerCfg cfg, std::shared_ptr<transport::Transport> transport);
  // Touches neither the network nor the disk.
  [[nodiscard]] static RecorderPeer with_clock(RecorderPeerCfg cfg, std::shared_ptr<transport::Transport> transport,
                                               std::shared_ptr<util::SessionClock> clock);

  RecorderPeer(RecorderPeer&&) noexcept = default;
  RecorderPeer& operator=(RecorderPeer&&) = delete;
  RecorderPeer(const RecorderPeer&) = delete;
  RecorderPeer& operator=(const RecorderPeer&) = delete;
  // A peer dropped without close() closes with the reason "closed", so its
  // last rows, held events and open episode land and its final status goes
  // out.
  ~RecorderPeer();

  // Attaches the sink to the transport, then asks for the robot's announce.
  void start();
  // Makes the root and checks that sessions can be written under it, so that
  // a host hears of an unusable one before it joins rather than at the first
  // announce; the text names the root and the reason. A root that goes bad
  // later is still met by the retry at every announce.
  [[nodiscard]] static std::optional<std::string> root_problem(const std::filesystem::path& root);
  // One unit of work on the host thread: everything queued since the last
  // pump becomes recorder state and rows; a lost link closes the peer.
  void pump();
  // Takes in what arrived since the last pump, writes the last rows, applies
  // every held event, finishes the session, reports the final state and
  // leaves the room. A second call does nothing.
  void close(std::string_view reason);
  // Writes every row the joiner can release now.
  void emit_rows();

  // Asks every participant for the robot's announce while the video epoch is
  // unknown; a failure to publish is ignored.
  void request_descriptor();
  // Adopts one announce body (the JSON after a descriptor frame's kind byte).
  void adopt_announce(const nlohmann::json& body);
  // Creates the row joiner, or registers camera labels it does not know.
  void ensure_joiner();

  // One record-topic event (from the records queue or an event frame): only
  // {"op":"ev"} of the six recorded kinds; repeats of the last 64 are counted
  // and dropped; one with a numeric "s" is held, any other applied now.
  void on_record_event(const nlohmann::json& event);

  // Opens the session folder once a descriptor is adopted.
  void open_session();
  // Applies one record-topic event now.
  void apply_event(const nlohmann::json& event);
  // Closes the open episode with the end event's data.
  void close_episode(const nlohmann::json& event);
  // Applies held events from the front while the bound allows.
  void release_events(const ReleaseBound& bound);
  // Before the row of observation `oid` captured at `t_us` is written: applies
  // the boundaries due at it, then notes it as the last row taken.
  void release_before_row(std::uint64_t oid, std::uint64_t t_us);

  // {"op":"status","recording_id":...,"state":...} on the record topic;
  // failures are ignored.
  void send_status();
  [[nodiscard]] util::json::Map stats_json();

  [[nodiscard]] std::optional<util::json::Map> descriptor_json() const;
  [[nodiscard]] std::optional<util::json::Map> safety_json() const;
  // Seconds since anything last arrived from the robot.
  [[nodiscard]] double idle_seconds() const;

  void set_closed_episode_sink(ClosedEpisodeSink sink) { closed_episode_sink_ = std::move(sink); }
  // Why no session folder could be made, once: the first failure is handed
  // out a single time, whatever number of attempts follow it.
  [[nodiscard]] std::optional<std::string> take_root_failure() { return std::exchange(root_failure_, std::nullopt); }

  // ---- Read-only state ----
  const RecorderPeerCfg& cfg() const { return cfg_; }
  const std::shared_ptr<RecorderSink>& sink() const { return sink_; }
  RecorderState state() const { return state_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& session_dir() const { return session_dir_; }
  const std::optional<protocol::RobotDescriptor>& descriptor() const { return descriptor_; }
  const std::optional<protocol::WireSchema>& wire_schema() const { return wire_schema_; }
  std::optional<double> vepoch_wall() const { return vepoch_wall_; }
  // The robot's session-clock reading at its connect (see follower_mono).
  double vepoch_mono() const { return vepoch_mono_; }
  const protocol::SafetyConfig& safety() const { return safety_; }
  bool safety_adopted() const { return safety_adopted_; }
  const std::optional<std::string>& lease_holder() const { return lease_holder_; }
  const std::optional<std::string>& active_operator() const { return active_operator_; }
  std::uint32_t dataset_fps() const { return dataset_fps_; }
  const std::vector<std::string>& camera_labels() const { return camera_labels_; }
  const ImageNumbering& image_numbers() const { return image_numbers_; }
  const std::optional<session_dir::SessionRecorder>& recorder() const { return recorder_; }
  const std::optional<RowJoiner>& joiner() const { return joiner_; }
  const std::map<std::uint64_t, StoredObservation>& observations() const { return observations_; }
  const std::deque<std::uint64_t>& observation_order() const { return observation_order_; }
  const std::map<std::uint64_t, session_dir::ActionRow>& held_labels() const { return held_labels_; }
  std::optional<double> newest_capture_s() const { return newest_capture_s_; }
  const std::deque<nlohmann::json>& pending_events() const { return pending_events_; }
  const RecorderCounters& counters() const { return counters_; }
  std::optional<std::uint64_t> start_oid() const { return start_oid_; }
  std::optional<std::uint64_t> end_oid() const { return end_oid_; }
  std::uint64_t last_written_oid() const { return last_written_oid_; }
  double last_arrival() const { return last_arrival_; }
  double last_status() const { return last_status_; }
  bool closed() const { return closed_; }

 private:
  RecorderPeer(RecorderPeerCfg cfg, std::shared_ptr<transport::Transport> transport, std::shared_ptr<util::SessionClock> clock);

  void adopt_descriptor(const nlohmann::json& body);
  void adopt_vtracks(const nlohmann::json& vtracks);
  void adopt_session_id(const nlohmann::json& sid);
  void adopt_running_episode(const nlohmann::json& eid);
  // Every start, also one adopted late, begins with no end behind it and
  // counts only its own rows.
  void reset_episode_state(std::optional<std::uint64_t> start_oid);
  void hold_event(const nlohmann::json& event);

  // The pump's steps 2 to 6: drain, frames, records, video, tracks. Returns
  // the text of the first link report other than "joined".
  std::optional<std::string> intake();
  // `arrival_s`: when the sink took the frame (the pump's instant when unknown).
  void on_robot_frame(std::string_view bytes, std::optional<double> arrival_s);
  void on_state_frame(std::string_view bytes, std::optional<double> arrival_s);
  void on_label_frame(std::string_view bytes);
  void on_shadow_command(const std::string& sender, std::string_view bytes);
  // `arrival_s`: when the sink took the frame (the pump's instant when unknown).
  void on_video_frame(const std::string& label, const transport::RemoteFrame& frame, std::optional<double> arrival_s);
  void store_observation(const protocol::wire::StateFrame& frame);
  // A closed episode's meta, once the writer's losses can be read.
  struct EpisodeHandOff {
    std::filesystem::path dir;
    std::string episode_id;
    std::string task;
    std::optional<bool> success;
    util::json::Map quality;
    session_dir::CountMap counts;
    std::uint64_t summary = 0;  // the writer's ticket for its "episode.json"
  };
  std::optional<EpisodeHandOff> finish_episode(const nlohmann::json& event);
  // Reads the writer's losses of the episode, so after the writer flushed
  // it when that matters, and queues the episode for the sink.
  void hand_off(EpisodeHandOff episode, const session_dir::SessionRecorder& writer);
  // Gives the sink, oldest first, every queued episode whose folder
  // `writer` (the open one when null) has finished. An episode whose
  // "episode.json" could not be written is not handed on, as its folder is
  // incomplete: a warning names it instead. Once the writer has stopped
  // (`stopped`), a summary it never handled is such a loss too.
  void send_written_episodes(const session_dir::SessionRecorder* writer = nullptr, bool stopped = false);
  // One row leaving the joiner, in capture order.
  struct JoinedRow {
    std::uint64_t oid = 0;
    std::uint64_t t_us = 0;
    std::uint64_t skew_us = 0;
    std::vector<PairedFrame> paired;
  };
  void write_row(const JoinedRow& row);
  [[nodiscard]] util::json::Map quality_json(const nlohmann::json& end_event) const;

  // Why the recorder itself dropped an observation's row.
  enum class RowDrop : std::uint8_t { Behind, OutsideEpisode };
  void note_row_drop(std::uint64_t oid, RowDrop why);
  // The rows of the current episode from `from` up to, not including, `to`
  // that never reached its files, each counted where it was lost.
  void count_episode_gap(std::uint64_t from, std::uint64_t to);
  // A written row of the current episode: the gap before it is counted, or
  // a row counted lost has turned up late.
  void account_episode_row(std::uint64_t oid);

  RecorderPeerCfg cfg_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<util::SessionClock> clock_;
  std::shared_ptr<RecorderSink> sink_;

  // The adopted robot description.
  std::optional<protocol::RobotDescriptor> descriptor_;
  std::vector<std::string> joint_names_;  // the descriptor's, in wire order
  std::optional<protocol::WireSchema> wire_schema_;
  std::optional<double> vepoch_wall_;
  double vepoch_mono_ = 0.0;
  protocol::SafetyConfig safety_;
  bool safety_adopted_ = false;
  std::optional<std::string> lease_holder_;
  std::optional<std::string> active_operator_;
  std::uint32_t dataset_fps_ = 10;
  std::vector<std::string> camera_labels_;
  std::optional<std::string> session_id_;
  std::optional<std::string> session_dir_;

  std::optional<session_dir::SessionRecorder> recorder_;
  std::optional<RowJoiner> joiner_;
  // A root that cannot hold a session is logged and told once, not at each of
  // the attempts every later event and row makes.
  bool root_failure_logged_ = false;
  std::optional<std::string> root_failure_;

  std::deque<nlohmann::json> pending_events_;
  RecentEvents recent_events_;

  // Observations waiting for their rows, and action labels for theirs.
  std::map<std::uint64_t, StoredObservation> observations_;
  std::deque<std::uint64_t> observation_order_;
  std::optional<double> newest_capture_s_;
  std::map<std::uint64_t, session_dir::ActionRow> held_labels_;

  // Received video: placed frames per camera, the frames still held for
  // their JPEG, and the image number each written frame got.
  std::map<std::string, std::uint32_t, std::less<>> frame_numbers_;
  std::map<std::string, std::deque<RetainedFrame>, std::less<>> retained_frames_;
  // Per camera, the delays that tell a frame come too late to record (a
  // late frame is counted with the inbox's drops), and the robot's state
  // frames' delay they are judged against.
  std::map<std::string, protocol::LatePictures, std::less<>> late_;
  protocol::StateDelays state_delays_;
  ImageNumbering image_numbers_;

  // Kept across pumps so decoding and draining reuse their buffers.
  protocol::wire::Frame state_scratch_;
  protocol::wire::Frame other_scratch_;
  RecorderInbox inbox_scratch_;
  std::deque<PendingRow> rows_scratch_;
  std::vector<JoinedRow> ready_scratch_;

  // The current episode, seen from the observation stream.
  std::optional<std::uint64_t> start_oid_;
  std::optional<std::uint64_t> end_oid_;
  std::uint64_t last_written_oid_ = 0;
  std::uint64_t episode_frames_ = 0;
  double episode_interp_sum_ms_ = 0.0;
  double episode_skew_max_ms_ = 0.0;
  // Every observation id of the episode from its start to its end is either
  // written or counted in one of these: an episode that lost its rows says
  // where. `episode_next_oid_` is the id the next row should carry (0 before
  // the episode's first row).
  std::uint64_t episode_next_oid_ = 0;
  std::uint64_t episode_lost_in_transit_ = 0;  // never reached the row pass
  std::uint64_t episode_dropped_behind_ = 0;   // dropped by this peer falling behind
  std::uint64_t episode_before_open_ = 0;      // passed before the episode was open here
  // The rows this peer dropped itself, as runs of consecutive ids, newest
  // last; bounded, so a gap older than the runs kept reads as lost in transit.
  struct DropRun {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    RowDrop why = RowDrop::Behind;
  };
  static constexpr std::size_t kDropRunBound = 1024;
  std::deque<DropRun> row_drops_;
  // The robot's state frames as they arrive: gaps are lost in transit.
  protocol::SeqWindow state_seq_;

  RecorderState state_ = RecorderState::Idle;
  bool closed_ = false;
  ClosedEpisodeSink closed_episode_sink_;
  // Ended episodes whose "episode.json" the writer may not have written yet:
  // an uploader taking one at once would find a partial folder.
  struct UnsentEpisode {
    std::uint64_t summary = 0;
    ClosedEpisode episode;
  };
  std::deque<UnsentEpisode> unsent_episodes_;

  double last_arrival_ = 0.0;
  double last_status_ = -std::numeric_limits<double>::infinity();
  RecorderCounters counters_;

  // The newest episodes ended here, which a late announce must not restart.
  static constexpr std::size_t kEndedEpisodesKept = 64;
  std::deque<std::string> ended_episodes_;

  // The last refused network id of each kind, so that a robot repeating it
  // in every announce costs one warning, not one per announce.
  std::optional<std::string> refused_sid_;
  std::optional<std::string> refused_eid_;
};

}  // namespace teleop::recorder
