#pragma once
// One joined room as the SDK sees it: the room client, the local participant
// and the remote ones, publish/subscribe and the realtime store, the state
// cells that room events keep, the registered listeners, and the event loop
// that turns the room client's events into listener calls, one at a time.
//
// Initialisation builds it without touching the network or starting a task;
// the hosted join starts the loop and joins the room client.
#include <nlohmann/json.hpp>  // full type: the configuration holds JSON values

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/rtc/rtc.hpp"
#include "rt/asio.hpp"
#include "rt/async_lock.hpp"
#include "rt/cancellation.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/vocabulary/vocabulary.hpp"

namespace teleop::sdk {

class Participant;    // sdk/meeting/participant.hpp
class PubSub;         // sdk/meeting/pubsub.hpp
class RealtimeStore;  // sdk/meeting/pubsub.hpp

// meeting::kLogTarget, the target of the meeting's log lines, comes with the
// listener interface.
namespace meeting {
inline constexpr std::string_view kDefaultParticipantName = "Tarnwick User";
inline constexpr std::string_view kDefaultPeerType = "normal";
// The peer type that marks the local participant as an agent, byte for byte.
inline constexpr std::string_view kAgentPeerType = "agent";
}  // namespace meeting

// The webcam's video settings as a caller asks for them. The room client's
// own VideoSettings can only hold a cell of its bitrate table; initialisation
// turns this request into one or refuses it.
struct VideoSettingsRequest {
  std::uint8_t preset = 0;     // 0 to 12
  std::uint8_t top_layer = 0;  // 0 to 2
  friend bool operator==(const VideoSettingsRequest&, const VideoSettingsRequest&) = default;
};

// What a caller fills before initialisation. An absent optional text gets
// its default when the meeting is initialised; an empty one stays empty.
struct MeetingConfig {
  std::string token;      // required, not empty
  std::string meetingId;  // required, not empty
  std::optional<std::string> participantName;   // absent: "Tarnwick User"
  std::optional<std::string> participantId;     // absent: a new random UUID
  std::optional<std::string> signalingBaseUrl;  // absent: the service's default host
  std::optional<std::string> peerType;          // absent: "normal"
  std::optional<nlohmann::json> metaData;
  std::optional<nlohmann::json> sdkMetadata;
  std::optional<nlohmann::json> deviceInfo;
  bool micEnabled = false;
  bool webcamEnabled = false;
  bool autoConsume = false;
  ParticipantMode mode = ParticipantMode::Conference;
  PreferredProtocol preferredProtocol = PreferredProtocol::UdpOverTcp;
  std::shared_ptr<media::SampleTrack> customMicrophoneTrack;
  std::shared_ptr<media::SampleTrack> customVideoTrack;
  // Handed to the room client once checked.
  std::optional<VideoSettingsRequest> videoSettings;

  // Stores `metadata` as sdkMetadata, dropping an earlier value.
  [[nodiscard]] MeetingConfig set_metadata(nlohmann::json metadata) &&;
};

// Remote participants by id, in id order; never the local participant.
using ParticipantMap = std::map<std::string, std::shared_ptr<Participant>>;

struct Meeting {
  using EventReceiver = RoomClient::EventReceiver;

  // Use meeting::init_meeting or meeting::init_meeting_with.
  Meeting(std::string meeting_id, std::shared_ptr<RoomClient> room_client, EventReceiver events,
          std::shared_ptr<Participant> local_participant, std::shared_ptr<PubSub> pubsub,
          std::shared_ptr<RealtimeStore> realtime_store);
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  // Starts the event loop on the caller's executor with `events`, which it
  // owns from then on, and returns at once. Each event is handled to its end,
  // listener calls included, before the next is taken; a lag is logged and
  // counted and the loop goes on; `shutdown` or a closed broadcast end it.
  static void spawn_event_loop(std::shared_ptr<Meeting> meeting, EventReceiver events,
                               const rt::asio::any_io_executor& executor);
  // The same on the runtime the awaiting task runs on.
  [[nodiscard]] static rt::Task<void> spawn_event_loop(std::shared_ptr<Meeting> meeting, EventReceiver events);
  // Takes the receiver out of `room_events` under its lock and starts the
  // loop with it; false, and nothing started, when it was taken before. A
  // meeting therefore never runs two loops.
  [[nodiscard]] static rt::Task<bool> start_event_loop(std::shared_ptr<Meeting> meeting);
  // The meeting's own join: starts the event loop unless it runs already,
  // joins through the room client (at most once per client: a join begun
  // before answers at once) and, joined, copies the room client's session id.
  [[nodiscard]] static rt::Task<RoomClient::Result> join(std::shared_ptr<Meeting> meeting);

  // Hands one payload to the room client's reliable or unreliable sender on
  // the caller's thread and reports exactly what it reports (a payload over
  // 15360 bytes and a closed sender are refused). Safe from any thread.
  [[nodiscard]] RoomClient::Result send_data(DataPayload payload, bool unreliable) const;
  // The five counters of that sender. Safe from any thread.
  [[nodiscard]] DataSenderStats data_producer_stats(bool unreliable) const;

  // Room events the loop lost to a full broadcast while a listener held it
  // up, summed over every lag it saw.
  [[nodiscard]] std::uint64_t lagged_events() const { return lagged_events_.load(std::memory_order_relaxed); }
  // Counts one lag report of the loop and logs it.
  void note_lag(std::uint64_t missed);

  const std::string meeting_id;
  const std::shared_ptr<RoomClient> room_client;
  const std::shared_ptr<Participant> local_participant;
  rt::AsyncRwLock<ParticipantMap> participants;
  const std::shared_ptr<PubSub> pubsub;
  const std::shared_ptr<RealtimeStore> realtime_store;

  // State cells the room-event handling keeps; each is locked alone, for one
  // read or write, and never across a listener call.
  rt::AsyncMutex<std::optional<std::string>> session_id;
  rt::AsyncMutex<std::optional<std::string>> recording_state;
  rt::AsyncMutex<std::optional<std::string>> transcription_state;
  rt::AsyncMutex<std::optional<std::string>> livestream_state;
  rt::AsyncMutex<std::optional<std::string>> hls_state;
  rt::AsyncMutex<std::optional<std::string>> whiteboard_url;
  rt::AsyncMutex<std::optional<std::string>> presenter_id;
  rt::AsyncMutex<std::optional<std::string>> active_speaker_id;
  rt::AsyncMutex<HlsUrl> hls_urls;

  // Cancelled right after on_meeting_left has been dispatched; ends the loop.
  const rt::CancellationToken shutdown;

  // The registered listeners with their id counter (the first gets 1).
  // Listener calls run under its read lock; a registration takes the write
  // lock, so it waits for the dispatch in progress.
  ListenerList listeners;

  // The room-event receiver until the loop takes it, then empty for good.
  rt::AsyncMutex<std::optional<EventReceiver>> room_events;

 private:
  std::atomic<std::uint64_t> lagged_events_{0};
};

namespace meeting {

// Checks the configuration, fills in the defaults, builds the room client
// and everything the meeting keeps, in one traced span. Only an empty token
// or meeting id, or video settings outside the bitrate table, fail.
// Touches no network and starts no task.
[[nodiscard]] std::expected<std::shared_ptr<Meeting>, SdkError> init_meeting_with(MeetingConfig config,
                                                                                  std::shared_ptr<media::RtcApi> api);
// The same over the WebRTC stack.
[[nodiscard]] std::expected<std::shared_ptr<Meeting>, SdkError> init_meeting(MeetingConfig config);

// Starts the room switch on its own detached task and returns at once: the
// room client's consumer table is emptied, SwitchRoom
// {"action": "remove_current_meeting_participants"} goes out on the
// room-event broadcast (dropped when nobody listens), then the room client
// switches; a failure is logged, never retried. The task holds the room
// client only, nothing of the meeting.
void spawn_switching_room(std::shared_ptr<RoomClient> room_client, const rt::asio::any_io_executor& executor);
// The same on the runtime the awaiting task runs on.
[[nodiscard]] rt::Task<void> spawn_switching_room(std::shared_ptr<RoomClient> room_client);

// The switch itself, as the detached task runs it; awaitable for tests.
[[nodiscard]] rt::Task<void> switching_room_task(std::shared_ptr<RoomClient> room_client);

}  // namespace meeting

}  // namespace teleop::sdk
