// The server's own requests to a joined client: each known method gets one
// reply (but an unreadable "newConsumer"), attempted before anything it
// starts, and a failed reply changes nothing that follows.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/runtime.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/media.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/services.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::sdk::message_loop {

namespace {

using json = nlohmann::json;

// Error text of the 500 reply to a method that RemoteEvent knows but the switch below has no case
// for.
constexpr std::string_view kNotHandled = "method not handled as server request";


// Copies the span stored under key so the table's lock is released before the span is used; a lock
// that cannot be taken and a missing key both give nullopt.
std::optional<Span> copy_span(util::NamedMutex<std::unordered_map<std::string, Span>>& table, const std::string& key) {
  auto g = table.lock();
  if (!g) return std::nullopt;
  const auto found = (*g)->find(key);
  if (found == (*g)->end()) return std::nullopt;
  return found->second;
}

// Both spans of a stream carry these two attributes; "kind" holds the label, not the raw media
// kind.
Attributes stream_attributes(const std::string& label, const std::string& peer_id) {
  Attributes a;
  a.emplace("kind", AttributeValue::Text(label));
  a.emplace("peerId", AttributeValue::Text(peer_id));
  return a;
}

// "newConsumer": the reply first, then the stream, which may wait seconds
// for its track.
rt::Task<void> open_stream(std::shared_ptr<RoomClient> client, const ProtoServerRequest& request,
                           std::shared_ptr<SignalingClient> signaling) {
  auto read = ConsumerData::from_value(request.data);
  // An unreadable request returns before any reply, log line or span is made.
  if (!read) co_return;
  ConsumerData data = std::move(*read);
  (void)signaling->respond_ok(request.id, json::object());

  // appData, when present, is passed by pointer so stream_kind_label can take it into account; the
  // resulting label names both spans.
  const std::string label = stream_kind_label(data.kind, data.appData ? &*data.appData : nullptr);
  // Span a is parented by the participant's span when one is recorded under peerId; span b is
  // parented by a.
  const std::optional<Span> participant = copy_span(client->participant_spans, data.peerId);
  Tracer& tracer = tracer::global();
  const Span a = tracer.start_span(fmt::format("Starting participant's {} stream", label),
                                   stream_attributes(label, data.peerId), participant, LogComponent::Participant,
                                   CallLevel::Info);
  const Span b = tracer.start_span("Emitting STREAM_ENABLE Event", stream_attributes(label, data.peerId), a,
                                   LogComponent::Media, CallLevel::Info);

  // Awaited only after the reply went out, so the request is answered even when consuming takes
  // long or fails.
  auto consuming = client->consume(data);
  auto consumed = co_await std::move(consuming);
  // On failure the reason is recorded on the client, b ends at Error level and a at its own level,
  // both unsuccessful; nothing is stored and no event is emitted.
  if (!consumed) {
    const std::string text = consumed.error().display();
    util::log::warn(kLogTarget, "Failed to consume consumer={}: {}", data.id, text);
    client->note_consume_failure(fmt::format("consumer {}: {}", data.id, text));
    tracer.end_span(b, CallLevel::Error, std::nullopt, false, fmt::format("Unable to send event: {}", text));
    tracer.end_span(a, a.level, std::nullopt, false,
                    fmt::format("Unable to receive participant's media stream: {}", text));
    co_return;
  }

  // Filled from copies of data's fields, because data itself is moved into the event at the end.
  auto consumer = std::make_shared<Consumer>();
  consumer->id = data.id;
  consumer->producer_id = data.producerId;
  consumer->kind = data.kind;
  consumer->peer_id = data.peerId;
  consumer->rtp_parameters = data.rtpParameters;
  consumer->app_data = data.appData;
  consumer->track = *consumed;
  {
    std::shared_ptr<Consumer> replaced;  // released after the lock
    auto writing = client->consumers.write();
    // The write lock lives only in this block. Since replaced is declared before table, it is
    // destroyed after the lock guard, so an old consumer's last reference drops outside the lock.
    auto table = co_await std::move(writing);
    auto [at, inserted] = table->try_emplace(data.id, consumer);
    // try_emplace leaves consumer untouched when the id already exists, so it can still be moved
    // into the existing slot.
    if (!inserted) replaced = std::exchange(at->second, std::move(consumer));
  }
  {
    auto spans = client->stream_spans.lock();
    // If the lock cannot be taken, span a is simply not stored.
    if (spans) (*spans)->insert_or_assign(data.id, a);
  }
  tracer.end_span(b, b.level, std::nullopt, true, "Stream event sent successfully");
  tracer.end_span(a, a.level, std::nullopt, true, "New media stream received successfully");
  // consumed is moved from only here, after the consumer took its own copy of the track.
  auto track = std::move(*consumed);
  // Emitted last, so the consumer is already in the table and its span stored when listeners see
  // the event.
  client->emit_event(room_event::AddConsumer{std::move(data), std::move(track)});
}

// "newDataConsumer": read, and its stream id checked, before the reply, so
// the server hears of an announcement that can never open instead of an
// "ok" for a consumer never built.
void open_data_consumer(const rt::asio::any_io_executor& ex, const std::shared_ptr<RoomClient>& client,
                        const ProtoServerRequest& request, SignalingClient& signaling) {
  auto read = DataConsumerData::from_value(request.data);
  if (!read) {
    util::log::error(kLogTarget, "[datachannel] unparsable newDataConsumer request: {}", read.error().message);
    (void)signaling.respond_error(request.id, 500, read.error().message);
    return;
  }
  // A failing stream-parameter check is also answered with a 500, carrying the check's text, and
  // no task is spawned.
  if (auto params = services::read_data_stream_params(read->id, read->sctpStreamParameters); !params) {
    (void)signaling.respond_error(request.id, 500, params.error().text());
    return;
  }
  (void)signaling.respond_ok(request.id, json::object());
  util::log::debug(kLogTarget, "[datachannel] newDataConsumer: id={} peer={} label={}", read->id, read->peerId,
                   room_client::optional_debug(read->label));
  // Spawned detached on the caller's executor, so the server-request handler returns without
  // waiting for the data consumer; the parsed data moves into the task.
  rt::spawn_detached(ex, consume_data_task(client, std::move(*read)));
}

}  // namespace

// request is taken by value because the case arms move its data into events. The shared pointers
// keep client and signaling alive across suspensions.
rt::Task<void> handle_server_request(std::shared_ptr<RoomClient> client, ProtoServerRequest request,
                                     std::shared_ptr<SignalingClient> signaling) {
  util::log::debug(kLogTarget, "← server request method={} id={}", request.method, request.id);
  const auto kind = RemoteEvent::from_method(request.method);
  // A method RemoteEvent cannot read is only logged: the server gets no reply to it.
  if (!kind) {
    util::log::warn(kLogTarget, "Unknown server request: {}", request.method);
    co_return;
  }
  switch (kind->kind()) {
    case RemoteEvent::NewConsumer: {
      // Awaited in place, so this handler ends only once the stream has been added or has failed.
      auto opening = open_stream(client, request, signaling);
      co_await std::move(opening);
      break;
    }
    case RemoteEvent::NewDataConsumer: {
      // The executor this coroutine runs on, on which the data consumer task is spawned.
      auto ex = co_await rt::asio::this_coro::executor;
      open_data_consumer(ex, client, request, *signaling);
      break;
    }
    // Both mic methods are answered and raise the same event, carrying the request's data
    // unchanged.
    case RemoteEvent::EnableMic:
    case RemoteEvent::EnabledMic:
      (void)signaling->respond_ok(request.id, json::object());
      client->emit_event(room_event::MicRequested{std::move(request.data)});
      break;
    case RemoteEvent::EnableWebcam:
      (void)signaling->respond_ok(request.id, json::object());
      client->emit_event(room_event::WebcamRequested{std::move(request.data)});
      break;
    // Disable requests are only acknowledged; no event is emitted.
    case RemoteEvent::DisableMic:
    case RemoteEvent::DisableWebcam:
      (void)signaling->respond_ok(request.id, json::object());
      break;
    // The reply goes out before end_room is called, and end_room's result is ignored.
    case RemoteEvent::Close:
      (void)signaling->respond_ok(request.id, json::object());
      (void)end_room(*client);
      break;
    // Answers with this participant's id and an empty statsData object.
    case RemoteEvent::StatsData: {
      json data = json::object();
      data["peerId"] = client->config().participantId;
      data["statsData"] = json::object();
      (void)signaling->respond_ok(request.id, data);
      break;
    }
    // Any other method RemoteEvent knows has no handling here and gets a 500, so the server still
    // hears back.
    default:
      util::log::warn(kLogTarget, "Unexpected server request: {}", kind->display_name());
      (void)signaling->respond_error(request.id, 500, kNotHandled);
      break;
  }
}

}  // namespace teleop::sdk::message_loop
