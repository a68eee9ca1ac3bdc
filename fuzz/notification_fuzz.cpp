// Untrusted notifications into the room client's handler, several per input,
// on a client holding consumers and data consumers: nothing may crash or
// throw, every event is well formed for its method, and the tables stay
// consistent with what was emitted (a consumer once removed is never paused
// or resumed again, a departed peer keeps nothing).
//
// Input: records separated by 0x1E. A record's first byte below 0xC0 picks
// a notification method of the vocabulary; any other first byte takes the
// method text up to the first newline. The rest is the data as JSON text
// (text that does not parse becomes a JSON string of the bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/json_helpers.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/json_read.hpp"

namespace {

using namespace teleop;
using namespace teleop::sdk;
using json = nlohmann::json;

// Aborts, so libFuzzer reports the input, whenever a checked property fails.
void check(bool ok) {
  if (!ok) std::abort();
}

// A channel with nothing behind it: close only marks it.
class QuietChannel final : public media::RtcDataChannel {
 public:
  std::string label() const override { return "reliable_data_producer"; }
  // Reports closed only after close() has run, so the client can see which data channels it has
  // shut.
  media::DataChannelState ready_state() const override {
    return closed_ ? media::DataChannelState::Closed : media::DataChannelState::Open;
  }
  media::RtcTask<void> send(std::vector<std::uint8_t>) override { co_return media::RtcResult<void>{}; }
  media::RtcTask<void> send_text(std::string) override { co_return media::RtcResult<void>{}; }
  void on_message(std::function<void(media::RtcDataChannelMessage)>) override {}
  void on_open(std::function<void()>) override {}
  void on_close(std::function<void()>) override {}
  // Counts calls; at the end each channel must have been closed at most once, and exactly when its
  // data consumer is gone.
  media::RtcTask<void> close() override {
    ++closes_;
    closed_ = true;
    co_return media::RtcResult<void>{};
  }
  int closes_ = 0;
  bool closed_ = false;
};

// One per input, shut down at its end: its thread's OpenSSL state (span ids
// are random) is freed when the thread ends, not left to the leak check.
std::shared_ptr<rt::Runtime> runtime() {
  // Runs once per process and silences the tracer before any runtime starts.
  static const bool quiet = [] {
    tracer::global().set_level(LogLevel::None);
    return true;
  }();
  (void)quiet;
  return *rt::Runtime::start("notify-fuzz", 1);
}

struct Held {
  std::string peer;
  std::string kind;
};

// Snapshots each consumer's peer and kind. try_read().value() throws if the table is locked, so
// this is called only between handler runs.
std::unordered_map<std::string, Held> consumers_of(RoomClient& room) {
  std::unordered_map<std::string, Held> out;
  for (const auto& [id, c] : *room.consumers.try_read().value()) out[id] = Held{c->peer_id, c->kind};
  return out;
}

std::unordered_map<std::string, std::string> data_consumers_of(RoomClient& room) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, c] : *room.data_consumers.try_read().value()) out[id] = c->peerId;
  return out;
}

// Raw pass-throughs: the event's data is the notification's.
template <class E>
bool raw_of(const RoomEvent& e, const json& data) {
  const auto* p = std::get_if<E>(&e);
  return p != nullptr && p->data == data;
}

// Every event of any method is checked first. A pause or resume must name a consumer held before
// this record, not removed by an earlier one, with the same kind. A leave reason may be named
// "Unknown" only when it is Unknown. A layer change needs both layers and "HIGH" quality. After
// that, the event count is checked per method.
bool well_formed(const std::string& method, const json& data, const std::vector<RoomEvent>& events,
                 const std::unordered_map<std::string, Held>& before, const std::set<std::string>& removed) {
  for (const auto& e : events) {
    if (const auto* p = std::get_if<room_event::ConsumerPaused>(&e)) {
      const auto f = before.find(p->consumer_id);
      if (f == before.end() || removed.count(p->consumer_id) || f->second.kind != p->kind) return false;
    }
    if (const auto* p = std::get_if<room_event::ConsumerResumed>(&e)) {
      const auto f = before.find(p->consumer_id);
      if (f == before.end() || removed.count(p->consumer_id) || f->second.kind != p->kind) return false;
    }
    if (const auto* l = std::get_if<room_event::ParticipantLeft>(&e)) {
      if (name(l->reason) == "Unknown" && l->reason != LeaveReason::Unknown) return false;
    }
    if (const auto* c = std::get_if<room_event::ConsumerLayersChanged>(&e)) {
      if (!c->spatial_layer || !c->temporal_layer || c->spatial_quality != "HIGH") return false;
    }
  }
  const auto kind = RemoteEvent::from_method(method);
  // A method outside the vocabulary must emit nothing.
  if (!kind) return events.empty();
  switch (kind->kind()) {
    case RemoteEvent::NewPeer: {
      const auto read = PeerData::from_value(data);
      if (!read) return events.empty();
      return events.size() == 1 && std::get<room_event::ParticipantJoined>(events[0]).peer == *read;
    }
    case RemoteEvent::PeerClosed: {
      // The last event must be the leave; before it comes one event per consumer that peer held.
      // For example, "p1" holds c1 and c2, so 3 events are expected.
      if (events.empty() || !std::holds_alternative<room_event::ParticipantLeft>(events.back())) return false;
      std::size_t held = 0;
      // A missing or non-string peerId counts as the empty peer, which matches the seeded c4.
      const std::string peer = data.is_object() && data.contains("peerId") && data["peerId"].is_string()
                                   ? data["peerId"].get<std::string>()
                                   : std::string();
      for (const auto& [id, h] : before) held += h.peer == peer ? 1 : 0;
      return events.size() == held + 1;
    }
    case RemoteEvent::PubsubMessage:
      // A pubsub message may come out either as its own event or as a chat message carrying the
      // raw data.
      return events.size() == 1 && (std::holds_alternative<room_event::PubSubMessage>(events[0]) ||
                                    raw_of<room_event::ChatMessage>(events[0], data));
    case RemoteEvent::ChatMessage: return events.size() == 1 && raw_of<room_event::ChatMessage>(events[0], data);
    case RemoteEvent::SwitchRoom: return events.size() == 1 && raw_of<room_event::SwitchRoom>(events[0], data);
    case RemoteEvent::EntryResponded:
      return events.size() == 1 && std::holds_alternative<room_event::EntryResponded>(events[0]);
    case RemoteEvent::ConsumerClosed:
      return events.size() == 1 && std::holds_alternative<room_event::RemoveConsumer>(events[0]);
    // Every other method emits at most one event.
    default: return events.size() <= 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto rt = runtime();
  auto [room, rx] = RoomClient::create(ClientConfig{}, nullptr);
  auto receiver = std::move(rx);
  {
    // Seeds four consumers: two of p1 (c2 without app data), one of p2 whose app data names p3,
    // and one with an empty peer.
    auto table = room->consumers.try_write().value();
    const std::vector<std::tuple<const char*, const char*, const char*, json>> held = {
        {"c1", "p1", "video", json{{"share", true}}},
        {"c2", "p1", "audio", json(nullptr)},
        {"c3", "p2", "video", json{{"peerId", "p3"}}},
        {"c4", "", "video", json::object()}};
    for (const auto& [id, peer, kind, app] : held) {
      auto c = std::make_shared<Consumer>();
      c->id = id;
      c->peer_id = peer;
      c->kind = kind;
      if (!app.is_null()) c->app_data = app;
      (*table)[id] = c;
    }
  }
  std::vector<std::shared_ptr<QuietChannel>> channels;
  {
    auto table = room->data_consumers.try_write().value();
    // Two data consumers, one for p1 and one for p2. Their channels are kept here so closes can be
    // counted after the client drops them.
    for (const auto& [id, peer] : std::vector<std::pair<std::string, std::string>>{{"d1", "p1"}, {"d2", "p2"}}) {
      auto channel = std::make_shared<QuietChannel>();
      channels.push_back(channel);
      (*table)[id] = std::make_shared<DataConsumer>(DataConsumer{id, "dp-" + id, peer, std::nullopt, channel});
    }
  }

  std::set<std::string> removed;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // Splits on 0x1E and skips empty records; for example, "\x01{}\x1e\x1e" yields one record with
  // selector 1 and data {}.
  while (!input.empty()) {
    const auto cut = input.find('\x1e');
    std::string_view record = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (record.empty()) continue;
    std::string method;
    const auto selector = static_cast<unsigned char>(record[0]);
    record.remove_prefix(1);
    // Selectors below 0xC0 name a vocabulary method by index modulo kCount; higher ones take the
    // text up to the first newline as the method.
    if (selector < 0xC0) {
      method = std::string(RemoteEvent(static_cast<RemoteEvent::Kind>(selector % RemoteEvent::kCount)).method());
    } else {
      const auto nl = record.find('\n');
      method = std::string(record.substr(0, nl));
      record = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
    }
    auto parsed = util::json::parse(record);
    // Text that does not parse is still sent, as a JSON string, so malformed data reaches the
    // handler.
    json data = parsed ? std::move(*parsed) : json(std::string(record));

    // Snapshot before handling, so the checks can tell which consumers this record removed.
    const auto before = consumers_of(*room);
    auto handled = rt->block_on(message_loop::handle_notification(room, ProtoNotification{method, data}, nullptr));
    // The handler must return a value for every notification, however malformed.
    check(handled.has_value());
    std::vector<RoomEvent> events;
    // Drains every event this record emitted; each must be a value, not an error.
    while (auto e = receiver.try_recv()) {
      check(e->has_value());
      events.push_back(*e->value());
    }
    check(well_formed(method, data, events, before, removed));

    const auto after = consumers_of(*room);
    // Removals build up across records, so a later pause or resume of a consumer that is gone
    // fails.
    for (const auto& [id, h] : before) {
      if (!after.count(id)) removed.insert(id);
    }
    for (const auto& [id, h] : after) check(before.count(id) == 1);  // the handler never adds one
    // Compared by method text, so a peerClosed given as either a selector or raw text is checked.
    // No consumer or data consumer of the departed peer may remain.
    if (method == "peerClosed") {
      const json* peer = json_member(data, "peerId");
      const std::string left = peer != nullptr && peer->is_string() ? peer->get<std::string>() : std::string();
      for (const auto& [id, h] : after) check(h.peer != left);
      for (const auto& [id, p] : data_consumers_of(*room)) check(p != left);
    }
  }
  for (const auto& channel : channels) {
    check(channel->closes_ <= 1);
  }
  const auto data_left = data_consumers_of(*room);
  // Channels were pushed in d1, d2 order, so index 0 is d1's. A data consumer still held must have
  // a channel never closed, and one dropped must have a channel closed.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const bool kept = data_left.count(i == 0 ? "d1" : "d2") == 1;
    check(kept == (channels[i]->closes_ == 0));
  }
  // Cancels the client's shutdown token before stopping the runtime it runs on.
  room->shutdown.cancel();
  rt->shutdown();
  return 0;
}
