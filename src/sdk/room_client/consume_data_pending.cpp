// Stands in for the data consumers' own file until it lands beside this one:
// an announced data consumer is refused, and the refusal logged by its task.
// Remove this file when RoomClient::consume_data is defined there.
#include "sdk/room_client/room_client.hpp"

namespace teleop::sdk {

rt::Task<RoomClient::DataConsumerResult> RoomClient::consume_data(DataConsumerData data) {
  (void)data;
  co_return std::unexpected(SdkError::rtc("data consumers are not built yet"));
}

}  // namespace teleop::sdk
