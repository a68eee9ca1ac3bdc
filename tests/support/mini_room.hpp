#pragma once
// The least room client that enters a stand-in room in its media mode: a
// thin wrapper over the library's own room client in SEND_AND_RECV, which
// runs the whole join (server configuration, signalling, transports, the two
// data producers on streams 0 and 1) and consumes every data and video
// producer the room announces. For tests and benchmarks of the data and
// video paths through a real SFU.
//
// The wrapper reads the room events on a task of its own: each data
// consumer's message goes to the handler it was given, each consumer's
// track to a video receiver.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/rtc/rtc.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"

namespace teleop::testsupport {

// A consumed video producer, resumed, with a receiver reading its track.
// When the SFU closes the consumer (consumerClosed), its track ends: the
// reader gets what was queued, then nothing.
struct MiniVideoConsumer {
  std::string id;
  std::string producer_id;
  std::shared_ptr<media::RemoteRtpTrack> track;
  std::shared_ptr<media::RemoteVideo> video;  // stamps from the consumer's capture-time id, if any
  bool stamped = false;
};

// One data consumer the room client opened.
struct MiniConsumer {
  std::string id;
  std::string data_producer_id;
  std::string peer_id;
  std::string label;
  std::shared_ptr<media::RtcDataChannel> channel;
};

// Called on the wrapper's event task, one message at a time, in the order
// the room client emitted them. The consumer it is given names the sender
// and the lane (the producer label its reliability word stands for) only.
using MiniMessageHandler = std::function<void(const MiniConsumer&, const media::RtcDataChannelMessage&)>;

struct MiniOptions {
  MiniMessageHandler on_message = {};
};

class MiniClient {
 public:
  static constexpr std::chrono::seconds kStepLimit{10};
  static constexpr std::chrono::seconds kJoinLimit{30};

  // Joins `room` as `peer_id` through the stand-in whose REST base is
  // `http_base`, bounded by kJoinLimit. The error is the join's own.
  [[nodiscard]] static std::expected<std::unique_ptr<MiniClient>, std::string> join(
      std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<media::RtcApi> api, std::string http_base,
      std::string room, std::string peer_id, MiniOptions options = {});
  MiniClient(const MiniClient&) = delete;
  MiniClient& operator=(const MiniClient&) = delete;
  ~MiniClient();  // leave()

  // One message straight on the reliable or the unreliable producer's
  // channel, past the room client's send queue: what is measured is the
  // SFU's path.
  [[nodiscard]] std::expected<void, std::string> send(bool unreliable, std::vector<std::uint8_t> data);
  [[nodiscard]] std::expected<void, std::string> send_text(bool unreliable, std::string text);
  // Both producer channels open.
  [[nodiscard]] bool wait_producers_open(std::chrono::milliseconds limit) const;
  // At least `n` data consumers set up, each with its channel open.
  [[nodiscard]] bool wait_consumers(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<MiniConsumer> consumers() const;
  // The room client's publish_video_track; the producer id.
  [[nodiscard]] std::expected<std::string, std::string> publish(const std::shared_ptr<media::CodecTrack>& track);
  void close_producer(const std::string& producer_id);
  // Any request to the room, bounded by kStepLimit; its answer's data.
  [[nodiscard]] std::expected<nlohmann::json, std::string> request(const std::string& method, nlohmann::json data);
  // At least `n` video consumers set up and resumed; false at once when a
  // consumer set-up failed.
  [[nodiscard]] bool wait_video_consumers(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<MiniVideoConsumer> video_consumers() const;
  // The first notification of `method`, since the join returned, whose data
  // satisfies `pred`.
  std::optional<nlohmann::json> wait_notification(const std::string& method,
                                                  const std::function<bool(const nlohmann::json&)>& pred,
                                                  std::chrono::milliseconds limit) const;
  // The room client's failed consumer set-ups, and this wrapper's own
  // (a consumer's track it could not read).
  std::vector<std::string> errors() const;
  // Room events the wrapper's event task lost to a full broadcast.
  std::uint64_t lagged_events() const;

  const std::string& peer_id() const;
  const nlohmann::json& send_parameters() const;
  const nlohmann::json& receive_parameters() const;
  const std::shared_ptr<sdk::RoomClient>& room_client() const;

  // Ends the room client's tasks, then closes its data senders, the
  // signalling connection and both peer connections; idempotent.
  void leave();

  struct State;

 private:
  explicit MiniClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace teleop::testsupport
