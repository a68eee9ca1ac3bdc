#pragma once
// The room client of one meeting: one shared object holding what the join,
// producing, consuming, the data channels, the message loop, room switching,
// the meeting and the hosted-room transport share about the room. Every slot
// and map has its own guard, taken alone for a copy or a swap and released
// before any wait on the network; the produce and consume locks are the two
// held across whole negotiations.
#include <nlohmann/json.hpp>  // full type: configuration and slots hold JSON values

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "media/rtc/rtc.hpp"
#include "rt/async_lock.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/media.hpp"
#include "sdk/room_client/room_event.hpp"
#include "sdk/room_client/sctp_capabilities.hpp"
#include "sdk/room_client/server_config.hpp"
#include "sdk/signalling/device.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/remote_sdp.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "sdk/signalling/transport.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/named_mutex.hpp"

namespace teleop::sdk {

namespace room_client {
// The log target of the room client and of its join request.
inline constexpr std::string_view kLogTarget = "tarnwick::room_client";
inline constexpr std::string_view kSdkVersion = "0.0.1-beta.5";
inline constexpr std::string_view kPlatform = "server";
}  // namespace room_client

// The meeting configuration as the room client keeps it; never changed once
// the client holds it.
struct ClientConfig {
  std::string meetingId;
  std::string participantId;
  std::string token;
  std::string participantName;
  std::string signalingBaseUrl;
  std::string peer_type;  // "normal" when empty
  std::optional<VideoSettings> video_settings;
  std::optional<nlohmann::json> metaData;
  std::optional<nlohmann::json> deviceInfo;
  std::optional<nlohmann::json> sdkMetadata;
  bool produce_permitted = false;
  bool consume_permitted = false;
  bool micEnabled = false;
  bool webcamEnabled = false;
  bool autoConsume = false;
  PreferredProtocol preferredProtocol = PreferredProtocol::UdpOverTcp;
  ParticipantMode mode = ParticipantMode::Conference;

  // Derives both permission flags from `mode` and switches microphone and
  // webcam off where producing is not permitted. The client applies it to
  // whatever it is given, so no configuration can publish in a mode that
  // forbids it.
  void apply_mode_permissions();
};

// Producing is allowed in CONFERENCE and SEND_AND_RECV; consuming in every
// named mode but SIGNALLING_ONLY.
bool mode_may_produce(ParticipantMode mode);
bool mode_may_consume(ParticipantMode mode);

// What the next join joins.
struct JoinTarget {
  std::string room_id;
  std::string token;
  ParticipantMode mode = ParticipantMode::Conference;
};

// A requested room switch.
struct PendingSwitch {
  std::string room_id;
  std::string token;
  std::string mode;
};

// One published local track.
struct Producer {
  std::string id;
  std::string kind;
  nlohmann::json app_data;
  std::shared_ptr<media::SampleTrack> track;  // the caller's, not the adapter's wrapper
  std::shared_ptr<media::RtcRtpSender> sender;
  rt::AsyncMutex<bool> flag{false};
};

// A consumer the server announced, with the track it delivered.
struct Consumer {
  std::string id;
  std::string producer_id;
  std::string kind;
  std::string peer_id;
  nlohmann::json rtp_parameters;
  std::optional<nlohmann::json> app_data;
  std::shared_ptr<media::RtcRemoteTrack> track;
  rt::AsyncMutex<bool> flag{false};
};

// One opened data consumer.
struct DataConsumer {
  std::string id;
  std::string dataProducerId;
  std::string peerId;
  std::optional<std::string> label;
  std::shared_ptr<media::RtcDataChannel> channel;
};

// One queued outgoing data-channel message.
struct DataPayload {
  std::vector<std::uint8_t> bytes;
  bool is_binary = true;
};

struct DataSendCounters {
  std::uint64_t messages_sent = 0;
  std::uint64_t dropped_oldest = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t discarded_on_close = 0;
  friend bool operator==(const DataSendCounters&, const DataSendCounters&) = default;
};
using DataSenderStats = DataSendCounters;

// The payloads of one data producer waiting for its sender task: a ring of
// fixed room, so a send on the caller's thread allocates nothing of its own.
class DataSendQueue {
 public:
  static constexpr std::size_t kLimit = 3;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for one more is made by the caller (push_back refuses a full ring).
  bool push_back(DataPayload payload);
  std::optional<DataPayload> pop_front();
  // Empties the ring; gives how many were in it.
  std::size_t clear();

  // The wake-up of the sender task now running. Each task gets one of its
  // own: a Notify parks one waiter, and a closed task may still be parked
  // on the old one while its successor starts.
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();

 private:
  std::array<DataPayload, kLimit> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The send state of one data producer. Created empty with the client; its
// sender task and the send path come with the join.
struct DataSender {
  explicit DataSender(std::string name)
      : queue(name + " send queue"), counters(name + " send counters"), task(name + " sender task") {}
  util::NamedMutex<DataSendQueue> queue;
  util::NamedMutex<DataSendCounters> counters;
  // The running sender task's own token: cancelling it ends that task at its
  // next wait or between two payloads.
  util::NamedMutex<std::optional<rt::CancellationToken>> task;
  std::atomic<bool> spawned{false};
  std::atomic<bool> closed{false};

  // Refuses further sends, discards (and counts) what is queued, ends the
  // task and lets the next start spawn a fresh one.
  void close();
  DataSendCounters stats();
};

// Remote tracks the receive transport announced that no consume has taken
// yet, read only by a consume holding their lock. Tracks go to the consume
// of their mid; one announced without a mid goes to whichever consume waits
// first.
// A remote track as a receive transport announced it, with the number of
// the receive transport it came from (ReceivedTracks::generation).
struct AnnouncedTrack {
  std::uint64_t generation = 0;
  media::RtcTrackEvent event;
};

struct ReceivedTracks {
  // At most this many unclaimed, by mid and, apart, without one; the oldest
  // gives way. A full room's tracks (three a peer at most: camera,
  // microphone, share) announced in one burst before their consumes fit,
  // while the leftovers of a stack that names no mids cannot pile up.
  static constexpr std::size_t kUnclaimedLimit = 64;
  explicit ReceivedTracks(rt::MpscReceiver<AnnouncedTrack> rx) : channel(std::move(rx)) {}
  rt::MpscReceiver<AnnouncedTrack> channel;
  // The receive transport whose tracks are filed: a room switch moves on to
  // the next, so that a track event of the old peer connection still being
  // delivered as it was detached is dropped when it arrives.
  std::uint64_t generation = 0;
  std::deque<std::pair<std::string, std::shared_ptr<media::RtcRemoteTrack>>> by_mid;  // oldest first
  std::deque<std::shared_ptr<media::RtcRemoteTrack>> without_mid;
  // Tracks a consume took from the receiver by mid, as (mid, track id),
  // whose track event has not come yet: it is no one's when it does.
  std::deque<std::pair<std::string, std::string>> delivered;  // oldest first

  // Files what the channel holds now.
  void drain();
  // Files one event; the event of a delivered track, or of an earlier
  // receive transport, is dropped, with or without its mid.
  void file(AnnouncedTrack announced);
  // A consume took `track_id` for `mid` from the receiver: its event, come
  // or to come, is not kept for a later consume.
  void delivered_by_receiver(const std::string& mid, const std::string& track_id);
  // The track filed for `mid`, else the oldest one without a mid.
  std::shared_ptr<media::RtcRemoteTrack> take(std::string_view mid);
  // Drops every track the channel holds or was filed, and every mark of a
  // delivered one: they belong to a receive transport that is gone. Tracks
  // are then taken only from the next one.
  void forget();
};

// A one-permit lock that guards no data.
using PermitLock = rt::AsyncMutex<std::monostate>;

class RoomClient : public std::enable_shared_from_this<RoomClient> {
 public:
  using Result = std::expected<void, SdkError>;
  using EventSender = rt::BroadcastSender<RoomEvent>;
  using EventReceiver = rt::BroadcastReceiver<RoomEvent>;
  using Created = std::pair<std::shared_ptr<RoomClient>, EventReceiver>;

  // Builds every field empty (the join target from the configuration, whose
  // permission flags it derives from the mode), touches no network and
  // starts nothing. Gives the shared client and the room-event broadcast's
  // first receiver.
  [[nodiscard]] static Created create(ClientConfig config, std::shared_ptr<media::RtcApi> api,
                                      std::shared_ptr<media::SampleTrack> custom_mic_track = nullptr,
                                      std::shared_ptr<media::SampleTrack> custom_video_track = nullptr);

  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<media::RtcApi>& api() const { return api_; }

  // Sends one event; without a receiver it is dropped, silently. Returns how
  // many receivers will see it.
  std::size_t emit_event(RoomEvent event) const { return events_.send(std::move(event)); }
  // PubSubHistory with {"messages": a copy of `messages`, "topic": `topic`}.
  void emit_pubsub_history(std::string_view topic, const nlohmann::json& messages) const;
  // A further sender, for a callback that outlives no client of its own.
  EventSender event_sender() const { return events_; }
  EventReceiver subscribe_events() const { return events_.subscribe(); }

  // The join target's participant mode.
  [[nodiscard]] rt::Task<ParticipantMode> mode();

  // A plain signalling request whose answer's data is dropped. Without a
  // signalling client: WebSocketError "Not connected", nothing sent.
  [[nodiscard]] rt::Task<Result> request(RequestMethod method, nlohmann::json data);

  // The join request: sends "join" and turns the peers already in the room
  // into ParticipantJoined events, in the answer's order, once all are read.
  [[nodiscard]] rt::Task<Result> handle_join();
  // The eight members of the join request's data.
  nlohmann::json join_request_data(const std::optional<RtpCapabilities>& recv_capabilities,
                                   ParticipantMode mode) const;

  // Points the process's tracer at the service's trace endpoint (the string
  // "endPoint" of the server configuration's `traces` map) and stamps its
  // records with this SDK, the room and the local participant.
  void configure_logger(std::string_view room_id, const ObservabilityConfig& server_observability) const;

  // ---- producing. Every producer success goes out as AddProducer; a
  // producer replaced in the webcam or microphone slot as RemoveProducer
  // first.
  using ProducerResult = std::expected<std::shared_ptr<Producer>, SdkError>;
  // The join target's mode is CONFERENCE or SEND_AND_RECV.
  [[nodiscard]] rt::Task<bool> can_produce();
  // One track (with one further simulcast layer per extra track) negotiated
  // on the send transport and announced with "produce", one at a time per
  // client.
  [[nodiscard]] rt::Task<ProducerResult> produce_track(std::shared_ptr<media::SampleTrack> track,
                                                       std::vector<std::shared_ptr<media::SampleTrack>> extra_tracks,
                                                       std::string kind, nlohmann::json app_data);
  // The join's local producers: the webcam, then the microphone, as the
  // configuration asks; nothing while the client switches rooms.
  [[nodiscard]] rt::Task<Result> handle_produce();
  [[nodiscard]] rt::Task<Result> enable_webcam_with_encodings(
      std::shared_ptr<media::SampleTrack> custom_track, std::vector<std::shared_ptr<media::SampleTrack>> extra_tracks);
  [[nodiscard]] rt::Task<Result> enable_mic(std::shared_ptr<media::SampleTrack> custom_track);
  // One camera of the hosted-room transport, kept in the producers map.
  [[nodiscard]] rt::Task<ProducerResult> publish_video_track(std::shared_ptr<media::SampleTrack> track,
                                                             std::string label);
  // Asks the server to close a producer; never fails, and sends nothing
  // without a signalling client.
  [[nodiscard]] rt::Task<void> close_producer(std::string producer_id);

  // ---- consuming
  using ConsumeResult = std::expected<std::shared_ptr<media::RtcRemoteTrack>, SdkError>;
  // Negotiates a receive section for an announced consumer, connects the
  // receive transport the first time, resumes the consumer and gives the
  // track of the section's mid.
  [[nodiscard]] rt::Task<ConsumeResult> consume(ConsumerData consumer);
  // The receive transport's track callback: it owns a copy of the track
  // channel's sender, never the client, never blocks and takes no lock.
  [[nodiscard]] std::function<void(media::RtcTrackEvent)> on_recv_track() const;
  // A consumer set-up (media or data) runs on a task of its own, with no
  // caller to hand its failure to: the texts of the latest failures are kept
  // for whoever watches the client, oldest first, the oldest giving way.
  static constexpr std::size_t kKeptConsumeFailures = 32;
  void note_consume_failure(std::string text);
  [[nodiscard]] std::vector<std::string> consume_failures();

  // ---- data producers and consumers
  // Registers one data producer with the server ("produceData"); gives the
  // answer's id, empty when it carries no text id.
  [[nodiscard]] rt::Task<std::expected<std::string, SdkError>> produce_data(
      std::shared_ptr<SignalingClient> client, std::string transport_id, std::string label, std::uint16_t stream_id,
      bool ordered, std::optional<std::uint16_t> max_retransmits);
  // Queues one payload on a producer's sender and wakes its task, on the
  // caller's thread: never suspends, never waits for the network.
  [[nodiscard]] Result send_data(DataPayload payload, bool unreliable);
  [[nodiscard]] DataSendCounters data_producer_stats(bool unreliable);
  // Closes both senders; the channels and the server are left alone.
  void close_data_producers();
  // Opens the SCTP stream of an announced data consumer and records it.
  [[nodiscard]] rt::Task<std::expected<std::shared_ptr<DataConsumer>, SdkError>> consume_data(DataConsumerData data);
  // Puts SCTP on the receive transport once per client, reserving channels
  // for the first stream ids.
  [[nodiscard]] rt::Task<Result> ensure_recv_data_transport();

  // ---- statistics
  // Every RTP stream of the send, then the receive transport, completed from
  // the local track settings, with figures per interval against the stream's
  // last measured sample. Each transport's slot stays locked while its peer
  // connection answers; a missing transport or a failed query adds nothing.
  [[nodiscard]] rt::Task<std::vector<media::RtcStreamStats>> transport_stats();

  // ---- joining
  // Brings the client into `room`: server configuration, signalling, the
  // three loops, device, the transports the mode allows, entry, the join
  // request, the local producers and the two data producers, in that order,
  // stopping at the first failure. What it stored before a failure stays.
  // Returns only once both data producers are stored and their senders run.
  [[nodiscard]] rt::Task<Result> join(JoinTarget room, std::optional<Span> parent);
  // The traced, at-most-once join of the join target. A later call after a
  // failed one returns Other "an earlier join of this client failed: {}".
  [[nodiscard]] rt::Task<Result> join_meeting();
  // Moves a joined client into the pending switch's room: the old room's
  // loops stop, its channels close, its slots empty, then join_meeting.
  [[nodiscard]] rt::Task<Result> switching_room();

  // ---- the shared state; each field names its guard.
  rt::AsyncMutex<JoinTarget> join_target;
  rt::AsyncMutex<std::optional<PendingSwitch>> pending_switch;
  rt::AsyncMutex<std::shared_ptr<media::SampleTrack>> custom_mic_track;
  rt::AsyncMutex<std::shared_ptr<media::SampleTrack>> custom_video_track;
  rt::AsyncMutex<std::shared_ptr<SignalingClient>> signaling;
  rt::AsyncMutex<std::optional<Device>> device;
  rt::AsyncMutex<std::shared_ptr<WebRtcTransport>> send_transport;
  rt::AsyncMutex<std::shared_ptr<WebRtcTransport>> recv_transport;
  rt::AsyncMutex<std::optional<nlohmann::json>> send_transport_params;
  rt::AsyncMutex<std::optional<nlohmann::json>> recv_transport_params;
  rt::AsyncMutex<std::optional<RemoteSdp>> recv_remote_sdp;
  rt::AsyncMutex<std::shared_ptr<Producer>> audio_producer;
  rt::AsyncMutex<std::shared_ptr<Producer>> video_producer;
  rt::AsyncMutex<std::shared_ptr<Producer>> share_producer;
  rt::AsyncMutex<std::unordered_map<std::string, std::shared_ptr<Producer>>> producers;
  // SSRC to the stream's baseline: its last sample that closed an interval
  // of at least the shortest measured one (or its first sample).
  rt::AsyncMutex<std::unordered_map<std::uint32_t, media::RtcStreamStats>> stats_history;
  rt::AsyncRwLock<std::unordered_map<std::string, std::shared_ptr<Consumer>>> consumers;
  rt::AsyncRwLock<std::unordered_map<std::string, std::shared_ptr<DataConsumer>>> data_consumers;
  rt::AsyncMutex<std::unordered_map<std::uint16_t, std::shared_ptr<media::RtcDataChannel>>> reserved_recv_channels;
  // Receive stream id to the data consumer last opened on it. The SFU hands
  // a freed id to the next announcement, so an id met again is a rebinding:
  // the consumer it named is dropped before the new one is made.
  rt::AsyncMutex<std::unordered_map<std::uint16_t, std::string>> recv_stream_consumers;
  rt::AsyncMutex<std::shared_ptr<DataProducer>> reliable_producer;
  rt::AsyncMutex<std::shared_ptr<DataProducer>> unreliable_producer;
  const std::shared_ptr<DataSender> reliable_sender;
  const std::shared_ptr<DataSender> unreliable_sender;
  rt::AsyncMutex<std::optional<std::string>> base_url;
  rt::AsyncMutex<std::optional<std::string>> session_id;
  // "logs", "observability", "traces".
  rt::AsyncMutex<std::unordered_map<std::string, nlohmann::json>> observability;
  rt::AsyncMutex<std::optional<Span>> join_span;
  rt::AsyncMutex<std::optional<Span>> entry_span;
  // Plain mutexes, held for a copy or a swap only; a broken one is skipped.
  util::NamedMutex<std::optional<Span>> send_transport_span{"send transport span"};
  util::NamedMutex<std::optional<Span>> recv_transport_span{"receive transport span"};
  util::NamedMutex<std::optional<Span>> current_span{"current span"};
  util::NamedMutex<std::unordered_map<std::string, Span>> participant_spans{"participant spans"};
  util::NamedMutex<std::unordered_map<std::string, Span>> stream_spans{"stream spans"};
  // Remote tracks as the receive transport announces them, read only by a
  // consume; the client keeps the sending end.
  const rt::MpscSender<AnnouncedTrack> recv_track_sender;
  rt::AsyncMutex<ReceivedTracks> recv_tracks;
  // ReceivedTracks::generation, as the handler on_recv_track() makes tags
  // its events.
  std::atomic<std::uint64_t> recv_generation{0};
  // How long a consume waits for its track, and at most for the receive
  // transport to connect before it resumes the consumer.
  std::atomic<std::chrono::milliseconds> track_wait{std::chrono::milliseconds(5000)};
  // How long the receive transport's connect waits for its answer, held
  // under the negotiation lock that every later consume waits for: longer
  // than a track's wait, so that an SFU slow under load but alive still
  // connects, and a consume is not failed for it.
  std::atomic<std::chrono::milliseconds> connect_wait{std::chrono::milliseconds(10000)};
  // How long a transport may take to show DTLS up after the SFU refused its
  // connect following one of unknown fate. Connected there means the earlier
  // connect took; anything else by then, that the transport is unusable as
  // it stands. ICE with the SFU and the handshake take a few round trips,
  // and a handshake flight lost is sent again after 1 s, then 2 s: 5 s lets
  // through one that lost two, and still reports an unusable transport long
  // before the stack itself would give up on the handshake.
  std::atomic<std::chrono::milliseconds> connect_confirm_wait{std::chrono::milliseconds(5000)};
  const rt::CancellationToken shutdown;
  PermitLock produce_lock;
  PermitLock recv_negotiation_lock;
  // Wraps at 65535.
  std::atomic<std::uint16_t> next_stream_id{0};
  // The join guard: set by join_meeting, cleared only by a room switch.
  std::atomic<bool> join_started{false};
  std::atomic<bool> send_connected{false};
  std::atomic<bool> recv_connected{false};
  // Set while a connect of the transport was given up unanswered: whether it
  // reached the SFU is unknown (see ConnectClaim).
  std::atomic<bool> send_connect_unsettled{false};
  std::atomic<bool> recv_connect_unsettled{false};
  std::atomic<bool> recv_sctp_negotiated{false};
  // True while switching_room runs its join: handle_produce then publishes
  // nothing.
  std::atomic<bool> switching{false};
  std::atomic<bool> left{false};
  // Messages the receiving loops lost to a full channel, summed over both.
  std::atomic<std::uint64_t> lagged_messages{0};
  // Server requests dropped because the queue of those awaiting the handler
  // was full.
  std::atomic<std::uint64_t> dropped_server_requests{0};
  // Set by whatever ends the room for this client first (the server's
  // "close", a lost link), so MeetingLeft goes out once.
  std::atomic<bool> room_ended{false};
  // Set once the join has emitted MeetingJoined: only then is a lost link
  // the end of the room rather than a failed join.
  std::atomic<bool> joined{false};
  // The latest join's own token, a child of `shutdown`: its loops, its link
  // watch and its transports' Failed reports live under it. A room switch
  // cancels it, so the old room's tasks stop and the switch's own close of
  // the old link is no loss.
  util::NamedMutex<std::optional<rt::CancellationToken>> join_token{"join token"};
  // Why the guarded join failed, until a room switch clears the guard.
  util::NamedMutex<std::optional<SdkError>> join_failure{"join failure"};

  // Use create().
  RoomClient(ClientConfig config, std::shared_ptr<media::RtcApi> api, std::shared_ptr<media::SampleTrack> mic,
             std::shared_ptr<media::SampleTrack> video, EventSender events,
             std::pair<rt::MpscSender<AnnouncedTrack>, rt::MpscReceiver<AnnouncedTrack>> tracks);
  // Closes both senders: their tasks, parked until a wake-up, end now.
  ~RoomClient();

  // The request's answer data, through a copy of the signalling client taken
  // under its slot's lock and released before the request goes out.
  [[nodiscard]] rt::Task<std::expected<nlohmann::json, SdkError>> request_data(RequestMethod method,
                                                                              nlohmann::json data);

 private:
  const ClientConfig config_;
  const std::shared_ptr<media::RtcApi> api_;
  const EventSender events_;
  util::NamedMutex<std::deque<std::string>> consume_failures_{"consume failures"};
};

namespace room_client {

// The peers of a join answer's `data`, in the answer's order; unreadable
// elements are skipped with a warning each, a missing `peers` array gives a
// warning and none.
std::vector<PeerData> read_join_peers(const nlohmann::json& answer);

// The next element of `rest` that reads as a PeerData, or none at the end;
// `rest` is advanced past every element inspected, and each unreadable one
// is reported.
std::optional<PeerData> next_readable_peer(std::span<const nlohmann::json>& rest);

}  // namespace room_client

}  // namespace teleop::sdk
