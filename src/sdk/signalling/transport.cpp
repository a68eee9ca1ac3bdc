/*
 * Binds server transport and data-producer ids to the shared peer-connection and data-channel
 * objects that carry them, and maps adapter errors into SDK errors. Opening a data channel goes
 * through the transport's peer connection, and any adapter failure reaches the caller already
 * converted by to_sdk_error.
 */
#include "sdk/signalling/transport.hpp"

namespace teleop::sdk {

std::string_view log_text(TransportDirection d) { return d == TransportDirection::Send ? "Send" : "Recieve"; }

// Only the adapter's Other kind keeps its own SDK kind; every other kind becomes an RTC error
// carrying the adapter's text.
SdkError to_sdk_error(const media::RtcAdapterError& e) {
  if (e.kind == media::RtcAdapterError::Other) return SdkError::other(e.text);
  return SdkError::rtc(e.text);
}

std::shared_ptr<WebRtcTransport> WebRtcTransport::create(std::string_view id, TransportDirection direction,
                                                         std::shared_ptr<media::RtcPeerConnection> peer_connection) {
  return std::make_shared<WebRtcTransport>(std::string(id), direction, std::move(peer_connection));
}

rt::Task<std::expected<std::shared_ptr<media::RtcDataChannel>, SdkError>> WebRtcTransport::create_data_channel(
    std::string label, std::uint16_t stream_id, bool ordered, std::optional<std::uint16_t> max_retransmits) {
  media::RtcDataChannelInit init;
  init.ordered = ordered;
  init.max_retransmits = max_retransmits;
  // The stream id goes into the init as the negotiated stream, so the remote side must open the
  // same id for the two channels to pair up.
  init.negotiated = stream_id;
  // Keep the connection alive across the wait even if the transport's
  // holders let it go meanwhile.
  auto pc = peer_connection_;
  auto made = co_await pc->create_data_channel(std::move(label), init);
  // On failure no channel is kept; the caller gets the converted error.
  if (!made) co_return std::unexpected(to_sdk_error(made.error()));
  co_return std::move(*made);
}

std::shared_ptr<DataProducer> DataProducer::create(std::string id, std::string_view label,
                                                   std::shared_ptr<media::RtcDataChannel> channel) {
  return std::make_shared<DataProducer>(std::move(id), std::string(label), std::move(channel));
}

}  // namespace teleop::sdk
