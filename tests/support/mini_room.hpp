#pragma once
// The least room client that enters a stand-in room in its media mode with
// the library's own signalling client, device, transports, data producers,
// SFU-side offer and WebRTC adapter: the protoo join, the two data producers
// on streams 0 and 1, and every announced data consumer on its negotiated
// channel. For tests and benchmarks of the data path through a real SFU.
//
// It reads its offers and answers and writes the SFU's answer with the room
// client's own SDP functions, so that those meet a real SFU here.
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

namespace teleop::testsupport {

// A consumed video producer, resumed, with a receiver reading its track.
// When the SFU closes the consumer (consumerClosed), its track ends: the
// reader gets what was queued, then nothing.
struct MiniVideoConsumer {
  std::string id;
  std::string producer_id;
  std::string mid;
  std::shared_ptr<media::RemoteRtpTrack> track;
  std::shared_ptr<media::RemoteVideo> video;  // stamps from the consumer's capture-time id, if any
  bool stamped = false;
};

struct MiniConsumer {
  std::string id;
  std::string data_producer_id;
  std::string peer_id;
  std::string label;
  std::uint16_t stream_id = 0;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::shared_ptr<media::RtcDataChannel> channel;
};

// Called on the adapter's threads, one message at a time per channel; the
// consumer it is given has no channel handle.
using MiniMessageHandler = std::function<void(const MiniConsumer&, const media::RtcDataChannelMessage&)>;

struct MiniOptions {
  bool receive = true;  // a receive transport, so that the room's data producers are consumed
  MiniMessageHandler on_message = {};
};

class MiniClient {
 public:
  static constexpr std::chrono::seconds kStepLimit{10};

  // Connects to `url` as `peer_id` and runs the whole join; every step is
  // bounded by kStepLimit. The error names the failing step.
  [[nodiscard]] static std::expected<std::unique_ptr<MiniClient>, std::string> join(
      std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<media::RtcApi> api, std::string url, std::string peer_id,
      MiniOptions options = {});
  MiniClient(const MiniClient&) = delete;
  MiniClient& operator=(const MiniClient&) = delete;
  ~MiniClient();  // leave()

  // One message on the reliable or the unreliable producer's channel.
  [[nodiscard]] std::expected<void, std::string> send(bool unreliable, std::vector<std::uint8_t> data);
  [[nodiscard]] std::expected<void, std::string> send_text(bool unreliable, std::string text);
  // Both producer channels open.
  [[nodiscard]] bool wait_producers_open(std::chrono::milliseconds limit) const;
  // At least `n` consumers set up, each with its channel open.
  [[nodiscard]] bool wait_consumers(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<MiniConsumer> consumers() const;
  // Sends `track` on the send transport and produces it; the producer id.
  [[nodiscard]] std::expected<std::string, std::string> publish(const std::shared_ptr<media::CodecTrack>& track);
  [[nodiscard]] std::expected<void, std::string> close_producer(const std::string& producer_id);
  // Any request to the room, bounded by kStepLimit; its answer's data.
  [[nodiscard]] std::expected<nlohmann::json, std::string> request(const std::string& method, nlohmann::json data);
  // At least `n` video consumers set up and resumed.
  [[nodiscard]] bool wait_video_consumers(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<MiniVideoConsumer> video_consumers() const;
  // The first notification of `method` whose data satisfies `pred`.
  std::optional<nlohmann::json> wait_notification(const std::string& method,
                                                  const std::function<bool(const nlohmann::json&)>& pred,
                                                  std::chrono::milliseconds limit) const;
  // Failures of the consumer set-up, which runs on its own task.
  std::vector<std::string> errors() const;

  const std::string& peer_id() const;
  const nlohmann::json& send_parameters() const;
  const nlohmann::json& receive_parameters() const;  // null without a receive transport

  // Closes the signalling connection and both peer connections; idempotent.
  void leave();

  struct State;

 private:
  explicit MiniClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace teleop::testsupport
