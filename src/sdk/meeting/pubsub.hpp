#pragma once
// The two small services a meeting carries over its room client: topics
// (publish/subscribe) and the room's key/value store, whose changes reach
// observers per key.
//
// Callbacks and observers run on the meeting's event-loop worker while their
// list is read-locked: they return promptly and never wait for a
// subscription (which needs the write lock the call runs under). One that
// throws is logged and the others are still called.
#include <nlohmann/json.hpp>  // full type: messages carry JSON payloads

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/async_lock.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

class RoomClient;

namespace pubsub {
inline constexpr std::string_view kLogTarget = "tarnwick::core::pubsub";
}  // namespace pubsub

class PubSub : public std::enable_shared_from_this<PubSub> {
 public:
  // Takes each message of its topic by value: its own copy.
  using Callback = std::function<void(PubSubMessage)>;
  using Result = std::expected<void, SdkError>;
  // Option name to value ("sendOnly", "persist"); none sends null.
  using PublishOptions = std::map<std::string, nlohmann::json>;

  [[nodiscard]] static std::shared_ptr<PubSub> create(std::shared_ptr<RoomClient> room_client);

  // Appends the callback to the topic's list. The first callback of a topic
  // also subscribes it at the server ("pubsubSubscribe"); a history in the
  // answer goes out as a PubSubHistory room event. The callback stays
  // whatever the server answers, and a later callback of the topic sends
  // nothing, so a refused topic stays unsubscribed at the server.
  [[nodiscard]] rt::Task<Result> subscribe(std::string topic, Callback callback);

  // Sends "pubsubPublish" with {"message", "options", "payload", "topic"}
  // (keys in that order, absent options and payload as null) and waits for
  // the answer, whose data is not read.
  [[nodiscard]] rt::Task<Result> publish(std::string topic, std::string message, std::optional<PublishOptions> options,
                                         std::optional<nlohmann::json> payload);

  // Hands the message to the callbacks of its topic (exact match), in the
  // order they were added, each with its own copy.
  [[nodiscard]] rt::Task<void> dispatch(const PubSubMessage& message) const;

  const std::shared_ptr<RoomClient>& room_client() const { return room_client_; }

  // Use create().
  explicit PubSub(std::shared_ptr<RoomClient> room_client) : room_client_(std::move(room_client)) {}

 private:
  using Subscribers = std::map<std::string, std::vector<Callback>, std::less<>>;

  const std::shared_ptr<RoomClient> room_client_;
  mutable rt::AsyncRwLock<Subscribers> subscribers_;
};

class RealtimeStoreObserver {
 public:
  virtual ~RealtimeStoreObserver();
  virtual void on_value_changed(std::string key, std::optional<std::string> value, std::string updated_by) = 0;
};

class RealtimeStore : public std::enable_shared_from_this<RealtimeStore> {
 public:
  [[nodiscard]] static std::shared_ptr<RealtimeStore> create(std::shared_ptr<RoomClient> room_client);

  // Appends an observer of one key.
  [[nodiscard]] rt::Task<void> add_observer(std::string key, std::shared_ptr<RealtimeStoreObserver> observer);

  // Hands the change to the observers of the key, in the order they were
  // added, each with its own copies.
  [[nodiscard]] rt::Task<void> notify(std::string_view key, const std::optional<std::string>& value,
                                      std::string_view updated_by) const;

  const std::shared_ptr<RoomClient>& room_client() const { return room_client_; }

  // Use create().
  explicit RealtimeStore(std::shared_ptr<RoomClient> room_client) : room_client_(std::move(room_client)) {}

 private:
  using Observers = std::map<std::string, std::vector<std::shared_ptr<RealtimeStoreObserver>>, std::less<>>;

  const std::shared_ptr<RoomClient> room_client_;
  mutable rt::AsyncRwLock<Observers> observers_;
};

}  // namespace teleop::sdk
