// The join: one operation that brings a configured client into its room,
// step by step in a fixed order, stopping at the first failure.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/runtime.hpp"
#include "sdk/room_client/connect_claim.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/join.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdk/room_client/services.hpp"
#include "sdk/signalling/protoo.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

// GCC 12 pairs Asio's recycling frame allocator with the wrong delete once it
// inlines the frame of a coroutine this long: a false positive of its
// coroutine lowering, as the allocation and the release both go through
// awaitable_frame_base.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::sdk {

namespace {

using json = nlohmann::json;
using room_client::kLogTarget;
using Result = RoomClient::Result;

// The parent of a step's span: the join span as the slot holds it now.
rt::Task<std::optional<Span>> join_span_now(RoomClient& client) {
  // The lock is held only to copy the optional. A step therefore parents to whatever join span the
  // slot holds at that moment, which may be none.
  auto slot = co_await client.join_span.lock();
  co_return *slot;
}

// The two transports differ only in these.
struct TransportStep {
  TransportDirection direction;
  std::string_view debug_line;
  std::string_view span_name;
  std::string_view done;
  std::string_view failed;
  // The raw createWebRtcTransport answer is kept here. handle_data_producers reads the Send one to
  // build the remote SDP answer.
  rt::AsyncMutex<std::optional<json>> RoomClient::* params;
  rt::AsyncMutex<std::shared_ptr<WebRtcTransport>> RoomClient::* slot;
  util::NamedMutex<std::optional<Span>> RoomClient::* span_slot;
};

// These texts are used verbatim as the debug line, the span name and the span's success and
// failure messages.
const TransportStep kSendStep{TransportDirection::Send,
                              "handle_send_transport",
                              "Creating Send Media Transport",
                              "Send Transport Created Successfully",
                              "Failed to create send transport",
                              &RoomClient::send_transport_params,
                              &RoomClient::send_transport,
                              &RoomClient::send_transport_span};
const TransportStep kRecvStep{TransportDirection::Recv,
                              "handle_recv_transport",
                              "Creating Receive Media Transport",
                              "Recv Transport Created Successfully",
                              "Failed to create recv transport",
                              &RoomClient::recv_transport_params,
                              &RoomClient::recv_transport,
                              &RoomClient::recv_transport_span};

// When the lock yields no guard, the span is treated as absent and the state watch runs without
// one.
std::optional<Span> copy_span(util::NamedMutex<std::optional<Span>>& slot) {
  auto g = slot.lock();
  if (!g) return std::nullopt;
  return **g;
}

// The body of one transport step; its span is the caller's.
rt::Task<Result> create_transport(std::shared_ptr<RoomClient> client, const TransportStep& step,
                                  rt::CancellationToken join_token) {
  // Send transports produce and Recv transports consume. The same flag also decides whether the
  // params are stored before or after the state watch below.
  const bool producing = step.direction == TransportDirection::Send;
  auto asking = client->request_data(RequestMethod::CreateWebRtcTransport,
                                       room_client::transport_request_data(producing, client->config().preferredProtocol));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Guarding with is_object means a non-object answer, a missing id and a non-string id all end in
  // the same "Missing transport id" error.
  const auto id = answer->is_object() ? answer->find("id") : answer->end();
  if (!answer->is_object() || id == answer->end() || !id->is_string()) {
    co_return std::unexpected(SdkError::rtc("Missing transport id"));
  }
  std::optional<std::vector<media::IceServerConfig>> ice;
  {
    // handle_device_load fills this slot earlier in the join. Without a loaded device there are no
    // ICE servers, and the step fails.
    auto slot = co_await client->device.lock();
    if (*slot) ice = (*slot)->ice_servers();
  }
  if (!ice) co_return std::unexpected(SdkError::rtc("Device not loaded"));
  auto creating = client->api()->create_peer_connection(media::RtcPeerConnectionConfig{.ice_servers = std::move(*ice)});
  auto pc = co_await std::move(creating);
  if (!pc) co_return std::unexpected(to_sdk_error(pc.error()));
  // The id is read here, while the iterator into answer is still valid; the Send path moves the
  // answer away further down.
  auto transport = WebRtcTransport::create(id->get<std::string>(), step.direction, *pc);
  if (!producing) {
    // Stored, and the track callback in place, before any state report can
    // come: a consume may follow the first notification at once.
    {
      auto slot = co_await ((*client).*step.params).lock();
      *slot = *answer;
    }
    (*pc)->on_track(client->on_recv_track());
  }
  // The watch holds the join's token, so once a later join cancels it, a Failed state no longer
  // counts as a lost link. The span is the one handle_transport stored in span_slot just before.
  room_client::watch_transport_state(*pc, step.direction, copy_span((*client).*step.span_slot), client,
                                     std::move(join_token));
  // For Send, the params are stored only after the watch is in place; handle_data_producers reads
  // them later in the join.
  if (producing) {
    auto slot = co_await ((*client).*step.params).lock();
    *slot = std::move(*answer);
  }
  {
    // The transport is published after its params, so within this sequence a reader that finds the
    // transport finds its params already stored.
    auto slot = co_await ((*client).*step.slot).lock();
    *slot = std::move(transport);
  }
  co_return Result{};
}

rt::Task<Result> handle_transport(std::shared_ptr<RoomClient> client, const TransportStep& step,
                                  rt::CancellationToken join_token) {
  util::log::debug(kLogTarget, "{}", step.debug_line);
  auto parenting = join_span_now(*client);
  const std::optional<Span> parent = co_await std::move(parenting);
  const Span span =
      tracer::global().start_span(step.span_name, std::nullopt, parent, LogComponent::Transport, CallLevel::Info);
  // The span is stored before create_transport because that function copies it from this slot for
  // the state watch. If the lock yields no guard, the span still times the step but the watch gets
  // none.
  if (auto g = ((*client).*step.span_slot).lock()) **g = span;
  auto creating = create_transport(client, step, std::move(join_token));
  auto created = co_await std::move(creating);
  // The error text is passed only on failure, which selects step.failed over step.done. The Result
  // itself is returned unchanged.
  Span::finish_with(tracer::global(), span,
                    created ? std::nullopt : std::optional<std::string>(created.error().display()), step.done,
                    step.failed);
  co_return created;
}

rt::Task<Result> handle_device_load(std::shared_ptr<RoomClient> client,
                                    std::vector<media::IceServerConfig> ice_servers) {
  util::log::debug(kLogTarget, "handle_device_load");
  auto parenting = join_span_now(*client);
  const std::optional<Span> parent = co_await std::move(parenting);
  const auto& info = client->config().deviceInfo;
  Attributes attributes;
  // When device info is absent, a quoted JSON string stands in, so the attribute is JSON text
  // either way.
  attributes.emplace("device",
                     AttributeValue::Text(info ? util::json::dump(*info) : std::string("\"device info not provided\"")));
  const Span span = tracer::global().start_span("Loading device capabilities", std::move(attributes), parent,
                                                LogComponent::Media, CallLevel::Info);
  // A failed request and a failed load share the single failure path below.
  auto asking = client->request_data(RequestMethod::GetRouterRtpCapabilities, json::object());
  auto answer = co_await std::move(asking);
  std::optional<SdkError> failure;
  if (!answer) {
    failure = std::move(answer.error());
  } else {
    // The device is built and loaded locally and stored only on success, so a failed load leaves
    // the slot unchanged.
    Device device(client->api());
    device.set_ice_servers(std::move(ice_servers));
    if (auto loaded = device.load(*answer); !loaded) {
      failure = std::move(loaded.error());
    } else {
      auto slot = co_await client->device.lock();
      *slot = std::move(device);
    }
  }
  if (failure) {
    Attributes error;
    error.emplace("error", AttributeValue::Text(failure->display()));
    tracer::global().end_span(span, CallLevel::Error, std::move(error), false,
                              "Failed to load device capabilities with an error.");
    co_return std::unexpected(std::move(*failure));
  }
  Attributes loaded;
  loaded.emplace("routerRTPCapabilities", AttributeValue::Text(util::json::dump(*answer)));
  // On success the span keeps its own level and records the full capability JSON returned by the
  // server.
  tracer::global().end_span(span, span.level, std::move(loaded), true, "Device Capabilities Loaded");
  co_return Result{};
}

rt::Task<Result> handle_request_entry(std::shared_ptr<RoomClient> client) {
  util::log::debug(kLogTarget, "handle_request_entry");
  auto parenting = join_span_now(*client);
  const std::optional<Span> parent = co_await std::move(parenting);
  const Span span =
      tracer::global().start_span("Requesting Entry", std::nullopt, parent, LogComponent::Meeting, CallLevel::Info);
  {
    // The span is published before the request goes out so that the handler of the entry response
    // can find and close it.
    auto slot = co_await client->entry_span.lock();
    *slot = span;
  }
  json data = json::object();
  data["displayName"] = client->config().participantName;
  auto asking = client->request_data(RequestMethod::RequestEntry, std::move(data));
  auto answer = co_await std::move(asking);
  if (answer) co_return Result{};  // the entry response closes the span
  std::optional<Span> still_open;
  {
    auto slot = co_await client->entry_span.lock();
    // Taking the span out with exchange means only one side ends it. If the response path already
    // took it, still_open is empty and nothing is logged, but the error is still returned.
    still_open = std::exchange(*slot, std::nullopt);
  }
  if (still_open) {
    const std::string text = answer.error().display();
    Attributes attributes;
    attributes.emplace("error", AttributeValue::Text(text));
    tracer::global().end_span(still_open, CallLevel::Error, std::move(attributes), false,
                              fmt::format("Entry request failed with error: {}", text));
  }
  co_return std::unexpected(std::move(answer.error()));
}

// The two data producers on the send transport, under the produce lock.
rt::Task<Result> handle_data_producers(std::shared_ptr<RoomClient> client) {
  // The permit is held for the whole routine, so channel creation, the SDP exchange and the
  // producer requests do not interleave with other work under produce_lock.
  auto permit = co_await client->produce_lock.lock();
  std::shared_ptr<WebRtcTransport> transport;
  {
    auto slot = co_await client->send_transport.lock();
    transport = *slot;
  }
  // A missing send transport, as when the Send step did not run, is logged but not an error; the
  // join goes on without data producers.
  if (!transport) {
    util::log::error(services::kLogTarget, "[datachannel] ERROR: no send transport for data producer");
    co_return Result{};
  }
  std::shared_ptr<SignalingClient> signaling;
  {
    auto slot = co_await client->signaling.lock();
    signaling = *slot;
  }
  if (!signaling) co_return std::unexpected(SdkError::websocket("Not connected"));

  // Two consecutive ids are taken from the shared counter, reliable first. A counter at 4 gives 4
  // and 5 and leaves 6 for the next channel.
  const std::uint16_t reliable_id = client->next_stream_id.fetch_add(1);
  const std::uint16_t unreliable_id = client->next_stream_id.fetch_add(1);
  // The same stream ids are passed to produce_data below, which pairs each local channel with the
  // producer requested from the server.
  auto opening = transport->create_data_channel(std::string(kReliableLabel), reliable_id, true, std::nullopt);
  auto reliable = co_await std::move(opening);
  if (!reliable) co_return std::unexpected(std::move(reliable.error()));
  // The watches are attached as soon as each channel exists, before any SDP exchange, so its
  // sender flag follows the channel from the start.
  services::watch_data_producer_state(*reliable, std::string(kReliableLabel), client->reliable_sender);
  opening = transport->create_data_channel(std::string(kUnreliableLabel), unreliable_id, false, std::uint16_t{0});
  auto unreliable = co_await std::move(opening);
  if (!unreliable) co_return std::unexpected(std::move(unreliable.error()));
  services::watch_data_producer_state(*unreliable, std::string(kUnreliableLabel), client->unreliable_sender);
  util::log::debug(services::kLogTarget,
                   "[datachannel] producer channels created: reliable(streamId={}) unreliable(streamId={})",
                   reliable_id, unreliable_id);

  const auto& pc = transport->peer_connection();
  // The offer is made after both channels exist. Its SDP text supplies both the DTLS parameters
  // and the base of the remote answer.
  auto offering = pc->create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) co_return std::unexpected(SdkError::rtc(fmt::format("produceData createOffer failed: {}",
                                                                  offer.error().display())));
  // The SDP is copied out before the offer is moved into set_local_description.
  const std::string offer_text = offer->sdp;
  auto setting_local = pc->set_local_description(std::move(*offer));
  auto local = co_await std::move(setting_local);
  if (!local) {
    co_return std::unexpected(
        SdkError::rtc(fmt::format("produceData setLocalDescription failed: {}", local.error().display())));
  }

  // Held to the end: a refused connect that only the transport can confirm
  // is confirmed once the answer is in, as no DTLS comes up before.
  ConnectClaim claim(client->send_connected, client->send_connect_unsettled);
  // Connect is sent only when the claim is won, with DTLS parameters taken from the offer.
  // Otherwise the step goes straight to producing.
  if (claim.won()) {
    json connect = json::object();
    connect["dtlsParameters"] = sdp::extract_dtls_parameters(offer_text);
    connect["transportId"] = transport->id();
    auto connecting = send_connect(claim, signaling, std::move(connect));
    auto connected = co_await std::move(connecting);
    // A refused connect hands the flag back, so the next producer connects
    // instead of sending over a transport that carries nothing.
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    // An unconfirmed claim skips the DTLS log line here; confirm_connect settles it after the
    // remote description is set.
    if (!claim.unconfirmed()) {
      util::log::debug(services::kLogTarget, "[datachannel] producer: send transport connected (DTLS)");
    }
  }

  // Both producers are requested over signalling with the transport id, their label and the stream
  // id of the matching local channel.
  auto producing = client->produce_data(signaling, transport->id(), std::string(kReliableLabel), reliable_id, true,
                                        std::nullopt);
  auto reliable_producer = co_await std::move(producing);
  if (!reliable_producer) co_return std::unexpected(std::move(reliable_producer.error()));
  producing = client->produce_data(signaling, transport->id(), std::string(kUnreliableLabel), unreliable_id, false,
                                   std::uint16_t{0});
  auto unreliable_producer = co_await std::move(producing);
  if (!unreliable_producer) co_return std::unexpected(std::move(unreliable_producer.error()));

  std::optional<json> params;
  {
    auto slot = co_await client->send_transport_params.lock();
    params = *slot;
  }
  // These are the Send params stored by create_transport. Without them no remote answer can be
  // built, and the step fails.
  if (!params) co_return std::unexpected(SdkError::rtc("No send transport params"));
  // The answer is built locally from the offer and the stored params; none is received from the
  // server.
  media::SessionDescription answer{media::SdpType::Answer, sdp::build_remote_answer(offer_text, *params)};
  auto setting_remote = pc->set_remote_description(std::move(answer));
  auto remote = co_await std::move(setting_remote);
  if (!remote) {
    co_return std::unexpected(
        SdkError::rtc(fmt::format("produceData setRemoteDescription failed: {}", remote.error().display())));
  }
  // This runs only after the remote description is set, since DTLS cannot come up before that. The
  // wait value is read from the atomic once, here.
  auto confirming = confirm_connect(claim, pc, client->connect_confirm_wait.load());
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));

  {
    // The producers are published only after every earlier step has succeeded, so a failure leaves
    // both slots as they were.
    auto slot = co_await client->reliable_producer.lock();
    *slot = DataProducer::create(*reliable_producer, kReliableLabel, std::move(*reliable));
  }
  {
    auto slot = co_await client->unreliable_producer.lock();
    *slot = DataProducer::create(*unreliable_producer, kUnreliableLabel, std::move(*unreliable));
  }
  util::log::debug(services::kLogTarget, "[datachannel] data producers ready: reliableId={} unreliableId={}",
                   *reliable_producer, *unreliable_producer);
  // Both senders are started, one for each flag value, on this coroutine's executor, and only once
  // both producers are in their slots.
  const auto ex = co_await rt::asio::this_coro::executor;
  services::start_data_sender(client, false, ex);
  services::start_data_sender(client, true, ex);
  co_return Result{};
}

}  // namespace

rt::Task<Result> RoomClient::join(JoinTarget room, std::optional<Span> parent) {
  // self keeps the client alive in the detached loops and step coroutines that it is passed to.
  auto self = shared_from_this();

  // ---- the server configuration
  auto url = utils::server_init_config_url(config_.signalingBaseUrl);
  // A bad URL, a failed fetch or an unreadable config ends the join before any client state is
  // written.
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto fetching = room_client::fetch_server_config(std::move(*url), room.token, room.room_id);
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto read = utils::read_server_init_config(*body);
  if (!read) co_return std::unexpected(std::move(read.error()));
  ServerInitConfig server = std::move(*read);
  {
    // baseUrl and the observability settings are stored before connecting, and the logger is then
    // configured for this room.
    auto slot = co_await base_url.lock();
    *slot = server.baseUrl;
  }
  {
    auto slot = co_await observability.lock();
    (*slot)["logs"] = json(server.observability.logs);
    (*slot)["traces"] = json(server.observability.traces);
    (*slot)["observability"] = server.observability.jwt ? json(*server.observability.jwt) : json(nullptr);
  }
  configure_logger(room.room_id, server.observability);

  // ---- signalling
  tracer::global().log("Meeting State: CONNECTING", std::nullopt, parent, LogComponent::Meeting, CallLevel::Info);
  // CONNECTING is emitted before the socket opens. A failed connect returns its error without
  // another state event from here.
  emit_event(room_event::MeetingStateChanged{"CONNECTING"});
  std::vector<media::IceServerConfig> ice_servers = utils::clone_ice_servers(server.iceServers);
  const std::string url_text =
      room_client::signaling_url(server, room, config_.participantId, config_.peer_type);
  util::log::info(message_loop::kLogTarget, "Connecting to signaling server: {}", signaling::redact_url(url_text));
  auto connecting = SignalingClient::connect(url_text);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // The client goes into the signalling slot before the loops and steps run;
  // handle_data_producers, for one, reads it from there.
  std::shared_ptr<SignalingClient> signaling_client = std::move(*connected);
  {
    auto slot = co_await signaling.lock();
    *slot = signaling_client;
  }
  emit_event(room_event::MeetingStateChanged{"CONNECTED"});

  // This join's loops stop with its own token; a previous join's, serving a
  // signalling client the slot no longer holds, stop now.
  const rt::CancellationToken token = shutdown.child();
  {
    // token is a child of shutdown, so shutting the client down also stops this join's loops. If
    // the lock yields no guard, the token is not stored and a previous token is not cancelled.
    auto slot = join_token.lock();
    if (slot) {
      if (**slot) (**slot)->cancel();
      **slot = token;
    }
  }
  {
    // Both subscriptions are opened here and moved into their loops. All three loops stop when
    // token is cancelled.
    auto notifications = signaling_client->subscribe_notifications();
    auto requests = signaling_client->subscribe_server_requests();
    const auto ex = co_await rt::asio::this_coro::executor;
    rt::spawn_detached(ex, message_loop::notification_loop(self, token, signaling_client, std::move(notifications)));
    rt::spawn_detached(ex, message_loop::server_request_loop(self, token, signaling_client, std::move(requests)));
    rt::spawn_detached(ex, message_loop::tick_loop(self, token));
  }

  // ---- device
  auto loading = handle_device_load(self, std::move(ice_servers));
  // The device must be loaded before the transports, because create_transport reads the ICE
  // servers from it.
  if (auto loaded = co_await std::move(loading); !loaded) co_return loaded;

  // ---- transports
  if (config_.produce_permitted) {
    auto creating = handle_transport(self, kSendStep, token);
    if (auto created = co_await std::move(creating); !created) co_return created;
  }
  if (config_.consume_permitted) {
    auto creating = handle_transport(self, kRecvStep, token);
    if (auto created = co_await std::move(creating); !created) co_return created;
  }

  // ---- entry, join request, local producers
  auto entering = handle_request_entry(self);
  // Entry comes first, then the join request, then local producers when permitted. The first
  // failure ends the join with that step's error.
  if (auto entered = co_await std::move(entering); !entered) co_return entered;
  auto joining = handle_join();
  if (auto joined_room = co_await std::move(joining); !joined_room) co_return joined_room;
  if (config_.produce_permitted) {
    auto producing = handle_produce();
    if (auto produced = co_await std::move(producing); !produced) co_return produced;
  }

  // ---- data producers
  auto opening = handle_data_producers(self);
  // This step runs even when producing is not permitted; with no send transport it returns success
  // at once.
  if (auto opened = co_await std::move(opening); !opened) co_return opened;

  emit_event(room_event::MeetingJoined{});
  // From here a lost link ends the room; the watch starts only now, so a
  // loss during the join fails the join instead and one just before this
  // point is still seen.
  joined.store(true);
  {
    const auto ex = co_await rt::asio::this_coro::executor;
    // watch_link shares the join's token, so a later join that cancels this one also stops its
    // link watch.
    rt::spawn_detached(ex, message_loop::watch_link(self, token, signaling_client));
  }
  util::log::info(kLogTarget, "RoomClient::join complete");
  co_return Result{};
}

}  // namespace teleop::sdk
