#pragma once
// The callbacks the room client hands to its data channels. Each owns copies
// of what it reports and, for the message callback, a sender of the room
// events: never the client, since the adapter keeps a handler until it is
// replaced and one holding the client would keep it alive through its own
// peer connection.
#include <memory>
#include <string>
#include <string_view>

#include "media/rtc/rtc.hpp"
#include "rt/broadcast.hpp"
#include "sdk/room_client/room_event.hpp"

namespace teleop::sdk::services {

inline constexpr std::string_view kLogTarget = "tarnwick::room_client::services";
inline constexpr std::string_view kReliable = "RELIABLE";
inline constexpr std::string_view kUnreliable = "UNRELIABLE";

struct DataConsumerOpenCallback {
  std::string id;
  std::string peer_id;
  std::string label;
  void operator()() const;
};

struct DataConsumerCloseCallback {
  std::string id;
  std::string peer_id;
  void operator()() const;
};

struct DataProducerOpenCallback {
  std::string label;
  void operator()() const;
};

struct DataProducerCloseCallback {
  std::string label;
  void operator()() const;
};

struct DataConsumerMessageCallback {
  std::string id;
  std::shared_ptr<const std::string> peer_id;  // shared with every event it sends
  std::string reliability;                     // kReliable or kUnreliable
  rt::BroadcastSender<RoomEvent> events;
  void operator()(media::RtcDataChannelMessage message) const;
};

DataConsumerOpenCallback on_data_consumer_open(std::string id, std::string peer_id, std::string label);
DataConsumerCloseCallback on_data_consumer_close(std::string id, std::string peer_id);
DataProducerOpenCallback on_data_producer_open(std::string label);
DataProducerCloseCallback on_data_producer_close(std::string label);
DataConsumerMessageCallback on_data_consumer_message(std::string id, std::string peer_id, std::string reliability,
                                                     rt::BroadcastSender<RoomEvent> events);

// One received message: stamped with the wall clock, logged, and sent on as
// a DataChannelMessage that takes the message's bytes over; with no receiver
// of room events left it is dropped, and that is logged.
void on_data_consumer_message(const DataConsumerMessageCallback& state, media::RtcDataChannelMessage message);

}  // namespace teleop::sdk::services
