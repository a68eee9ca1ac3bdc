/*
 * Builds the data-channel callbacks and carries out the message callback. The open and close
 * callbacks only log. The message callback stamps each message with its wall-clock arrival time
 * and forwards its bytes as a DataChannelMessage room event on the broadcast sender it was built
 * with. The factory functions move their arguments into the callback structs.
 */
#include "sdk/room_client/services.hpp"

#include <chrono>

#include "util/log.hpp"

namespace teleop::sdk::services {
namespace {

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock reading before the epoch gives 0 rather than wrapping into a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void DataConsumerOpenCallback::operator()() const {
  util::log::debug(kLogTarget, "[datachannel] STATE=OPEN id={} peer={} label={}", id, peer_id, label);
}

void DataConsumerCloseCallback::operator()() const {
  util::log::debug(kLogTarget, "[datachannel] STATE=CLOSED id={} peer={}", id, peer_id);
}

void DataProducerOpenCallback::operator()() const {
  util::log::debug(kLogTarget, "[datachannel] PRODUCER STATE=OPEN label={}", label);
}

void DataProducerCloseCallback::operator()() const {
  util::log::debug(kLogTarget, "[datachannel] PRODUCER STATE=CLOSED label={}", label);
}

void DataConsumerMessageCallback::operator()(media::RtcDataChannelMessage message) const {
  // The call operator passes the callback's own fields and the message to
  // on_data_consumer_message.
  on_data_consumer_message(*this, std::move(message));
}

DataConsumerOpenCallback on_data_consumer_open(std::string id, std::string peer_id, std::string label) {
  return {std::move(id), std::move(peer_id), std::move(label)};
}
DataConsumerCloseCallback on_data_consumer_close(std::string id, std::string peer_id) {
  return {std::move(id), std::move(peer_id)};
}
DataProducerOpenCallback on_data_producer_open(std::string label) { return {std::move(label)}; }
DataProducerCloseCallback on_data_producer_close(std::string label) { return {std::move(label)}; }
DataConsumerMessageCallback on_data_consumer_message(std::string id, std::string peer_id, std::string reliability,
                                                     rt::BroadcastSender<RoomEvent> events) {
  // peer_id is wrapped in a shared const string once here, so each event copies a pointer rather
  // than the string.
  return {std::move(id), std::make_shared<const std::string>(std::move(peer_id)), std::move(reliability),
          std::move(events)};
}

void on_data_consumer_message(const DataConsumerMessageCallback& state, media::RtcDataChannelMessage message) {
  // Taken before logging and sending, so the stamp is as close to arrival as this code gets.
  const std::uint64_t arrival_ms = wall_clock_ms();
  const bool is_binary = !message.is_string;
  util::log::debug(kLogTarget, "[datachannel] MESSAGE id={} from={} reliability={} bytes={} is_binary={}", state.id,
                   state.peer_id ? std::string_view(*state.peer_id) : std::string_view(), state.reliability,
                   message.data.size(), is_binary);
  // The adapter handed over a message of its own: its bytes move into the
  // event, which is the one allocation here (the reliability word fits a
  // short string, the sender's id is shared).
  const std::size_t receivers = state.events.send(
      RoomEvent(std::in_place_type<room_event::DataChannelMessage>, std::move(message.data), state.peer_id,
                state.reliability, arrival_ms, is_binary));
  // send reports how many receivers got the event; zero means nobody is listening, and the message
  // is only logged as dropped.
  if (receivers == 0) {
    util::log::debug(kLogTarget, "[datachannel] id={}: dropping a message that arrived after the meeting was left",
                     state.id);
  }
}

}  // namespace teleop::sdk::services
