#pragma once
// The hosted-room transport inside: the Transport over one joined Meeting,
// the state it shares with its listeners, topic callbacks and tasks (behind
// the one mutex "transport"), and the pieces the join, the listeners, the
// lanes, leave, track statistics, cameras and remote video are built from.
//
// This layer's own header: it names the room stack, which the layer links
// PRIVATE, so nothing outside src/hosted includes it but the tests.
//
// Locks: "transport" is held only for short copies and swaps, never across a
// sink call, a host callback, a wait or a room-stack lock; the meeting's and
// the room client's locks are never held while it is taken, save the
// listener dispatch's read locks (a listener call runs under them).
//
// Lifetime: the session holds the transport; the meeting's listener list,
// the topic callbacks and the tasks on "teleop-rt" hold it weakly, or only
// the pieces they use, so dropping the session's handle ends it.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hosted/hosted.hpp"
#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/meeting/stream.hpp"
#include "transport/transport.hpp"
#include "util/log.hpp"
#include "util/named_mutex.hpp"

namespace teleop::hosted {

using transport::TransportError;
using transport::TransportResult;

inline constexpr std::string_view kLogTarget = "tarnwick_teleop::tarnwick_transport";
inline constexpr std::string_view kRuntimeName = "teleop-rt";
inline constexpr std::size_t kRuntimeWorkers = 4;
inline constexpr std::string_view kSharedLockName = "transport";
inline constexpr std::string_view kSharedPoisoned = "transport poisoned";

// The three topics, by their index.
inline constexpr std::string_view kControlTopic = "teleop/v2/ctl";
inline constexpr std::string_view kRecordTopic = "teleop/v2/rec";
inline constexpr std::string_view kStatsTopic = "teleop/v2/stats";
enum class TopicIndex : std::uint8_t { Control = 0, Record = 1, Stats = 2 };
std::string_view topic_name(TopicIndex index);

// A publish waits this long at most for the room's answer, and no more than
// kMaxPublishesInFlight wait at once: a wedged room cannot pile up tasks.
inline constexpr std::chrono::seconds kPublishAnswerLimit{5};
inline constexpr std::uint32_t kMaxPublishesInFlight = 256;
// A leave never hangs: each request of it waits this long at most, the
// whole sequence kLeaveLimit.
inline constexpr std::chrono::seconds kLeaveRequestLimit{2};
inline constexpr std::chrono::seconds kLeaveLimit{5};
// Before its first request a leave waits this long at most for the
// publishes already under way to be answered, taken from kLeaveLimit. A room
// that is up answers a publish within milliseconds, so the wait is as long
// as one request of the leave may take: a publish still unanswered by then
// belongs to a wedged room and must not hold the host's disconnect. It is
// well short of kPublishAnswerLimit, so such a publish ends with the link
// the leave closes, not with its own limit.
inline constexpr std::chrono::seconds kLeavePublishesLimit = kLeaveRequestLimit;
static_assert(kLeavePublishesLimit < kPublishAnswerLimit && kLeavePublishesLimit <= kLeaveLimit);
// Encoded frames a published camera queues for its writer.
inline constexpr std::size_t kCameraQueue = 4;

class TarnwickTransport;

// Running sums of one RTP stream (key "{direction}/{trackId}").
struct PacketTotals {
  std::uint64_t lost = 0;
  std::uint64_t total = 0;
  // SSRC to the interval last added for it: statistics asked for again
  // within the shortest interval repeat the figures already added.
  std::map<std::uint64_t, std::uint64_t> counted{};
  friend bool operator==(const PacketTotals&, const PacketTotals&) = default;
};

// A remote stream that has been dealt with: whether it was handed to the
// sink with on_track, and the token that ends its reader or discard task
// (a child of the transport's `stop`), cancelled when the stream is disabled.
struct SeenStream {
  bool announced = false;
  rt::CancellationToken stop;
};

// The state behind "transport", shared by the transport, its listeners, its
// topic callbacks and its tasks.
struct TarnwickShared {
  // Link figures, stored by the room listener's transport statistics.
  std::optional<double> rtt_ms;
  std::optional<std::uint64_t> bytes_sent_wire;
  std::optional<std::uint64_t> bytes_received_wire;
  std::optional<double> loss_out_pct;  // a fraction 0..1 despite the name, as LinkStats::loss_out
  // Track statistics.
  std::vector<transport::TrackStats> last_track_stats;
  bool track_stats_refreshing = false;
  std::map<std::string, PacketTotals> packet_totals;
  // Remote streams that arrived with no sink attached, in arrival order.
  std::vector<std::pair<std::string, sdk::SharedStream>> pending_streams;
  // Cameras by label.
  std::map<std::string, std::string> camera_producers;
  std::map<std::string, std::shared_ptr<media::CodecTrack>> camera_tracks;
  // Remote stream id to what became of it; removed when it is disabled.
  std::map<std::string, SeenStream> announced_tracks;
  std::weak_ptr<TarnwickTransport> transport;
  std::shared_ptr<transport::TransportSink> sink;
};

using SharedState = util::NamedMutex<TarnwickShared>;
using SharedGuard = SharedState::Guard;

// Takes "transport"; a broken lock is the internal failure "transport poisoned".
[[nodiscard]] std::expected<SharedGuard, TransportError> lock_shared(SharedState& shared);
// The same for a caller with no error to return: a broken lock is logged and
// gives none.
[[nodiscard]] std::optional<SharedGuard> lock_shared_or_log(SharedState& shared);
// The attached sink (none when none is), taken under "transport" and
// released before the caller uses it; none too when the lock is broken.
[[nodiscard]] std::shared_ptr<transport::TransportSink> take_sink(SharedState& shared);

// Publish tasks in flight and publishes dropped for want of room; and the
// wake-up of a leave waiting for those in flight to end.
struct PublishBudget {
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<std::uint64_t> dropped{0};
  // Set by a leave before it first reads in_flight: from then on the last
  // task in flight to end wakes it. Until then nothing is notified, so a
  // publish ending costs no lock.
  std::atomic<bool> draining{false};
  rt::Notify drained;

  // Gives one slot of in_flight back.
  void release() {
    if (in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1 && draining.load(std::memory_order_seq_cst)) {
      drained.notify_one();
    }
  }
};

// Publish options: option name to value (the transport puts at most one in).
using PublishOptions = std::map<std::string, nlohmann::json>;

class TarnwickTransport final : public transport::Transport, public std::enable_shared_from_this<TarnwickTransport> {
 public:
  // Builds "teleop-rt" and joins on it (join_room); blocks the caller.
  [[nodiscard]] static std::expected<std::shared_ptr<TarnwickTransport>, TransportError> connect(JoinParams params);
  // The join once the runtime exists; a failure drops the runtime with
  // every task it started.
  [[nodiscard]] static std::expected<std::shared_ptr<TarnwickTransport>, TransportError> join_room(
      JoinParams params, std::shared_ptr<rt::Runtime> runtime);

  TarnwickTransport(std::shared_ptr<rt::Runtime> runtime, std::string local_id, std::shared_ptr<sdk::Meeting> meeting,
                    std::shared_ptr<SharedState> shared);
  // Shuts "teleop-rt" down (every task on it ends), then lets the meeting go.
  ~TarnwickTransport() override;
  TarnwickTransport(const TarnwickTransport&) = delete;
  TarnwickTransport& operator=(const TarnwickTransport&) = delete;

  // ---- data lanes and topics (lanes.cpp)
  std::string peer_id() const override;
  void attach(std::shared_ptr<transport::TransportSink> sink) override;
  [[nodiscard]] TransportResult send(protocol::Lane lane, std::string_view bytes) override;
  [[nodiscard]] TransportResult publish_control(const nlohmann::json& message,
                                                const std::optional<std::vector<std::string>>& targets) override;
  [[nodiscard]] TransportResult publish_record(const nlohmann::json& message) override;
  [[nodiscard]] TransportResult publish_stats(const nlohmann::json& message) override;
  std::optional<std::string> producer_id(std::string_view label) const override;
  transport::LinkStats stats() const override;
  // Refused after leave; otherwise one task on "teleop-rt" publishes and the
  // caller sees success at once (a publish over the budget is dropped and
  // counted, the caller still seeing success).
  [[nodiscard]] TransportResult publish_json(std::string_view topic, const nlohmann::json& message,
                                             std::optional<PublishOptions> options);
  // Publishes dropped because kMaxPublishesInFlight were waiting.
  std::uint64_t dropped_publishes() const;

  // ---- cameras (cameras.cpp)
  [[nodiscard]] std::expected<std::shared_ptr<transport::CameraSink>, TransportError> publish_camera(
      std::string_view label, std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  [[nodiscard]] TransportResult set_bitrate(std::string_view label, std::uint32_t kbps) override;
  void request_keyframe(std::string_view track_id) override;

  // ---- track statistics (track_stats.cpp)
  std::vector<transport::TrackStats> track_stats() const override;

  // ---- leave (leave.cpp)
  void leave() override;

  // ---- remote video (remote_video.cpp)
  // The attached sink, taken under "transport"; none when nothing is attached.
  std::shared_ptr<transport::TransportSink> sink() const;

  const std::shared_ptr<rt::Runtime> runtime;
  const std::string local_id;
  const std::shared_ptr<sdk::Meeting> meeting;
  const std::shared_ptr<SharedState> shared;
  // Set by leave; read by publish and reader tasks.
  const std::shared_ptr<std::atomic<bool>> left_shared;
  // A failed publish already warned of in this run of failures.
  const std::shared_ptr<std::atomic<bool>> publish_warned;
  // Set first by leave: sends and publishes are refused from then on.
  std::atomic<bool> left{false};
  const std::shared_ptr<PublishBudget> publish_budget;
  // Cancelled by leave: every reader and discard task ends with it.
  const rt::CancellationToken stop;
};

// ---- listeners (listeners.cpp)

class TarnwickRoomListener final : public sdk::MeetingEventListener {
 public:
  TarnwickRoomListener(std::weak_ptr<TarnwickTransport> transport, std::shared_ptr<SharedState> shared);
  void on_error(sdk::MeetingError error) override;
  void on_meeting_left(nlohmann::json data) override;
  void on_participant_joined(std::shared_ptr<sdk::Participant> participant) override;
  void on_participant_left(std::shared_ptr<sdk::Participant> participant, sdk::LeaveReason reason) override;
  void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender, bool is_binary,
                               std::string_view label) override;
  void on_transport_stats(sdk::TransportStatsData stats) override;

 private:
  std::weak_ptr<TarnwickTransport> transport_;
  std::shared_ptr<SharedState> shared_;
};

class TarnwickParticipantListener final : public sdk::ParticipantEventListener {
 public:
  TarnwickParticipantListener(std::string participant_id, std::weak_ptr<TarnwickTransport> transport);
  void on_stream_enabled(sdk::SharedStream stream, std::shared_ptr<sdk::Participant> participant) override;
  void on_stream_disabled(sdk::SharedStream stream, std::shared_ptr<sdk::Participant> participant) override;

 private:
  std::string participant_id_;
  std::weak_ptr<TarnwickTransport> transport_;
};

// ---- cameras (cameras.cpp)

// One encoded frame on its way to the camera's writer.
struct CameraItem {
  std::vector<std::uint8_t> bytes;
  std::uint64_t capture_ntp = 0;
};

class TarnwickCameraSink final : public transport::CameraSink {
 public:
  TarnwickCameraSink(std::string label, std::shared_ptr<media::CodecTrack> track, rt::MpscSender<CameraItem> queue,
                     std::uint32_t width, std::uint32_t height);
  std::string label() const override;
  [[nodiscard]] TransportResult push(const transport::PublishFrame& frame) override;
  double encode_ms() const override;

  // Frames dropped for want of room in the write queue.
  std::uint64_t dropped() const { return drops_->load(std::memory_order_relaxed); }

 private:
  std::string label_;
  std::shared_ptr<media::CodecTrack> track_;
  rt::MpscSender<CameraItem> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> encode_ns_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> encodes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> drops_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint32_t width_;
  std::uint32_t height_;
};

namespace tarnwick_transport {

// ---- the join (join.cpp)

// A block_on refusal (the caller is a worker of some runtime) or a runtime
// that shut down under the call: this process's fault, not the room's.
[[nodiscard]] TransportError internal_failure(const rt::Error& e);

// TELEOP_JOIN_TIMEOUT_S, read anew at every call: trimmed, finite and above
// zero, else 20 s; a value past what a duration holds gives the largest.
[[nodiscard]] std::chrono::nanoseconds join_timeout();
// The time-out text of `label` with `limit`.
[[nodiscard]] std::string timeout_text(std::string_view label, std::chrono::nanoseconds limit);
// How long a timer set `limit` from now may run: 30 years of 365 days when
// now + limit cannot be represented.
[[nodiscard]] std::chrono::steady_clock::duration deadline_span(std::chrono::nanoseconds limit);
// The slowness warning, when `elapsed` is 5 s or more.
void note_slow(std::string_view label, std::chrono::steady_clock::duration elapsed);

// Runs `step` against a timer of `limit` (the step polled first); the timer
// first: the step is abandoned (cancelled) and the result is
// TransportError::join with the time-out text. Either way a step that took
// 5 s or more is warned of.
template <class T>
[[nodiscard]] rt::Task<std::expected<T, TransportError>> with_deadline(std::string label,
                                                                       std::chrono::nanoseconds limit,
                                                                       rt::Task<T> step) {
  const auto start = std::chrono::steady_clock::now();
  auto raced = rt::timeout(std::move(step), deadline_span(limit));
  auto r = co_await std::move(raced);
  note_slow(label, std::chrono::steady_clock::now() - start);
  if (!r) co_return std::unexpected(TransportError::join(timeout_text(label, limit)));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TransportError>{};
  } else {
    co_return std::move(*r);
  }
}

// The join run on "teleop-rt": the room listener (untimed), the meeting's
// join under the limit, then the three subscriptions at once.
[[nodiscard]] rt::Task<TransportResult> join_future(std::shared_ptr<sdk::Meeting> meeting,
                                                    std::weak_ptr<TarnwickTransport> transport,
                                                    std::shared_ptr<SharedState> shared, std::string local_id,
                                                    std::chrono::nanoseconds limit);
// One topic subscribed under its own limit: Room with the refusal's text, or
// the time-out.
[[nodiscard]] rt::Task<TransportResult> subscribe_topic(TopicIndex index, std::shared_ptr<sdk::Meeting> meeting,
                                                        std::string local_id, std::shared_ptr<SharedState> shared,
                                                        std::chrono::nanoseconds limit);
// The subscriber of one topic: own messages (by `local_id`) and text that is
// not JSON dropped, the rest handed to the sink outside the lock.
[[nodiscard]] sdk::PubSub::Callback topic_callback(TopicIndex index, std::string local_id,
                                                   std::shared_ptr<SharedState> shared);

// ---- listeners (listeners.cpp)

// Adds the participant's listener off the event loop: the streams it already
// has reach on_stream_enabled as it is added.
[[nodiscard]] rt::Task<void> watch_participant(std::string participant_id, std::weak_ptr<TarnwickTransport> transport,
                                               std::shared_ptr<sdk::Participant> participant);

// ---- leave (leave.cpp)

// The publishes in flight awaited, then the cameras by producer id, then the
// meeting leave, each wait and the whole within their limits.
[[nodiscard]] rt::Task<void> leave_sequence(std::shared_ptr<sdk::Meeting> meeting,
                                            std::shared_ptr<PublishBudget> publishes,
                                            std::vector<std::string> camera_producer_ids);

// ---- track statistics (track_stats.cpp)

// One refresh of last_track_stats; clears track_stats_refreshing at its end.
[[nodiscard]] rt::Task<void> track_rtp_stats(std::shared_ptr<sdk::Meeting> meeting,
                                             std::shared_ptr<SharedState> shared);

// ---- cameras (cameras.cpp)

// Writes each queued frame to the camera's track until the sink is dropped
// and the queue is empty.
[[nodiscard]] rt::Task<void> camera_writer_task(rt::MpscReceiver<CameraItem> queue,
                                                std::shared_ptr<media::CodecTrack> track);
// One queued frame onto the track; a failure is a debug line.
void write_camera_sample(media::CodecTrack& track, const CameraItem& item);
// Asks the SFU for a keyframe on the consumer of the first stream with that id.
[[nodiscard]] rt::Task<void> request_keyframe(std::shared_ptr<sdk::Meeting> meeting, std::string track_id);

// ---- remote video (remote_video.cpp)

// A remote stream enabled (or replayed by attach): announced to the sink with
// a reader, kept pending without a sink, or read and discarded.
void on_remote_stream(const std::shared_ptr<TarnwickTransport>& transport, std::string participant_id,
                      sdk::SharedStream stream);

// What a wanted track's reader owns.
struct VideoReader {
  std::string track_id;
  std::optional<std::string> label;
  std::unique_ptr<media::RemoteVideo> video;  // built before the track was announced
  std::shared_ptr<std::atomic<bool>> left_shared;
  std::weak_ptr<TarnwickTransport> transport;
  rt::CancellationToken stop;  // the stream's SeenStream::stop
};
[[nodiscard]] rt::Task<void> video_reader_task(VideoReader reader);
[[nodiscard]] rt::Task<void> discard_video_task(std::shared_ptr<media::RemoteRtpTrack> track,
                                                std::shared_ptr<std::atomic<bool>> left_shared,
                                                rt::CancellationToken stop);

}  // namespace tarnwick_transport

// Faults and holds a test arms; never used by the library itself.
namespace testing {
// While held, camera writers take nothing from their queues.
void hold_camera_writers(bool hold);
// The next remote-video decoder fails to start.
void fail_next_decoder();
}  // namespace testing

}  // namespace teleop::hosted
