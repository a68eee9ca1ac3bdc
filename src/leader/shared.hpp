#pragma once
// The operator side's state that transport threads reach: `LeaderShared` is
// the leader's TransportSink. It decides which peer is the robot, hands the
// robot's frames and control messages to the LeaderCore, names received
// video tracks, places each camera frame on the robot's session clock, keeps
// the newest pixels per camera and queues everything the host thread must
// see in the LeaderQueue.
//
// Threads. No thread of its own: every sink operation runs on the calling
// transport thread and returns quickly. The only transport calls made from
// here are `peer_id`, `publish_control` and `request_keyframe`, each made
// with no lock held ("leader transport" guards only the reference, since a
// loopback publish runs other members' sinks on this thread); nothing calls
// host code.
//
// Locks (util::NamedMutex; a broken one reads "<name> poisoned", and no two
// share a name). Each is taken alone except: "leader peer" before "leader
// adopted robot id", "leader robot last heard", "leader queue" and the
// plain mutex of the warned twins (a leaf, held for a lookup); "leader
// labels" before "leader fps bound" and before "leader tracks"; "leader
// core" before "leader queue" when a camera frame's rows are queued, so a
// row is never counted by the joiner without being in the queue. Otherwise
// "leader core" is never held with another lock here. "leader queue" is
// last wherever it is taken: nothing is locked while it is held.
//
// Lifetime. The transport is held weakly: a transport keeps its attached
// sink until `leave`, so a strong reference back would keep both alive for
// ever when a runtime is dropped without leaving.
//
// Allocation. Once a camera has been seen, the video path allocates nothing
// per frame except the rows vector the joiner returns when it emits: the
// recovery keeps its gaps in a fixed array, the pixel store and the park are
// per-label rings, and per-label maps are looked up by string_view.
#include <nlohmann/json.hpp>  // full type: the inboxes queue records by value

#include <array>
#include <expected>
#include <limits>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "control/leader.hpp"
#include "protocol/late_pictures.hpp"
#include "protocol/sync.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"

namespace teleop::leader {

// ------------------------------------------------------------ configuration

struct LeaderCfg {
  std::optional<double> max_misalignment;
  double stats_hz = 1.0;
  double ping_hz = 1.0;
  std::uint32_t publish_hz = 50;
  std::uint32_t heartbeat_hz = 1;
  std::optional<std::string> robot_peer;  // a robot known before any announce
  std::optional<std::string> robot_id;    // only a robot announcing this id is adopted
  double tol_ms = 20.0;                   // floor of the join tolerance
  double tol_periods = 1.0;               // the tolerance in camera frame periods
  double max_wait_ms = 400.0;
  double hold_ms = 250.0;
  bool sync_video = true;
  std::uint8_t jpeg_quality = 85;

  // The part the LeaderCore is built with.
  control::LeaderCoreCfg core_cfg() const;
};

// The operator's own arm or input device.
class OperatorSource {
 public:
  virtual ~OperatorSource() = default;
  virtual protocol::RobotDescriptor descriptor() const = 0;
  virtual std::expected<protocol::JointMap, std::string> read_joints() = 0;
  // Reads into `pose`, reusing its storage where the source can, so a warm
  // operator period need not allocate; the default moves read_joints' map in.
  virtual std::expected<void, std::string> read_into(protocol::JointMap& pose) {
    auto joints = read_joints();
    if (!joints) return std::unexpected(std::move(joints.error()));
    pose = std::move(*joints);
    return {};
  }
};

// ------------------------------------------------------------ events

// Something the leader runtime produced for the host. Texts that came from
// the network are carried as valid UTF-8 (bad bytes become U+FFFD).
struct OperatorEvent {
  struct Core {
    control::LeaderEvent event;
    friend bool operator==(const Core&, const Core&) = default;
  };
  struct TrackNamed {
    std::string_view how;  // static: "meta_data" or "producer_id"
    std::string label;
    friend bool operator==(const TrackNamed&, const TrackNamed&) = default;
  };
  struct TrackUnnamed {
    transport::RemoteTrack track;
    friend bool operator==(const TrackUnnamed&, const TrackUnnamed&) = default;
  };
  struct FrameUnsynced {
    std::optional<std::string> label;
    friend bool operator==(const FrameUnsynced&, const FrameUnsynced&) = default;
  };
  struct Keyframe {
    std::string_view why;  // static: "subscribe" or "recovery"
    std::optional<std::string> label;
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
  };
  // The robot's answers to episode requests, as it told the room: an episode
  // it opened or closed, or a start it refused and why.
  struct Episode {
    std::string action;  // "start" or "end"
    std::string id;
    std::string task;
    std::optional<bool> success;
    friend bool operator==(const Episode&, const Episode&) = default;
  };
  struct EpisodeRefused {
    std::string state;  // the robot's cloud recorder state word
    std::string task;
    std::optional<std::string> why;
    friend bool operator==(const EpisodeRefused&, const EpisodeRefused&) = default;
  };
  std::variant<Core, TrackNamed, TrackUnnamed, FrameUnsynced, Keyframe, Episode, EpisodeRefused> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const OperatorEvent&, const OperatorEvent&) = default;
};

// Whether a record-topic message is one of the robot's episode answers: an
// "ev" of kind "episode_start", "episode_end" or "episode_refused".
[[nodiscard]] bool is_episode_answer(const nlohmann::json& message);
// The operator's event for such a message; none for any other message.
[[nodiscard]] std::optional<OperatorEvent> episode_answer(const nlohmann::json& message);

// ------------------------------------------------------------ the queue

struct LinkEvent {
  std::uint32_t code = 0;  // 1 joined, 0 left
  std::string text;
  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

// Work carried from transport threads to the host thread, under "leader queue".
struct LeaderQueue {
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kLinkCapacity = 64;

  std::deque<control::LeaderEvent> core_events;
  std::deque<protocol::CoreOutput> core_frames;
  std::deque<OperatorEvent> operator_events;
  std::deque<nlohmann::json> records;
  std::deque<LinkEvent> links;
  std::deque<protocol::SyncedRow> rows;
  // Items any of these lists dropped to stay within its bound.
  std::uint64_t queue_dropped = 0;

  // The core's events and frames and the record messages are bounded in
  // bytes as well: a period's worth is a few KiB, while 4096 of the largest
  // control messages a peer may send would hold 256 MiB.
  static constexpr std::size_t kBytesCapacity = std::size_t{4} << 20;
  std::size_t core_events_bytes = 0;
  std::size_t core_frames_bytes = 0;
  std::size_t records_bytes = 0;

  // Appends under the list's bound: at `capacity` or more, the oldest are
  // removed down to capacity - 1 and counted.
  template <class T>
  void push(std::deque<T>& list, T item, std::size_t capacity = kCapacity) {
    while (list.size() >= capacity) {
      list.pop_front();
      ++queue_dropped;
    }
    list.push_back(std::move(item));
  }
  // The same, also keeping the list's `bytes` within kBytesCapacity (a lone
  // item larger than that still goes in).
  template <class T>
  void push_bounded(std::deque<T>& list, T item, std::size_t& bytes) {
    const std::size_t n = queued_bytes(item);
    while (!list.empty() && (list.size() >= kCapacity || bytes + n > kBytesCapacity)) {
      bytes -= queued_bytes(list.front());
      list.pop_front();
      ++queue_dropped;
    }
    list.push_back(std::move(item));
    bytes += n;
  }
  void push_event(control::LeaderEvent e) { push_bounded(core_events, std::move(e), core_events_bytes); }
  void push_frame(protocol::CoreOutput f) { push_bounded(core_frames, std::move(f), core_frames_bytes); }
  void push_record(nlohmann::json r) { push_bounded(records, std::move(r), records_bytes); }
  // After the host swapped the lists out.
  void reset_bytes() { core_events_bytes = core_frames_bytes = records_bytes = 0; }

  static std::size_t queued_bytes(const control::LeaderEvent& e);
  static std::size_t queued_bytes(const protocol::CoreOutput& f) { return sizeof(protocol::CoreOutput) + f.bytes.size(); }
  static std::size_t queued_bytes(const nlohmann::json& r);
};

// ------------------------------------------------------------ received video

// Receive-side keyframe recovery of one track: asks for a keyframe when the
// frame stream stalls after packet loss, at most once per 0.5 s, within a
// 1.6 s window after the last such stall.
class KeyframeRecovery {
 public:
  static constexpr std::size_t kHistory = 30;
  static constexpr std::size_t kMinGaps = 8;
  static constexpr double kStallFactor = 1.6;
  static constexpr double kWindowS = 1.6;
  static constexpr double kSpacingS = 0.5;

  // One frame's step; true when a keyframe is to be requested now (and the
  // request is then counted).
  bool observe(std::uint32_t rtp_ts, std::optional<std::uint64_t> packets_lost, double now);
  // A request made by the subscription schedule: counted, and recovery keeps
  // its spacing from it.
  void note_request(double now);

  std::size_t gap_count() const { return count_; }
  double window_end() const { return window_end_; }
  double last_request() const { return last_request_; }
  std::uint64_t requests() const { return requests_; }
  std::uint64_t stalls() const { return stalls_; }
  std::uint64_t recoveries() const { return recoveries_; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  bool due(double now);
  void push_gap(std::uint32_t gap);

  std::optional<std::uint64_t> last_lost_;
  std::optional<std::uint32_t> last_rtp_;
  std::array<std::uint32_t, kHistory> gaps_{};  // ring, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double window_end_ = 0.0;
  double last_request_ = -std::numeric_limits<double>::infinity();
  std::uint64_t requests_ = 0;
  std::uint64_t stalls_ = 0;
  std::uint64_t recoveries_ = 0;
  std::uint64_t skipped_ = 0;
};

struct TrackState {
  KeyframeRecovery recovery;
  std::optional<double> armed_at;  // start of the subscription keyframe schedule
  std::uint64_t subscribe_requests = 0;
  std::optional<transport::RemoteFrame> pending;  // newest frame received while unlabelled
  double pending_arrival_s = 0.0;                 // when it came, session seconds
  transport::RemoteTrack track;
  // The camera label, null until known; shared so a frame takes it out of
  // the lock without copying the text.
  std::shared_ptr<const std::string> label;
  std::uint64_t frames = 0;
  std::uint64_t frames_before_identity = 0;
  // Published by a peer other than the adopted robot: its frames are dropped.
  bool foreign = false;
};

struct RxVideoState {
  std::optional<double> last_arrival;  // session seconds
  std::optional<double> interval_ms;   // weighted average arrival interval
  std::uint64_t frames = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

struct PixelEntry {
  std::uint32_t id = 0;  // per label, 1 for the first accepted frame
  image::FramePixels pixels;
};

struct PeriodState {
  std::uint64_t last_capture_us = 0;
  double period_ms = 0.0;
};

// A fixed ring of the newest kCap items, oldest first.
template <class T, std::size_t kCap>
class Ring {
 public:
  static constexpr std::size_t capacity = kCap;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % kCap]; }
  T& operator[](std::size_t i) { return items_[(head_ + i) % kCap]; }
  const T& back() const { return (*this)[count_ - 1]; }
  // Appends; when full, the oldest is overwritten and handed back.
  std::optional<T> push(T item) {
    if (count_ < kCap) {
      items_[(head_ + count_++) % kCap] = std::move(item);
      return std::nullopt;
    }
    T old = std::exchange(items_[head_], std::move(item));
    head_ = (head_ + 1) % kCap;
    return old;
  }
  // Like push, but the slot keeps its storage and nothing is handed back.
  template <class F>
  void push_with(F&& fill) {
    if (count_ < kCap) {
      fill(items_[(head_ + count_++) % kCap]);
    } else {
      fill(items_[head_]);
      head_ = (head_ + 1) % kCap;
    }
  }

 private:
  std::array<T, kCap> items_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

inline constexpr std::size_t kPerCamera = 32;
using PixelRing = Ring<PixelEntry, kPerCamera>;
// A frame waiting for the robot's announce, with the instant it came (session
// seconds): it is judged on that arrival when it is re-fed.
struct ParkedFrame {
  transport::RemoteFrame frame;
  double arrival_s = 0.0;
};
using ParkRing = Ring<ParkedFrame, kPerCamera>;
template <class V>
using ByLabel = std::map<std::string, V, std::less<>>;

// ------------------------------------------------------------ the shared state

class LeaderShared final : public transport::TransportSink {
 public:
  static constexpr double kReadoptAfterS = 3.0;

  LeaderShared(const LeaderCfg& cfg, control::LeaderCore core, std::shared_ptr<const util::SessionClock> clock,
               std::weak_ptr<transport::Transport> transport);

  // ---- TransportSink
  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override;
  void on_control(std::string_view from, const nlohmann::json& message) override;
  void on_record(std::string_view from, const nlohmann::json& message) override;
  void on_stats(std::string_view from, const nlohmann::json& message) override;
  void on_link(std::uint32_t code, std::string_view text) override;
  bool wants_track(const transport::RemoteTrack& track) override;
  void on_track(transport::RemoteTrack track) override;
  void on_video(transport::RemoteFrame frame) override;
  void on_track_removed(std::string_view track_id) override;

  // ---- operations of the sink paths and the tick
  void request_descriptor();
  void request_keyframe(std::string_view track_id, std::optional<std::string_view> label, std::string_view why);
  void push_event(OperatorEvent event);
  // `arrival_s`: when the frame came (session seconds); one that came too
  // long after its capture is dropped, also when it waited in the park.
  void accept_frame(std::string_view label, const transport::RemoteFrame& frame, double arrival_s);
  void drain_park();
  void mark_unsynced(std::string_view label);
  // The join tolerance the cameras would be set with now (ms).
  double sync_tolerance_ms();
  void set_join_tolerance_ms(double tol_ms);
  // The keyframe requests the subscription schedules owe at `now`: at most
  // one per armed track, counted on the track before it is asked for.
  void subscription_keyframes(double now);

  // The capture instant on the robot's session clock (µs) of an NTP stamp,
  // given the robot's announced epoch (wall ms); none when the stamp falls
  // before the epoch or the values are out of any sane range. Computed in
  // checked 64-bit integers, so network values cannot overflow.
  static std::optional<std::uint64_t> capture_us(std::uint64_t ntp, double vepoch_wall_ms);

  // ---- reports
  std::vector<util::json::Map> video_track_reports();
  std::vector<util::json::Map> received_video_reports(double timestamp_ms);

  // ---- readings
  std::optional<std::string> robot_peer();
  std::optional<std::string> adopted_robot_id();
  std::optional<double> robot_last_heard();
  std::optional<TrackState> track(std::string_view track_id);
  std::vector<PixelEntry> pixels(std::string_view label);
  std::vector<transport::RemoteFrame> parked(std::string_view label);
  std::size_t parked_labels();
  std::optional<PeriodState> period(std::string_view label);
  double join_tolerance_ms();
  std::optional<std::uint32_t> fps_bound();
  std::optional<std::string> label_of_producer(std::string_view producer_id);
  std::uint64_t frames_unsynced();
  // Frames dropped for arriving too long after their capture.
  std::uint64_t frames_late() const { return frames_late_.load(std::memory_order_relaxed); }
  std::optional<RxVideoState> rxvideo(std::string_view label);
  // Items the queue and the runtime's event list dropped to stay bounded.
  std::uint64_t queue_dropped();
  void add_dropped(std::uint64_t n) { events_dropped_.fetch_add(n); }
  // Control messages refused for their size (control::oversize).
  std::uint64_t control_refused() const { return control_refused_.load(std::memory_order_relaxed); }

  util::NamedMutex<control::LeaderCore>& core() { return core_; }
  util::NamedMutex<ByLabel<PixelRing>>& pixel_store() { return pixels_; }
  util::NamedMutex<LeaderQueue>& queue() { return queue_; }
  std::atomic<bool>& wants_control() { return wants_control_; }
  const util::SessionClock& clock() const { return *clock_; }

 private:
  // Appends one core call's events and frames; the caller holds the queue.
  void enqueue_core_output(LeaderQueue& q, control::LeaderOutput out);
  void enqueue_locked(control::LeaderOutput out);
  void forget_old_video(std::string_view old_peer);
  // The peers a warning was already given for, so each is told once; at
  // most `kept` of them, past which further peers go unsaid rather than the
  // list growing with every peer of a long session. Its own mutex is a leaf,
  // held for the lookup alone.
  class WarnedPeers {
   public:
    explicit WarnedPeers(std::size_t kept) : kept_(kept) {}
    // True the first time `peer` comes (while there is room), noting it.
    bool first(std::string_view peer);
    void clear();

   private:
    const std::size_t kept_;
    std::mutex lock_;
    std::vector<std::string> peers_;
  };
  static std::string twin_text(std::string_view robot, std::string_view other, std::string_view robot_id);
  bool foreign_peer(std::string_view peer_id);
  void mark_foreign_tracks(std::string_view robot);
  void name_tracks(const nlohmann::json& vtracks);
  std::shared_ptr<transport::Transport> current_transport();
  std::string own_peer_id();
  void lease_record(std::string_view from, const nlohmann::json& message);
  void publish_control(const nlohmann::json& message);
  void park(std::string_view label, const transport::RemoteFrame& frame, double arrival_s);
  double tolerance_for(double longest_ms);
  bool too_late(std::string_view label, std::uint64_t capture_us, double arrival_s);
  // The track with every text made valid UTF-8, for an event.
  static transport::RemoteTrack printable_track(transport::RemoteTrack t);

  struct Park {
    ByLabel<ParkRing> frames;
    std::size_t labels = 0;
  };
  // The judges of late frames, per camera, and the robot's state frames'
  // delay they judge against.
  struct Late {
    ByLabel<protocol::LatePictures> cameras;
    protocol::StateDelays states;
  };

  const std::optional<std::string> robot_filter_;
  const std::shared_ptr<const util::SessionClock> clock_;
  const double tol_ms_;
  const double tol_periods_;
  const bool sync_video_;

  util::NamedMutex<control::LeaderCore> core_;
  util::NamedMutex<LeaderQueue> queue_{"leader queue"};
  util::NamedMutex<std::map<std::string, TrackState, std::less<>>> tracks_{"leader tracks"};
  util::NamedMutex<ByLabel<std::string>> labels_{"leader labels"};  // producer id -> label
  util::NamedMutex<std::optional<std::uint32_t>> fps_bound_{"leader fps bound"};
  util::NamedMutex<ByLabel<PeriodState>> periods_{"leader periods"};
  util::NamedMutex<double> join_tolerance_ms_{"leader join tolerance", 0.0};
  util::NamedMutex<ByLabel<PixelRing>> pixels_{"leader pixels"};
  util::NamedMutex<Park> park_{"leader park"};
  util::NamedMutex<ByLabel<RxVideoState>> rxvideo_{"leader rxvideo"};
  util::NamedMutex<std::uint64_t> unsynced_{"leader counters", 0};
  util::NamedMutex<Late> late_{"leader late pictures"};
  util::NamedMutex<std::optional<std::string>> robot_peer_;
  util::NamedMutex<std::optional<std::string>> adopted_id_{"leader adopted robot id"};
  util::NamedMutex<double> last_heard_;
  util::NamedMutex<std::weak_ptr<transport::Transport>> transport_;
  // Whether the park may hold frames: lets every data frame skip the park
  // lock in the common case. Set under "leader park" before a frame is
  // parked, cleared under it when the park is taken.
  std::atomic<bool> parked_any_{false};
  std::atomic<bool> wants_control_{false};
  std::atomic<std::uint64_t> events_dropped_{0};  // by the runtime's event list
  std::atomic<std::uint64_t> control_refused_{0};
  std::atomic<std::uint64_t> frames_late_{0};
  // The peers already warned of an oversized control message.
  WarnedPeers oversized_warned_{256};
  // The twins (second peers announcing the adopted robot's id while it is
  // heard) already warned of since the robot was last (re)adopted; noted
  // and cleared under "leader peer".
  WarnedPeers twins_warned_{16};
};

}  // namespace teleop::leader
