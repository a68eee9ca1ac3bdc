// The hosted transport's data lanes and topics: the sink's attachment, frames
// on the room client's two data channels, the three teleop topics published
// through the room's publish/subscribe, and the link figures.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "hosted/tarnwick_transport_internal.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::hosted {

using protocol::Lane;
using transport::LinkStats;

namespace {

// Record kinds the room keeps for peers that join later.
bool persisted_record(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto op = message.find("op");
  if (op == message.end() || !op->is_string() || op->get_ref<const std::string&>() != "ev") return false;
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  return k == "safe_state" || k == "disconnected" || k == "lease_granted" || k == "lease_released";
}

// Frees one in-flight slot when the publish task's frame goes, whether the
// task ran to its end or the runtime dropped it unrun.
struct InFlightSlot {
  std::shared_ptr<PublishBudget> budget;
  explicit InFlightSlot(std::shared_ptr<PublishBudget> b) : budget(std::move(b)) {}
  InFlightSlot(InFlightSlot&& o) noexcept : budget(std::move(o.budget)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (budget) budget->release();
  }
};

rt::Task<void> publish_task(std::shared_ptr<sdk::Meeting> meeting, std::string topic, std::string text,
                            std::optional<PublishOptions> options,
                            std::shared_ptr<std::atomic<bool>> publish_warned,
                            std::shared_ptr<std::atomic<bool>> left_shared, InFlightSlot slot) {
  (void)slot;
  auto call = meeting->pubsub->publish(topic, std::move(text), std::move(options), std::nullopt);
  // Named, not a temporary inside the co_await (GCC 12).
  auto limited = rt::timeout(std::move(call), kPublishAnswerLimit);
  auto answered = co_await std::move(limited);
  std::expected<void, sdk::SdkError> result;
  if (!answered) {
    result = std::unexpected(sdk::SdkError::timeout(
        fmt::format("no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(kPublishAnswerLimit).count())));
  } else {
    result = std::move(*answered);
  }
  if (result) {
    publish_warned->store(false, std::memory_order_release);
    co_return;
  }
  util::log::debug(kLogTarget, "pubsub publish to {} failed: {}", topic, result.error().display());
  if (left_shared->load(std::memory_order_acquire)) co_return;
  if (!publish_warned->exchange(true, std::memory_order_acq_rel)) {
    util::log::warn(kLogTarget, "could not reach the room's message channel (reconnecting)");
  }
}

}  // namespace

std::string TarnwickTransport::peer_id() const { return local_id; }

void TarnwickTransport::attach(std::shared_ptr<transport::TransportSink> sink) {
  if (!sink) return;
  std::weak_ptr<TarnwickTransport> weak;
  std::vector<std::pair<std::string, sdk::SharedStream>> pending;
  std::shared_ptr<transport::TransportSink> released;  // the former sink goes after the lock
  {
    auto g = lock_shared_or_log(*shared);
    if (!g) return;
    released = std::exchange((*g)->sink, sink);
    weak = (*g)->transport;
    pending = std::exchange((*g)->pending_streams, {});
  }
  released.reset();
  if (auto self = weak.lock()) {
    for (auto& [participant_id, stream] : pending) tarnwick_transport::on_remote_stream(self, participant_id, std::move(stream));
  }
  sink->on_link(1, "joined");
}

std::optional<std::string> TarnwickTransport::producer_id(std::string_view label) const {
  auto g = lock_shared_or_log(*shared);
  if (!g) return std::nullopt;
  auto it = (*g)->camera_producers.find(std::string(label));
  if (it == (*g)->camera_producers.end()) return std::nullopt;
  return it->second;
}

TransportResult TarnwickTransport::send(Lane lane, std::string_view bytes) {
  if (left.load(std::memory_order_acquire)) {
    return std::unexpected(TransportError::not_connected(TransportError::kLeftTheRoom));
  }
  if (!transport::is_data_lane(lane)) {
    return std::unexpected(TransportError::not_connected(TransportError::kNotADataLane));
  }
  sdk::DataPayload payload;
  payload.bytes.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  payload.is_binary = true;
  auto sent = meeting->send_data(std::move(payload), lane == Lane::Unreliable);
  if (!sent) return std::unexpected(TransportError::failed(sent.error().display()));
  return {};
}

TransportResult TarnwickTransport::publish_control(const nlohmann::json& message,
                                                  const std::optional<std::vector<std::string>>& targets) {
  std::optional<PublishOptions> options;
  if (targets) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : *targets) ids.push_back(id);
    options.emplace();
    options->emplace("sendOnly", std::move(ids));
  }
  return publish_json(kControlTopic, message, std::move(options));
}

TransportResult TarnwickTransport::publish_record(const nlohmann::json& message) {
  std::optional<PublishOptions> options;
  if (persisted_record(message)) {
    options.emplace();
    options->emplace("persist", true);
  }
  return publish_json(kRecordTopic, message, std::move(options));
}

TransportResult TarnwickTransport::publish_stats(const nlohmann::json& message) {
  return publish_json(kStatsTopic, message, std::nullopt);
}

TransportResult TarnwickTransport::publish_json(std::string_view topic, const nlohmann::json& message,
                                               std::optional<PublishOptions> options) {
  if (left.load(std::memory_order_acquire)) {
    return std::unexpected(TransportError::not_connected(TransportError::kLeftTheRoom));
  }
  // A room that stops answering must not pile up tasks: past the bound the
  // message is dropped here, before anything is spawned, and only counted;
  // the caller, who never learns a publish's outcome, still sees success.
  if (publish_budget->in_flight.fetch_add(1, std::memory_order_seq_cst) >= kMaxPublishesInFlight) {
    publish_budget->release();
    publish_budget->dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  InFlightSlot slot(publish_budget);
  // A leave waits for the publishes in flight once `left` is set. Counted
  // before this second look, a publish racing with it is either refused
  // here or seen in flight by that wait, never accepted and then lost.
  if (left.load(std::memory_order_seq_cst)) {
    return std::unexpected(TransportError::not_connected(TransportError::kLeftTheRoom));
  }
  runtime->spawn(publish_task(meeting, std::string(topic), util::json::dump(message), std::move(options),
                              publish_warned, left_shared, std::move(slot)));
  return {};
}

std::uint64_t TarnwickTransport::dropped_publishes() const {
  return publish_budget->dropped.load(std::memory_order_relaxed);
}

LinkStats TarnwickTransport::stats() const {
  const sdk::DataSenderStats unreliable = meeting->data_producer_stats(true);
  const sdk::DataSenderStats reliable = meeting->data_producer_stats(false);
  LinkStats s;
  s.sent_unreliable = unreliable.messages_sent;
  s.sent_reliable = reliable.messages_sent;
  s.dropped_local = unreliable.dropped_oldest + reliable.dropped_oldest;
  s.send_errors = unreliable.send_errors + reliable.send_errors;
  s.bytes_sent = unreliable.bytes_sent + reliable.bytes_sent;
  auto g = lock_shared_or_log(*shared);
  if (!g) return s;
  s.rtt_ms = (*g)->rtt_ms;
  s.bytes_sent_wire = (*g)->bytes_sent_wire;
  s.bytes_received_wire = (*g)->bytes_received_wire;
  s.loss_out = (*g)->loss_out_pct;
  return s;
}

}  // namespace teleop::hosted
