#pragma once
// RecorderSink: what the transport threads of a recorder peer call. It only
// decides what the recorder accepts, remembers the robot it follows and the
// remote video tracks, and queues the rest for the host thread; every queue is
// bounded and what a full queue loses is counted.
//
// Locks: "recorder inbox" (the five queues and their drop counters),
// "recorder labels" (producer id -> camera label), "recorder tracks" (track id
// -> entry) and "recorder peer" (the robot).
// Each is taken alone, except that relabel() holds labels then tracks. The
// shadow-command switch is fixed at construction and needs no lock.
#include <nlohmann/json.hpp>  // full type: the inbox queues records by value

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/named_mutex.hpp"

namespace teleop::recorder {

// The queue bounds: a push first trims a queue down to one below its bound.
inline constexpr std::size_t kRecorderFrameBound = 4096;
inline constexpr std::size_t kRecorderVideoBound = 32;
inline constexpr std::size_t kRecorderTrackBound = 64;
inline constexpr std::size_t kRecorderLinkBound = 64;
// The frame and record queues are bounded in bytes as well: a push that
// would take one past it first loses the oldest. 4096 data-channel messages
// of 15360 bytes would hold 60 MiB; the robot's frames are a few hundred
// bytes each, so 4 MiB still holds seconds of them for a pump that fell
// behind.
inline constexpr std::size_t kRecorderQueueBytes = std::size_t{4} << 20;

struct InboxFrame {
  std::string from;
  std::string bytes;
  // When the transport handed it over, as for a video frame: a state
  // frame's delay is what a picture's is judged against.
  std::optional<double> arrival_s = std::nullopt;
};

struct InboxVideo {
  std::string label;
  transport::RemoteFrame frame;  // pixels shared with the transport
  // When the transport handed it over, on the peer's session clock (none
  // for a sink without a clock): how late a frame came is the room's and
  // the decoder's doing, never the host's pump period.
  std::optional<double> arrival_s;
};

struct InboxLink {
  std::uint32_t code = 0;
  std::string text;
};

// Queue by queue, the drop counters as well as the items.
struct RecorderInbox {
  std::deque<InboxFrame> frames;
  std::deque<nlohmann::json> records;
  std::deque<InboxVideo> video;
  std::deque<transport::RemoteTrack> tracks;
  std::deque<InboxLink> links;
  std::uint64_t frames_dropped = 0;
  std::uint64_t records_dropped = 0;
  std::uint64_t video_dropped = 0;
  std::uint64_t tracks_dropped = 0;
  std::uint64_t links_dropped = 0;
  // What the frame and record queues hold, as counted against kRecorderQueueBytes.
  std::size_t frames_bytes = 0;
  std::size_t records_bytes = 0;

  std::uint64_t dropped_total() const {
    return frames_dropped + records_dropped + video_dropped + tracks_dropped + links_dropped;
  }
};

// The queue lengths and live drop counters at one instant.
struct InboxLevels {
  std::size_t held = 0;     // frames + records + tracks + links
  std::size_t video = 0;
  std::uint64_t dropped = 0;
};

// The bytes an entry is counted as.
[[nodiscard]] std::size_t inbox_bytes(const InboxFrame& frame);
[[nodiscard]] std::size_t inbox_bytes(const nlohmann::json& record);

struct TrackEntry {
  transport::RemoteTrack track;
  std::optional<std::string> label;
};

class RecorderSink final : public transport::TransportSink {
 public:
  // `clock` stamps each frame's and video frame's arrival.
  explicit RecorderSink(bool record_shadow_commands, std::shared_ptr<const util::SessionClock> clock = nullptr);

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override;
  void on_control(std::string_view from, const nlohmann::json& message) override;
  void on_record(std::string_view from, const nlohmann::json& message) override;
  void on_stats(std::string_view from, const nlohmann::json& message) override;
  void on_link(std::uint32_t code, std::string_view text) override;
  bool wants_track(const transport::RemoteTrack& track) override;
  void on_track(transport::RemoteTrack track) override;
  void on_video(transport::RemoteFrame frame) override;
  void on_track_removed(std::string_view track_id) override;

  // Takes the five queues and their drop counters (reset to 0) in one hold.
  [[nodiscard]] std::expected<RecorderInbox, util::Poisoned> drain();
  // The same into `out`, which the caller has emptied: the hold only swaps,
  // and the caller's emptied queues keep their room for the next arrivals.
  [[nodiscard]] std::expected<void, util::Poisoned> drain_into(RecorderInbox& out);
  [[nodiscard]] std::expected<InboxLevels, util::Poisoned> levels();

  [[nodiscard]] std::expected<std::optional<std::string>, util::Poisoned> robot_peer();
  // Whether `from` is the adopted robot (false while none is).
  [[nodiscard]] std::expected<bool, util::Poisoned> is_robot(std::string_view from);

  // Maps each (producer id, label) pair, then gives every unlabelled track
  // the label its own announcement or its producer's mapping now names.
  [[nodiscard]] std::expected<void, util::Poisoned> relabel(
      const std::vector<std::pair<std::string, std::string>>& producer_labels);
  // The labels of the labelled tracks, in track-id order.
  [[nodiscard]] std::expected<std::vector<std::string>, util::Poisoned> track_labels();
  // A copy of the track table, for reports and tests.
  [[nodiscard]] std::expected<std::map<std::string, TrackEntry, std::less<>>, util::Poisoned> tracks();

 private:
  struct PeerState {
    std::optional<std::string> robot_peer;
  };
  using LabelMap = std::map<std::string, std::string, std::less<>>;
  using TrackMap = std::map<std::string, TrackEntry, std::less<>>;

  util::NamedMutex<RecorderInbox> inbox_{"recorder inbox"};
  util::NamedMutex<LabelMap> labels_{"recorder labels"};
  util::NamedMutex<TrackMap> tracks_{"recorder tracks"};
  const bool record_shadow_commands_;
  const std::shared_ptr<const util::SessionClock> clock_;
  util::NamedMutex<PeerState> peer_;
  // The robot, once adopted under "recorder peer", is never replaced, so the
  // frame path reads it without taking that lock again.
  std::atomic<const std::string*> robot_{nullptr};
};

}  // namespace teleop::recorder
