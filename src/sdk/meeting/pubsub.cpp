// Topics and the realtime store of a meeting.
#include "sdk/meeting/pubsub.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "sdk/room_client/room_client.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {

// A callback or observer runs inside the meeting's event loop: what it
// throws is reported here, so the loop and the callbacks after it go on.
template <class Call>
void guarded(std::string_view what, std::string_view name, Call&& call) {
  // The call is run inside a try, so a throwing callback reaches only the log line below and never
  // its caller.
  try {
    call();
  } catch (const std::exception& e) {
    util::log::error(pubsub::kLogTarget, "{} of \"{}\" failed: {}; the others are still called", what, name,
                     e.what());
  } catch (...) {
    // This runs before anything is logged, so if it rethrows, the exception is not reported as a
    // failed callback.
    util::pass_forced_unwind();
    util::log::error(pubsub::kLogTarget, "{} of \"{}\" failed: an exception of unknown type; the others are still called",
                     what, name);
  }
}

}  // namespace

// Instances must be owned by a shared_ptr, because subscribe and publish call shared_from_this,
// which throws bad_weak_ptr on an object that is not shared.
std::shared_ptr<PubSub> PubSub::create(std::shared_ptr<RoomClient> room_client) {
  return std::make_shared<PubSub>(std::move(room_client));
}

rt::Task<PubSub::Result> PubSub::subscribe(std::string topic, Callback callback) {
  // Holding self keeps the PubSub alive across the suspensions below.
  auto self = shared_from_this();
  bool first = false;
  {
    // The emptiness test and the append share one write lock, so of two concurrent first
    // subscriptions to a topic, only one sees the list empty. The lock is released before the
    // server is awaited.
    auto subscribers = co_await subscribers_.write();
    auto& list = (*subscribers)[topic];
    first = list.empty();
    list.push_back(std::move(callback));
  }
  if (!first) {
    util::log::debug(pubsub::kLogTarget, "PubSub::subscribe topic={} (additional listener, local only)", topic);
    co_return Result{};
  }
  util::log::debug(pubsub::kLogTarget, "PubSub::subscribe topic={} (first listener, sending to server)", topic);
  // The error is the default, so a null room client returns "Not connected" with the callback
  // already registered.
  std::expected<nlohmann::json, SdkError> answer = std::unexpected(SdkError::websocket("Not connected"));
  if (room_client_) {
    nlohmann::json data = nlohmann::json::object();
    data["topic"] = topic;
    // A named call: no temporary may live inside the co_await (GCC 12).
    auto call = room_client_->request_data(RequestMethod::PubsubSubscribe, std::move(data));
    answer = co_await std::move(call);
  }
  // On failure, the error is traced with its display text and returned, but the callback stays in
  // the list.
  if (!answer) {
    Attributes attributes;
    attributes.emplace("error", AttributeValue::Text(answer.error().display()));
    tracer::global().error(kBackendCategory, fmt::format("Error while subscribing to topic: {}", topic),
                           LogComponent::Internal, std::move(attributes));
    co_return std::unexpected(std::move(answer.error()));
  }
  // A history is emitted only for an object answer with a non-empty "messages" array; {"messages":
  // []} emits nothing.
  if (answer->is_object()) {
    auto messages = answer->find("messages");
    if (messages != answer->end() && messages->is_array() && !messages->empty()) {
      room_client_->emit_pubsub_history(topic, *messages);
    }
  }
  co_return Result{};
}

rt::Task<PubSub::Result> PubSub::publish(std::string topic, std::string message,
                                         std::optional<PublishOptions> options, std::optional<nlohmann::json> payload) {
  auto self = shared_from_this();
  util::log::debug(pubsub::kLogTarget, "PubSub::publish topic={}", topic);
  // Without a room client, nothing is built or sent, and local subscribers are never called by
  // publish.
  if (!room_client_) co_return std::unexpected(SdkError::websocket("Not connected"));
  // nlohmann's object keeps its keys sorted, so the request goes out with
  // them in alphabetical order, as the server's other maps do.
  nlohmann::json data = nlohmann::json::object();
  data["message"] = std::move(message);
  if (options) {
    nlohmann::json o = nlohmann::json::object();
    // Options are moved one by one into a JSON object, and a present but empty map sends {} rather
    // than null.
    for (auto& [name, value] : *options) o[name] = std::move(value);
    data["options"] = std::move(o);
  } else {
    data["options"] = nullptr;
  }
  data["payload"] = payload ? std::move(*payload) : nlohmann::json(nullptr);
  data["topic"] = std::move(topic);
  // A named call: no temporary may live inside the co_await (GCC 12).
  auto call = room_client_->request(RequestMethod::PubsubPublish, std::move(data));
  // The request's result is returned as it is.
  co_return co_await std::move(call);
}

rt::Task<void> PubSub::dispatch(const PubSubMessage& message) const {
  auto subscribers = co_await subscribers_.read();
  // The std::less<> comparator lets the topic be looked up as a string_view without building a
  // key.
  auto found = subscribers->find(std::string_view(message.topic));
  if (found == subscribers->end()) co_return;
  for (const auto& callback : found->second) {
    // An empty std::function is skipped, because calling it would throw bad_function_call.
    if (!callback) continue;
    guarded("a subscriber", message.topic, [&] { callback(message); });
  }
}

RealtimeStoreObserver::~RealtimeStoreObserver() = default;

std::shared_ptr<RealtimeStore> RealtimeStore::create(std::shared_ptr<RoomClient> room_client) {
  return std::make_shared<RealtimeStore>(std::move(room_client));
}

rt::Task<void> RealtimeStore::add_observer(std::string key, std::shared_ptr<RealtimeStoreObserver> observer) {
  auto self = shared_from_this();
  // A null observer is dropped here, so notify can call each stored observer without a null check.
  if (!observer) co_return;
  auto observers = co_await observers_.write();
  (*observers)[std::move(key)].push_back(std::move(observer));
}

rt::Task<void> RealtimeStore::notify(std::string_view key, const std::optional<std::string>& value,
                                     std::string_view updated_by) const {
  auto observers = co_await observers_.read();
  auto found = observers->find(key);
  if (found == observers->end()) co_return;
  for (const auto& observer : found->second) {
    // Each observer gets fresh string copies of the key and updater, with the read lock held for
    // all of them.
    guarded("an observer", key, [&] { observer->on_value_changed(std::string(key), value, std::string(updated_by)); });
  }
}

}  // namespace teleop::sdk
