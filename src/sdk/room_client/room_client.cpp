/*
 * Creates a room client and carries out its join. `create` corrects the config's mode permissions
 * first, then builds the client with a room-event broadcast and a channel for announced tracks,
 * and hands the first event receiver back to the caller. Signalling calls copy the current
 * signalling client out of its slot, release the lock, and only then await the request.
 * `handle_join` reads the device's receive capabilities and the join target's mode, sends the join
 * request, reads every peer in the answer, and only then emits one ParticipantJoined event per
 * readable peer.
 */
#include "sdk/room_client/room_client.hpp"

#include <fmt/format.h>

#include "util/deployment.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace room_client {

// A fixed value, placed in every join request as `sctpCapabilities`.
nlohmann::json sctp_capabilities() {
  return {{"numStreams", {{"MIS", 1024}, {"OS", 1024}}}};
}

// Each element taken, readable or not, is removed from the front of the caller's `rest`.
// Unreadable elements are logged and skipped. For example, with [bad, good, bad] the first call
// returns good and leaves [bad]; the next call logs that element and returns nullopt.
std::optional<PeerData> next_readable_peer(std::span<const nlohmann::json>& rest) {
  while (!rest.empty()) {
    const nlohmann::json& element = rest.front();
    rest = rest.subspan(1);
    auto peer = PeerData::from_value(element);
    if (peer) return std::move(*peer);
    util::log::warn(kLogTarget, "join response listed a peer this SDK cannot read: {}", peer.error().message);
  }
  return std::nullopt;
}

// A non-object answer, or a missing or non-array `peers`, yields an empty list and one warning, so
// the join still succeeds.
std::vector<PeerData> read_join_peers(const nlohmann::json& answer) {
  const nlohmann::json* peers = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("peers");
    if (found != answer.end()) peers = &*found;
  }
  if (peers == nullptr || !peers->is_array()) {
    util::log::warn(kLogTarget,
                    "the join response carried no `peers` array; anyone already in the room will be invisible and "
                    "their tracks will not be consumed");
    return {};
  }
  // The is_array check above is what lets the underlying array be taken by reference here.
  const auto& elements = peers->get_ref<const nlohmann::json::array_t&>();
  std::span<const nlohmann::json> rest(elements.data(), elements.size());
  std::vector<PeerData> out;
  while (auto peer = next_readable_peer(rest)) out.push_back(std::move(*peer));
  return out;
}

}  // namespace room_client

// Only Conference and SendAndRecv may produce.
bool mode_may_produce(ParticipantMode mode) {
  return mode == ParticipantMode::Conference || mode == ParticipantMode::SendAndRecv;
}

// Viewer and RecvOnly may consume but not produce, per `mode_may_produce` above.
bool mode_may_consume(ParticipantMode mode) {
  switch (mode.value()) {
    case ParticipantMode::Conference:
    case ParticipantMode::Viewer:
    case ParticipantMode::SendAndRecv:
    case ParticipantMode::RecvOnly:
      return true;
    default:
      return false;
  }
}

// The mic and webcam flags can only be cleared here, never set. For example, a Viewer config with
// micEnabled true ends with micEnabled false.
void ClientConfig::apply_mode_permissions() {
  produce_permitted = mode_may_produce(mode);
  consume_permitted = mode_may_consume(mode);
  micEnabled = micEnabled && produce_permitted;
  webcamEnabled = webcamEnabled && produce_permitted;
}

RoomClient::Created RoomClient::create(ClientConfig config, std::shared_ptr<media::RtcApi> api,
                                       std::shared_ptr<media::SampleTrack> custom_mic_track,
                                       std::shared_ptr<media::SampleTrack> custom_video_track) {
  // This runs before the config moves into the client, so every later read of `config_` sees the
  // corrected flags.
  config.apply_mode_permissions();
  // The first receiver goes back to the caller; the sender stays in the client for `emit_event`.
  auto [events, first] = rt::broadcast<RoomEvent>(kRoomEventSlots);
  auto client = std::make_shared<RoomClient>(std::move(config), std::move(api), std::move(custom_mic_track),
                                             std::move(custom_video_track), std::move(events),
                                             rt::mpsc<AnnouncedTrack>());
  return {std::move(client), std::move(first)};
}

// `join_target` holds its own meeting id, token and mode. `mode()` and `handle_join` read the mode
// from there, not from `config_`.
RoomClient::RoomClient(ClientConfig config, std::shared_ptr<media::RtcApi> api,
                       std::shared_ptr<media::SampleTrack> mic, std::shared_ptr<media::SampleTrack> video,
                       EventSender events,
                       std::pair<rt::MpscSender<AnnouncedTrack>, rt::MpscReceiver<AnnouncedTrack>> tracks)
    : join_target(JoinTarget{config.meetingId, config.token, config.mode}),
      custom_mic_track(std::move(mic)),
      custom_video_track(std::move(video)),
      reliable_sender(std::make_shared<DataSender>("reliable")),
      unreliable_sender(std::make_shared<DataSender>("unreliable")),
      recv_track_sender(std::move(tracks.first)),
      recv_tracks(ReceivedTracks(std::move(tracks.second))),
      config_(std::move(config)),
      api_(std::move(api)),
      events_(std::move(events)) {}

// The list is bounded: once it holds kKeptConsumeFailures entries, the oldest is dropped before
// each new one is added. When the lock cannot be taken, the text is dropped.
void RoomClient::note_consume_failure(std::string text) {
  auto kept = consume_failures_.lock();
  if (!kept) return;
  if ((*kept)->size() == kKeptConsumeFailures) (*kept)->pop_front();
  (*kept)->push_back(std::move(text));
}

// Returns a copy, oldest first, or an empty list when the lock cannot be taken.
std::vector<std::string> RoomClient::consume_failures() {
  auto kept = consume_failures_.lock();
  if (!kept) return {};
  return {(*kept)->begin(), (*kept)->end()};
}

void RoomClient::emit_pubsub_history(std::string_view topic, const nlohmann::json& messages) const {
  nlohmann::json data = nlohmann::json::object();
  data["messages"] = messages;
  data["topic"] = std::string(topic);
  emit_event(room_event::PubSubHistory{std::move(data)});
}

rt::Task<ParticipantMode> RoomClient::mode() {
  auto self = shared_from_this();
  auto target = co_await join_target.lock();
  co_return target->mode;
}

rt::Task<std::expected<nlohmann::json, SdkError>> RoomClient::request_data(RequestMethod method, nlohmann::json data) {
  auto self = shared_from_this();
  std::string name(method.as_str());
  std::shared_ptr<SignalingClient> client;
  {
    // The slot's lock is released at the end of this block, so it is not held while the request is
    // awaited.
    auto slot = co_await signaling.lock();
    client = *slot;
  }
  if (!client) co_return std::unexpected(SdkError::websocket("Not connected"));
  // A named call: no temporary may live inside the co_await (GCC 12).
  auto call = client->request(std::move(name), std::move(data));
  co_return co_await std::move(call);
}

// Only success or failure is kept; the answer's body is discarded.
rt::Task<RoomClient::Result> RoomClient::request(RequestMethod method, nlohmann::json data) {
  auto self = shared_from_this();
  auto call = request_data(method, std::move(data));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result{};
}

// A `deviceInfo` supplied in the config is sent unchanged, and `sdkMetadata` is then not added.
// The mode comes from the caller, not from `config_`.
nlohmann::json RoomClient::join_request_data(const std::optional<RtpCapabilities>& recv_capabilities,
                                             ParticipantMode mode_now) const {
  nlohmann::json device_info;
  if (config_.deviceInfo) {
    device_info = *config_.deviceInfo;
  } else {
    device_info = nlohmann::json::object();
    device_info["sdkType"] = std::string(util::kSdkType);
    device_info["sdkVersion"] = std::string(room_client::kSdkVersion);
    device_info["platform"] = std::string(room_client::kPlatform);
    device_info["sdkMetadata"] = config_.sdkMetadata ? *config_.sdkMetadata : nlohmann::json(nullptr);
  }
  nlohmann::json data = nlohmann::json::object();
  data["autoConsume"] = config_.autoConsume;
  data["device"] = "Unknown";
  data["deviceInfo"] = std::move(device_info);
  data["displayName"] = config_.participantName;
  data["metaData"] = config_.metaData ? *config_.metaData : nlohmann::json(nullptr);
  data["mode"] = std::string(mode_now.name());
  data["rtpCapabilities"] = recv_capabilities ? recv_capabilities->to_value() : nlohmann::json(nullptr);
  data["sctpCapabilities"] = room_client::sctp_capabilities();
  return data;
}

rt::Task<RoomClient::Result> RoomClient::handle_join() {
  auto self = shared_from_this();
  util::log::debug(room_client::kLogTarget, "handle_join");
  std::optional<RtpCapabilities> recv_capabilities;
  {
    auto slot = co_await device.lock();
    // With no device, `rtpCapabilities` is sent as null.
    if (*slot) recv_capabilities = (*slot)->recv_rtp_capabilities();
  }
  ParticipantMode mode_now = ParticipantMode::Conference;
  {
    auto target = co_await join_target.lock();
    mode_now = target->mode;
  }
  auto call = request_data(RequestMethod::Join, join_request_data(recv_capabilities, mode_now));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Every element is read, and the unreadable ones reported, before the
  // first event goes out.
  auto peers = room_client::read_join_peers(*answer);
  for (auto& peer : peers) {
    util::log::debug(room_client::kLogTarget, "peer already in the room at join: {}", peer.id);
    emit_event(room_event::ParticipantJoined{std::move(peer)});
  }
  co_return Result{};
}

}  // namespace teleop::sdk
