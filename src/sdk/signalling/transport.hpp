#pragma once
// The room client's SFU transports and data producers: a server transport id
// bound to the peer connection that carries it, and a server data-producer id
// bound to its negotiated data channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/rtc/rtc.hpp"
#include "rt/asio.hpp"
#include "rt/async_lock.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

enum class TransportDirection : std::uint8_t { Send = 0, Recv = 1 };
// "Send" and "Recieve", spelled as the logs have always shown it.
std::string_view log_text(TransportDirection d);

// The six prefixed adapter kinds become RtcError with the inner text; the
// adapter's Other stays Other.
SdkError to_sdk_error(const media::RtcAdapterError& e);

class WebRtcTransport {
 public:
  static std::shared_ptr<WebRtcTransport> create(std::string_view id, TransportDirection direction,
                                                 std::shared_ptr<media::RtcPeerConnection> peer_connection);

  // Opens a negotiated channel on `stream_id`: both ends open it themselves,
  // nothing is announced in band. No lock is held while the adapter works.
  rt::Task<std::expected<std::shared_ptr<media::RtcDataChannel>, SdkError>> create_data_channel(
      std::string label, std::uint16_t stream_id, bool ordered, std::optional<std::uint16_t> max_retransmits);

  const std::string& id() const { return id_; }
  TransportDirection direction() const { return direction_; }
  const std::shared_ptr<media::RtcPeerConnection>& peer_connection() const { return peer_connection_; }
  // Free for the holders' use; nothing here takes it.
  rt::AsyncMutex<bool>& lock() { return lock_; }

  WebRtcTransport(std::string id, TransportDirection direction, std::shared_ptr<media::RtcPeerConnection> pc)
      : id_(std::move(id)), direction_(direction), peer_connection_(std::move(pc)), lock_(false) {}

 private:
  std::string id_;
  TransportDirection direction_;
  std::shared_ptr<media::RtcPeerConnection> peer_connection_;
  rt::AsyncMutex<bool> lock_;
};

inline constexpr std::string_view kReliableLabel = "reliable_data_producer";
inline constexpr std::string_view kUnreliableLabel = "unreliable_data_producer";

class DataProducer {
 public:
  static std::shared_ptr<DataProducer> create(std::string id, std::string_view label,
                                              std::shared_ptr<media::RtcDataChannel> channel);

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  const std::shared_ptr<media::RtcDataChannel>& channel() const { return channel_; }

  DataProducer(std::string id, std::string label, std::shared_ptr<media::RtcDataChannel> channel)
      : id_(std::move(id)), label_(std::move(label)), channel_(std::move(channel)) {}

 private:
  std::string id_;
  std::string label_;
  std::shared_ptr<media::RtcDataChannel> channel_;
};

}  // namespace teleop::sdk
