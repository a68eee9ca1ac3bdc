#pragma once
// The room client's data services that run beside it rather than as its
// methods: the data producers' state watch and sender tasks, and the task
// that opens one announced data consumer.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/rtc/rtc.hpp"
#include "rt/asio.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

class RoomClient;
struct DataSender;

namespace services {

// The largest payload a data producer takes.
inline constexpr std::size_t kDataPayloadLimit = 15360;

// The stream of an announced data consumer as its sctpStreamParameters give
// it: `ordered` true unless a boolean says otherwise, the retransmission
// limit's low 16 bits when one is given.
struct DataStreamParams {
  std::uint16_t stream_id = 0;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
};
// Refuses (and logs, naming the consumer `id`) a streamId that is not a
// non-negative integer or does not fit 16 bits.
[[nodiscard]] std::expected<DataStreamParams, SdkError> read_data_stream_params(std::string_view id,
                                                                               const nlohmann::json& sctp);
// "UNRELIABLE" for exactly the unreliable producer's label, else "RELIABLE".
std::string_view reliability_of(const std::optional<std::string>& label);

// Logs the producer channel's open and close; changes nothing.
void watch_data_producer_state(const std::shared_ptr<media::RtcDataChannel>& channel, std::string label);
// As above, and the open wakes `sender`'s task: its payloads wait while the
// channel is still connecting.
void watch_data_producer_state(const std::shared_ptr<media::RtcDataChannel>& channel, std::string label,
                               const std::shared_ptr<DataSender>& sender);

// Drains the sender's queue onto the producer slot's channel each time `wake`
// fires, until `stop` is cancelled or the client is gone. The producer is
// read from its slot at every wake-up; without one the payloads wait.
rt::Task<void> data_sender_task(std::shared_ptr<DataSender> sender, std::weak_ptr<RoomClient> client,
                                bool unreliable, std::shared_ptr<rt::Notify> wake, rt::CancellationToken stop);

// Reopens the chosen sender (every call) and spawns its task on `executor`
// unless one runs.
void start_data_sender(const std::shared_ptr<RoomClient>& client, bool unreliable,
                       const rt::asio::any_io_executor& executor);

}  // namespace services

namespace message_loop {

// Opens one announced data consumer; a failure is only logged.
rt::Task<void> consume_data_task(std::shared_ptr<RoomClient> client, DataConsumerData data);

}  // namespace message_loop

}  // namespace teleop::sdk
