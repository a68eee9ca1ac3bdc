// A participant's streams and listeners.
#include "sdk/meeting/participant.hpp"

#include <exception>
#include <utility>

#include "sdk/room_client/room_client.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {

// Participant listeners run inside the meeting's event loop; their failures
// are reported where the loop reports its own.
constexpr std::string_view kLogTarget = "tarnwick::core::meeting";

// Calls one listener operation. A listener that throws must not end the
// event loop, whose task would die with it, nor keep the next listener from
// hearing of the stream: the failure is logged and the caller goes on.
template <class Call>
void call_listener(std::string_view operation, const Call& call) {
  // The try wraps only the listener call, so a throw from one listener is logged under its
  // operation name and never reaches the loop over the remaining listeners.
  try {
    call();
  } catch (const std::exception& e) {
    util::log::error(kLogTarget, "participant listener {} failed: {}", operation, e.what());
  } catch (...) {
    // Runs first in the catch-all, before anything is logged, so the helper sees the unknown
    // exception while it is still the active one.
    util::pass_forced_unwind();
    util::log::error(kLogTarget, "participant listener {} failed: unknown exception", operation);
  }
}

}  // namespace

// Each default does nothing with its copies, so a listener overriding only on_stream_enabled still
// compiles and ignores the other events.
void ParticipantEventListener::on_stream_enabled(SharedStream, std::shared_ptr<Participant>) {}
void ParticipantEventListener::on_stream_disabled(SharedStream, std::shared_ptr<Participant>) {}
void ParticipantEventListener::on_stream_paused(SharedStream, std::shared_ptr<Participant>) {}
void ParticipantEventListener::on_stream_resumed(SharedStream, std::shared_ptr<Participant>) {}
void ParticipantEventListener::on_media_status_changed(MediaStateData) {}
void ParticipantEventListener::on_notice(ParticipantNotice) {}

Participant::Participant(std::string id_, std::string display_name_, std::string mode_,
                         std::optional<nlohmann::json> meta_data, std::optional<nlohmann::json> device_,
                         std::shared_ptr<RoomClient> room_client_, bool is_local_, bool is_agent_)
    : id(std::move(id_)),
      display_name(std::move(display_name_)),
      mode(std::move(mode_)),
      metaData(std::move(meta_data)),
      device(std::move(device_)),
      room_client(std::move(room_client_)),
      is_local(is_local_),
      is_agent(is_agent_) {}

// Remote participants always get is_local false; both flags, and the atomics audio_enabled and
// video_enabled (false), are fixed at construction.
std::shared_ptr<Participant> Participant::create(std::string id, std::string display_name, std::string mode,
                                                 std::optional<nlohmann::json> meta_data,
                                                 std::optional<nlohmann::json> device,
                                                 std::shared_ptr<RoomClient> room_client, bool is_agent) {
  return std::make_shared<Participant>(std::move(id), std::move(display_name), std::move(mode), std::move(meta_data),
                                       std::move(device), std::move(room_client), false, is_agent);
}

std::shared_ptr<Participant> Participant::create_local(std::string id, std::string display_name, std::string mode,
                                                       std::optional<nlohmann::json> meta_data,
                                                       std::shared_ptr<RoomClient> room_client, bool is_agent) {
  // The local participant is built with no device and is_local true, so code checking is_local can
  // tell it from every remote peer.
  return std::make_shared<Participant>(std::move(id), std::move(display_name), std::move(mode), std::move(meta_data),
                                       std::nullopt, std::move(room_client), true, is_agent);
}

rt::Task<void> Participant::add_listener(std::unique_ptr<ParticipantEventListener> listener) {
  if (!listener) co_return;
  // Held for the whole task so that listeners receive a shared pointer to this participant even if
  // the caller drops its own.
  const std::shared_ptr<Participant> self = shared_from_this();
  // Taking the streams before the listener list keeps the lock order every other method uses;
  // holding both lets no stream arrive or leave between the replay and the append.
  auto held_streams = co_await streams.read();
  {
    auto held_listeners = co_await listeners.write();
    for (const auto& [key, stream] : *held_streams) {
      call_listener("on_stream_enabled", [&] { listener->on_stream_enabled(stream, self); });
    }
    // Appended only after the replay, so a throw from the new listener during replay is logged and
    // it still joins the list.
    held_listeners->push_back(std::move(listener));
  }  // the listener list first, then the streams
}

rt::Task<void> Participant::clear_listeners() {
  ListenerList gone;
  {
    auto held = co_await listeners.write();
    // Swapping leaves the member list empty while the lock is held; the old listeners live in
    // `gone` until the task ends.
    gone.swap(*held);
  }
  // The listeners are destroyed outside the lock: a destructor that reaches
  // back into this participant must not find its list held.
}

rt::Task<void> Participant::add_stream(std::string key, SharedStream stream) {
  const std::shared_ptr<Participant> self = shared_from_this();
  {
    auto held = co_await streams.write();
    // A key already present is overwritten, e.g. two adds for "c1" leave one stream; the old one
    // is dropped while the streams lock is still held and no listener hears of it.
    SharedStream replaced = std::exchange((*held)[std::move(key)], stream);
  }
  // The streams lock is already released here, so listeners may read the streams map during
  // on_stream_enabled.
  auto held = co_await listeners.read();
  for (const auto& listener : *held) {
    call_listener("on_stream_enabled", [&] { listener->on_stream_enabled(stream, self); });
  }
}

rt::Task<void> Participant::remove_stream(std::string key) {
  const std::shared_ptr<Participant> self = shared_from_this();
  auto held_streams = co_await streams.write();
  const auto it = held_streams->find(key);
  // An unknown key returns without any listener call.
  if (it == held_streams->end()) co_return;
  SharedStream removed = std::move(it->second);
  held_streams->erase(it);
  {
    auto held_listeners = co_await listeners.read();
    for (const auto& listener : *held_listeners) {
      call_listener("on_stream_disabled", [&] { listener->on_stream_disabled(removed, self); });
    }
  }
  // The last reference this task holds goes while the streams lock is still held, after every
  // listener has seen the stream.
  removed.reset();
}

namespace {

// Paused and resumed leave the stream as it is; only the listeners hear.
rt::Task<void> tell_stream_state(std::shared_ptr<Participant> self, std::string key, bool paused) {
  SharedStream stream;
  {
    auto held = co_await self->streams.read();
    const auto it = held->find(key);
    // Only a copy of the shared pointer is taken, so the streams lock is released before any
    // listener runs.
    if (it != held->end()) stream = it->second;
  }
  // A key with no stream, for example one already removed, makes pause or resume silent.
  if (!stream) co_return;
  auto held = co_await self->listeners.read();
  for (const auto& listener : *held) {
    if (paused) {
      call_listener("on_stream_paused", [&] { listener->on_stream_paused(stream, self); });
    } else {
      call_listener("on_stream_resumed", [&] { listener->on_stream_resumed(stream, self); });
    }
  }
}

}  // namespace

rt::Task<void> Participant::stream_paused(std::string key) {
  // Passing shared_from_this keeps the participant alive for the whole helper task.
  auto telling = tell_stream_state(shared_from_this(), std::move(key), true);
  co_await std::move(telling);
}

rt::Task<void> Participant::stream_resumed(std::string key) {
  auto telling = tell_stream_state(shared_from_this(), std::move(key), false);
  co_await std::move(telling);
}

rt::Task<void> Participant::set_media_status(MediaStateData media) {
  // Only the exact kinds "audio" and "video" change a flag; a kind like "screen" leaves both flags
  // unchanged but still reaches the listeners below.
  if (media.kind == "audio") {
    // Release ordering makes data written before this store visible to a reader that loads the
    // flag with acquire ordering.
    audio_enabled.store(media.enabled, std::memory_order_release);
  } else if (media.kind == "video") {
    video_enabled.store(media.enabled, std::memory_order_release);
  }
  auto held = co_await listeners.read();
  for (const auto& listener : *held) {
    call_listener("on_media_status_changed", [&] { listener->on_media_status_changed(media); });
  }
}

rt::Task<void> Participant::set_pin_state(std::optional<bool> cam, std::optional<bool> share) {
  // Both fields are overwritten together: passing nullopt clears a pin, and no listener is told of
  // the change.
  auto held = co_await pin_state.write();
  held->cam = cam;
  held->share = share;
}

}  // namespace teleop::sdk
