// The data producers' send side: the "produceData" request, the queue of at
// most three payloads in front of each producer, the task that drains it onto
// the SCTP channel, the five counters, and the close that stops it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "rt/runtime.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/services.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {

using json = nlohmann::json;

// The text of a text payload: each maximal invalid UTF-8 subpart becomes one
// U+FFFD, as the far end's decoders would read it.
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        const std::uint8_t c = bytes[i + k];
        const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

std::shared_ptr<DataSender> sender_of(RoomClient& client, bool unreliable) {
  return unreliable ? client.unreliable_sender : client.reliable_sender;
}

}  // namespace

// ---- the queue

bool DataSendQueue::push_back(DataPayload payload) {
  if (size_ == kLimit) return false;
  slots_[(head_ + size_) % kLimit] = std::move(payload);
  ++size_;
  return true;
}

std::optional<DataPayload> DataSendQueue::pop_front() {
  if (size_ == 0) return std::nullopt;
  DataPayload out = std::move(slots_[head_]);
  slots_[head_] = DataPayload{};
  head_ = (head_ + 1) % kLimit;
  --size_;
  return out;
}

std::size_t DataSendQueue::clear() {
  const std::size_t n = size_;
  while (pop_front()) {
  }
  return n;
}

// ---- one sender

void DataSender::close() {
  // The task lock is held for the whole close, taken before the queue's as
  // start takes them: a start either runs before (and its task is ended
  // here) or after (and spawns a fresh one), never in between.
  auto t = task.lock();
  std::size_t discarded = 0;
  {
    auto q = queue.lock();
    // A broken queue still refuses every later send.
    closed.store(true, std::memory_order_release);
    if (q) discarded = (*q)->clear();
    // Cancelled under the queue lock: the old task looks at its token under
    // it before taking a payload, so nothing sent after this close is its.
    if (t) {
      if (auto running = std::exchange(**t, std::nullopt)) running->cancel();
    }
  }
  spawned.store(false, std::memory_order_release);
  if (auto c = counters.lock()) (*c)->discarded_on_close += discarded;
}

DataSendCounters DataSender::stats() {
  auto c = counters.lock();
  if (!c) return {};
  return **c;
}

// ---- the room client's data services

rt::Task<std::expected<std::string, SdkError>> RoomClient::produce_data(std::shared_ptr<SignalingClient> client,
                                                                        std::string transport_id, std::string label,
                                                                        std::uint16_t stream_id, bool ordered,
                                                                        std::optional<std::uint16_t> max_retransmits) {
  auto self = shared_from_this();
  json sctp = json::object();
  if (max_retransmits) sctp["maxRetransmits"] = *max_retransmits;
  sctp["ordered"] = ordered;
  sctp["streamId"] = stream_id;
  json data = json::object();
  data["appData"] = json::object();
  data["label"] = label;
  data["protocol"] = "";
  data["sctpStreamParameters"] = std::move(sctp);
  data["transportId"] = std::move(transport_id);
  if (!client) co_return std::unexpected(SdkError::websocket("Not connected"));
  auto call = client->request(std::string(RequestMethod(RequestMethod::ProduceData).as_str()), std::move(data));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::string id;
  if (answer->is_object()) {
    const auto found = answer->find("id");
    if (found != answer->end() && found->is_string()) id = found->get<std::string>();
  }
  util::log::debug(services::kLogTarget, "[datachannel] produceData OK: label={} streamId={} -> id={}", label,
                   stream_id, id);
  co_return id;
}

RoomClient::Result RoomClient::send_data(DataPayload payload, bool unreliable) {
  if (payload.bytes.size() > services::kDataPayloadLimit) {
    return std::unexpected(SdkError::rtc(fmt::format("data payload {} bytes exceeds {} byte limit",
                                                     payload.bytes.size(), services::kDataPayloadLimit)));
  }
  DataSender& sender = unreliable ? *unreliable_sender : *reliable_sender;
  std::shared_ptr<rt::Notify> wake;
  {
    auto q = sender.queue.lock();
    if (!q) return std::unexpected(SdkError::other(std::move(q.error().message)));
    if (sender.closed.load(std::memory_order_acquire)) return std::unexpected(SdkError::channel_closed());
    std::uint64_t dropped = 0;
    while ((*q)->size() >= DataSendQueue::kLimit) {
      (void)(*q)->pop_front();
      ++dropped;
    }
    if (dropped != 0) {
      if (auto c = sender.counters.lock()) (*c)->dropped_oldest += dropped;
    }
    (void)(*q)->push_back(std::move(payload));
    wake = (*q)->wake;
  }
  wake->notify_one();
  return {};
}

DataSendCounters RoomClient::data_producer_stats(bool unreliable) { return sender_of(*this, unreliable)->stats(); }

// A sender's task holds its sender and only a weak client, which it looks
// at after a wake-up: without this nothing wakes it once the client is gone.
RoomClient::~RoomClient() { close_data_producers(); }

void RoomClient::close_data_producers() {
  reliable_sender->close();
  unreliable_sender->close();
}

namespace services {

void watch_data_producer_state(const std::shared_ptr<media::RtcDataChannel>& channel, std::string label) {
  if (!channel) return;
  channel->on_open(on_data_producer_open(label));
  channel->on_close(on_data_producer_close(std::move(label)));
}

void watch_data_producer_state(const std::shared_ptr<media::RtcDataChannel>& channel, std::string label,
                               const std::shared_ptr<DataSender>& sender) {
  if (!channel) return;
  channel->on_open([open = on_data_producer_open(label), weak = std::weak_ptr<DataSender>(sender)] {
    open();
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<rt::Notify> wake;
    if (auto q = s->queue.lock()) wake = (*q)->wake;
    if (wake) wake->notify_one();
  });
  channel->on_close(on_data_producer_close(std::move(label)));
}

rt::Task<void> data_sender_task(std::shared_ptr<DataSender> sender, std::weak_ptr<RoomClient> weak, bool unreliable,
                                std::shared_ptr<rt::Notify> wake, rt::CancellationToken stop) {
  using namespace rt::asio::experimental::awaitable_operators;
  std::shared_ptr<media::RtcDataChannel> opened;  // the last channel seen open
  for (;;) {
    auto waiting = rt::on_strand(wake->notified() || stop.cancelled());
    (void)co_await std::move(waiting);
    if (stop.is_cancelled()) co_return;
    auto client = weak.lock();
    if (!client) co_return;
    std::shared_ptr<DataProducer> producer;
    {
      auto slot = co_await (unreliable ? client->unreliable_producer : client->reliable_producer).lock();
      producer = *slot;
    }
    if (!producer || !producer->channel()) continue;  // the payloads wait for a later wake-up
    const auto& channel = producer->channel();
    // The join returns before its channels open, and a channel not yet open
    // refuses every payload: they wait for the open, which wakes this task.
    // (The adapter may report a channel that has not begun as Closed.) Once a
    // channel has opened, a refusal is a send error, counted.
    if (channel->ready_state() == media::DataChannelState::Open) {
      opened = channel;
    } else if (opened != channel) {
      continue;
    }
    for (;;) {
      // A close between two payloads ends this task; what is queued now
      // belongs to the next one.
      std::optional<DataPayload> payload;
      {
        auto q = sender->queue.lock();
        if (!q || stop.is_cancelled()) co_return;
        payload = (*q)->pop_front();
      }
      if (!payload) break;
      const std::size_t length = payload->bytes.size();
      media::RtcResult<void> sent;
      if (payload->is_binary) {
        auto sending = channel->send(std::move(payload->bytes));
        sent = co_await std::move(sending);
      } else {
        auto sending = channel->send_text(utf8_lossy(payload->bytes));
        sent = co_await std::move(sending);
      }
      if (auto c = sender->counters.lock()) {
        if (sent) {
          ++(*c)->messages_sent;
          (*c)->bytes_sent += length;
        } else {
          ++(*c)->send_errors;
        }
      }
    }
  }
}

void start_data_sender(const std::shared_ptr<RoomClient>& client, bool unreliable,
                       const rt::asio::any_io_executor& executor) {
  auto sender = sender_of(*client, unreliable);
  auto t = sender->task.lock();
  sender->closed.store(false, std::memory_order_release);
  if (!t) return;
  if (sender->spawned.exchange(true, std::memory_order_acq_rel)) return;
  rt::CancellationToken stop;
  **t = stop;
  auto wake = std::make_shared<rt::Notify>();
  if (auto q = sender->queue.lock()) (*q)->wake = wake;
  // Woken once at the start: payloads queued before it (their wake-up went
  // to the Notify it replaces) go out as soon as a producer is there.
  wake->notify_one();
  // The spawn posts the task's first step: nothing of it runs under the lock.
  rt::spawn_detached(executor, data_sender_task(sender, client, unreliable, std::move(wake), std::move(stop)));
}

}  // namespace services

}  // namespace teleop::sdk
