#pragma once
// One peer of the room as the meeting sees it: the local one, built with the
// meeting, and one per remote peer. A participant keeps the streams consumed
// from it and calls its own listeners when a stream comes, goes, pauses or
// resumes and when the peer's media state changes.
//
// Locks, always in this order: the streams map, then the listener list. A
// listener is called while the list is read-locked (write-locked while it is
// being added), so it must return promptly, must not add a listener to the
// same participant from inside a call, and `on_stream_disabled` must not wait
// for the participant's streams: the caller holds them until it returns.
#include <nlohmann/json.hpp>  // full type: the participant holds JSON values

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/rtc/rtc.hpp"
#include "rt/async_lock.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/signalling/records.hpp"

namespace teleop::sdk {

class RoomClient;
class Participant;

// The record of a participant notice; the meeting itself never sends one.
struct ParticipantNotice {
  std::string text;
  std::optional<std::string> first;
  std::optional<std::string> second;
  friend bool operator==(const ParticipantNotice&, const ParticipantNotice&) = default;
};

// What a participant tells its listeners. Every operation does nothing by
// default, so an implementation overrides what it needs. A call that throws
// is logged and the other listeners are still called.
class ParticipantEventListener {
 public:
  virtual ~ParticipantEventListener() = default;
  virtual void on_stream_enabled(SharedStream stream, std::shared_ptr<Participant> participant);
  virtual void on_stream_disabled(SharedStream stream, std::shared_ptr<Participant> participant);
  virtual void on_stream_paused(SharedStream stream, std::shared_ptr<Participant> participant);
  virtual void on_stream_resumed(SharedStream stream, std::shared_ptr<Participant> participant);
  virtual void on_media_status_changed(MediaStateData media);
  virtual void on_notice(ParticipantNotice notice);
};

// Which streams a statistics query covers, by their share flag.
enum class ShareSelection : std::uint8_t {
  Any = 0,
  CameraOnly = 1,  // share flag clear
  ShareOnly = 2,   // share flag set
};

class Participant : public std::enable_shared_from_this<Participant> {
 public:
  // Stream key (the stream's consumer id) to stream, in key order.
  using StreamMap = std::map<std::string, SharedStream>;
  using ListenerList = std::vector<std::unique_ptr<ParticipantEventListener>>;

  // A remote participant: no streams, pin state unset, no listeners.
  [[nodiscard]] static std::shared_ptr<Participant> create(std::string id, std::string display_name, std::string mode,
                                                           std::optional<nlohmann::json> meta_data,
                                                           std::optional<nlohmann::json> device,
                                                           std::shared_ptr<RoomClient> room_client, bool is_agent);
  // The meeting's own participant: built the same way, with no device.
  [[nodiscard]] static std::shared_ptr<Participant> create_local(std::string id, std::string display_name,
                                                                 std::string mode,
                                                                 std::optional<nlohmann::json> meta_data,
                                                                 std::shared_ptr<RoomClient> room_client,
                                                                 bool is_agent);

  // Tells the new listener about every stream already held, then appends it;
  // the listeners added earlier hear nothing.
  [[nodiscard]] rt::Task<void> add_listener(std::unique_ptr<ParticipantEventListener> listener);
  [[nodiscard]] rt::Task<void> clear_listeners();
  // Stores the stream under `key`, replacing (without a disabled call) one
  // stored there, and calls enabled on every listener.
  [[nodiscard]] rt::Task<void> add_stream(std::string key, SharedStream stream);
  // Removes the stream of `key`; only a removed stream calls disabled, while
  // the streams map is still held.
  [[nodiscard]] rt::Task<void> remove_stream(std::string key);
  [[nodiscard]] rt::Task<void> stream_paused(std::string key);
  [[nodiscard]] rt::Task<void> stream_resumed(std::string key);
  // Keeps the flag of an "audio" or "video" kind; every kind reaches the
  // listeners.
  [[nodiscard]] rt::Task<void> set_media_status(MediaStateData media);
  [[nodiscard]] rt::Task<void> set_pin_state(std::optional<bool> cam, std::optional<bool> share);

  // The RTP statistics of this participant's streams of one kind, as a JSON
  // array: the outbound streams the room client sends for the local
  // participant; for a remote one, what the room client receives from it,
  // else a description of its streams. Never fails; the streams lock is not
  // held while statistics are gathered.
  [[nodiscard]] rt::Task<nlohmann::json> stream_stats(media::MediaKind kind, ShareSelection share);

  const std::string id;
  const std::string display_name;
  // The local participant's mode name, or the mode text a peer announced.
  const std::string mode;
  const std::optional<nlohmann::json> metaData;
  const std::optional<nlohmann::json> device;
  // Stored with release ordering; read without a lock from any thread.
  std::atomic<bool> audio_enabled{false};
  std::atomic<bool> video_enabled{false};
  rt::AsyncRwLock<StreamMap> streams;
  rt::AsyncRwLock<ParticipantPinState> pin_state;
  rt::AsyncRwLock<ListenerList> listeners;
  const std::shared_ptr<RoomClient> room_client;
  const bool is_local;
  // The peer type was exactly "agent".
  const bool is_agent;

  // Use create() or create_local().
  Participant(std::string id, std::string display_name, std::string mode, std::optional<nlohmann::json> meta_data,
              std::optional<nlohmann::json> device, std::shared_ptr<RoomClient> room_client, bool is_local,
              bool is_agent);
};

}  // namespace teleop::sdk
