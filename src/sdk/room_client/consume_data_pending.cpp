// Stands in for the data consumers' own task until it lands beside this
// file: an announced data consumer is answered, then refused here with the
// task's own error line. Remove this file when consume_data_task is defined
// with the data consumers.
#include "sdk/room_client/message_loop.hpp"
#include "util/log.hpp"

namespace teleop::sdk::message_loop {

rt::Task<void> consume_data_task(std::shared_ptr<RoomClient> client, DataConsumerData data) {
  (void)client;
  util::log::error(kLogTarget, "[datachannel] consume_data failed for id={}: {}", data.id,
                   "data consumers are not built yet");
  co_return;
}

}  // namespace teleop::sdk::message_loop
