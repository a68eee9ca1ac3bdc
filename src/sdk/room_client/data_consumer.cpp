// Data consumers: the SCTP section negotiated once on the receive transport
// (with channels reserved for the first stream ids), the announced stream
// adopted or created, its callbacks registered and the consumer recorded.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "sdk/room_client/connect_claim.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/media.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdk/room_client/services.hpp"
#include "util/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::sdk {

namespace {

using json = nlohmann::json;
// Log target for the message loop's own failure line in consume_data_task. It is kept apart from
// the services target that consume_data logs under.
constexpr std::string_view kLoopTarget = "tarnwick::room_client::message_loop";

using room_client::adapter_failure;
using room_client::optional_debug;

// Accepts unsigned numbers and signed integers at zero or above. Floats, strings and booleans
// fail, so neither 3.0 nor "3" counts.
bool non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Yields the member only when `object` is an object holding `key` as a non-negative integer. A
// non-object, a missing member and a negative value all give nullopt alike, so callers fall back
// to their defaults: {"port": -1} leaves port at 5000.
std::optional<std::uint64_t> member_u64(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !non_negative_integer(*found)) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

namespace services {

// Only exact equality with kUnreliableLabel gives kUnreliable. No label, an empty label or any
// other text all count as reliable.
std::string_view reliability_of(const std::optional<std::string>& label) {
  return label && *label == kUnreliableLabel ? kUnreliable : kReliable;
}

std::expected<DataStreamParams, SdkError> read_data_stream_params(std::string_view id, const json& sctp) {
  const auto stream_id = member_u64(sctp, "streamId");
  if (!stream_id) {
    util::log::error(kLogTarget, "[datachannel] ERROR id={}: missing sctpStreamParameters.streamId (got {})", id,
                     sctp.dump());
    return std::unexpected(SdkError::rtc("newDataConsumer missing sctpStreamParameters.streamId"));
  }
  // The SCTP stream id is 16 bits, so 65535 passes and 65536 is refused rather than wrapped.
  if (*stream_id > 65535) {
    util::log::error(kLogTarget, "[datachannel] ERROR id={}: streamId {} exceeds u16", id, *stream_id);
    return std::unexpected(SdkError::rtc(fmt::format("sctpStreamParameters.streamId {} exceeds u16", *stream_id)));
  }
  DataStreamParams out;
  out.stream_id = static_cast<std::uint16_t>(*stream_id);
  const auto ordered = sctp.find("ordered");
  // Only a boolean false turns ordering off. An absent member, or a non-boolean such as the string
  // "false", leaves it ordered.
  out.ordered = ordered == sctp.end() || !ordered->is_boolean() || ordered->get<bool>();
  // The limit is truncated, never refused: 70000 becomes 70000 & 0xFFFF = 4464.
  if (const auto limit = member_u64(sctp, "maxRetransmits")) {
    out.max_retransmits = static_cast<std::uint16_t>(*limit & 0xFFFFu);
  }
  return out;
}

}  // namespace services

// Negotiates SCTP on the receive transport once. It reserves channels, adds a data-channel section
// to the remote SDP, applies offer then answer, and connects the transport if this caller wins the
// claim. The flag is set only at the very end, so any failure leaves the next call to try again.
rt::Task<RoomClient::Result> RoomClient::ensure_recv_data_transport() {
  auto self = shared_from_this();
  using room_client::kLogTarget;
  if (recv_sctp_negotiated.load(std::memory_order_acquire)) co_return Result{};
  auto negotiation = co_await recv_negotiation_lock.lock();
  // Checked again under the lock: a caller that waited here while another negotiated returns
  // without adding a second section.
  if (recv_sctp_negotiated.load(std::memory_order_acquire)) co_return Result{};

  std::shared_ptr<WebRtcTransport> transport;
  {
    // The transport is copied out and the slot lock released at once, so the long awaits below do
    // not hold the slot.
    auto slot = co_await recv_transport.lock();
    transport = *slot;
  }
  if (!transport) co_return std::unexpected(SdkError::rtc("No recv transport for SCTP"));

  {
    auto reserved = co_await reserved_recv_channels.lock();
    // Pre-creates channels for stream ids 0 through 15, with an empty label, ordered and no
    // retransmit limit; consume_data adopts them by id. An id that fails is only logged and left
    // unreserved.
    for (std::uint16_t stream_id = 0; stream_id < 16; ++stream_id) {
      auto creating = transport->create_data_channel("", stream_id, true, std::nullopt);
      auto made = co_await std::move(creating);
      if (!made) {
        util::log::warn(kLogTarget, "[datachannel] stream id {} not reserved: {}", stream_id, made.error().display());
        continue;
      }
      (*reserved)[stream_id] = std::move(*made);
    }
    util::log::debug(kLogTarget, "[datachannel] reserved {} recv SCTP stream id(s) ahead of newDataConsumer",
                     reserved->size());
  }

  // These defaults stand when the transport params lack sctpParameters, or its members are not
  // non-negative integers.
  std::uint64_t port = 5000;
  std::uint64_t max_message_size = 262144;
  std::optional<json> params;
  {
    auto slot = co_await recv_transport_params.lock();
    params = *slot;
  }
  if (params && params->is_object()) {
    const auto sctp = params->find("sctpParameters");
    if (sctp != params->end()) {
      port = member_u64(*sctp, "port").value_or(port);
      max_message_size = member_u64(*sctp, "maxMessageSize").value_or(max_message_size);
    }
  }
  std::string offer;
  bool added_section = false;
  {
    auto remote = co_await recv_remote_sdp.lock();
    // A remote SDP is built from the transport params on first use. Without params, negotiation
    // fails here.
    if (!*remote) {
      if (!params) co_return std::unexpected(SdkError::rtc("No recv transport params"));
      remote->emplace(RemoteSdp::from_transport(*params));
    }
    // Comparing section counts tells whether this call really added the section. A failed apply
    // then removes only a section this call put in.
    const std::size_t before = (*remote)->sections().size();
    (*remote)->add_datachannel_section(port, max_message_size);
    added_section = (*remote)->sections().size() != before;
    offer = (*remote)->build_offer();
  }
  util::log::debug(kLogTarget,
                   "[datachannel] recv SCTP negotiation: applying offer with m=application (sctp-port={} maxMsg={})",
                   port, max_message_size);

  const auto& pc = transport->peer_connection();
  auto applying = pc->set_remote_description(media::SessionDescription{media::SdpType::Offer, std::move(offer)});
  auto applied = co_await std::move(applying);
  if (!applied) {
    // Never applied: left in, a media consume's next offer would carry a
    // section the stack has not seen, and the retry adds it again anyway.
    if (added_section) {
      auto remote = co_await recv_remote_sdp.lock();
      // Drops the section only while the last section is still a data-channel one, so the rollback
      // never removes a media section.
      if (*remote && !(*remote)->sections().empty() && (*remote)->sections().back().is_data_channel) {
        (*remote)->drop_last_section();
      }
    }
    co_return std::unexpected(SdkError::rtc(adapter_failure("SCTP setRemoteDescription", applied.error())));
  }
  auto answering = pc->create_answer();
  auto answer = co_await std::move(answering);
  if (!answer) co_return std::unexpected(SdkError::rtc(adapter_failure("SCTP createAnswer", answer.error())));
  // Copied before the answer moves into set_local_description. The connect's DTLS parameters are
  // read from this copy.
  const std::string answer_text = answer->sdp;
  auto setting_local = pc->set_local_description(std::move(*answer));
  auto local = co_await std::move(setting_local);
  if (!local) co_return std::unexpected(SdkError::rtc(adapter_failure("SCTP setLocalDescription", local.error())));

  // Only the caller that wins the claim sends the connect. Any other caller goes straight to
  // marking the negotiation done.
  if (ConnectClaim claim(recv_connected, recv_connect_unsettled); claim.won()) {
    std::shared_ptr<SignalingClient> client;
    {
      auto slot = co_await signaling.lock();
      client = *slot;
    }
    if (client) {
      json connect = json::object();
      connect["dtlsParameters"] = sdp::extract_dtls_parameters(answer_text);
      connect["transportId"] = transport->id();
      // The negotiation lock is held across this wait, and across the one on
      // the transport after a refusal: a server that never answers would
      // hold every later consume with it, past the leave too.
      // Unless kept, the claim is handed back, so the next data consumer or
      // consume connects rather than skip a connect the SFU never received.
      auto connecting = send_connect(claim, client, std::move(connect), ConnectWait{shutdown, connect_wait.load()});
      auto connected = co_await std::move(connecting);
      // Either failure returns before the flag is stored, so the negotiation still counts as not
      // done.
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      auto confirming = confirm_connect(claim, pc, connect_confirm_wait.load(), shutdown);
      auto confirmed = co_await std::move(confirming);
      if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    }
    claim.keep();  // without a signalling client too: nobody to tell
  }
  // The release store pairs with the acquire loads at the top. A caller that sees true also sees
  // everything this negotiation wrote.
  recv_sctp_negotiated.store(true, std::memory_order_release);
  util::log::debug(kLogTarget, "[datachannel] recv SCTP negotiation complete");
  co_return Result{};
}

// Reads the stream parameters, makes sure SCTP is negotiated, and evicts any consumer already
// bound to the stream id. It then adopts a reserved channel or creates one, registers the
// callbacks, and records the consumer by id and by stream id.
rt::Task<std::expected<std::shared_ptr<DataConsumer>, SdkError>> RoomClient::consume_data(DataConsumerData data) {
  auto self = shared_from_this();
  using services::kLogTarget;
  util::log::debug(kLogTarget,
                   "[datachannel] consume_data START: id={} producerId={} peer={} label={} protocol={} "
                   "sctpStreamParameters={}",
                   data.id, data.dataProducerId, data.peerId, optional_debug(data.label), optional_debug(data.protocol),
                   data.sctpStreamParameters.dump());
  auto read = services::read_data_stream_params(data.id, data.sctpStreamParameters);
  // A bad streamId is refused here, before any negotiation starts.
  if (!read) co_return std::unexpected(std::move(read.error()));
  const services::DataStreamParams stream = *read;
  util::log::debug(kLogTarget, "[datachannel] parsed params id={}: streamId={} ordered={} maxRetransmits={}", data.id,
                   stream.stream_id, stream.ordered, optional_debug(stream.max_retransmits));

  // Every consume passes through here; after the first success this returns at the flag check.
  auto ensuring = ensure_recv_data_transport();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    util::log::error(kLogTarget, "[datachannel] ERROR id={}: ensure_recv_data_transport failed: {}", data.id,
                     ensured.error().display());
    co_return std::unexpected(std::move(ensured.error()));
  }

  std::shared_ptr<WebRtcTransport> transport;
  {
    auto slot = co_await recv_transport.lock();
    transport = *slot;
  }
  if (!transport) {
    util::log::error(kLogTarget, "[datachannel] ERROR id={}: no recv transport available", data.id);
    co_return std::unexpected(SdkError::rtc("No recv transport for consume_data"));
  }

  // A stream id met again now belongs to another announcement, often
  // another peer: the old consumer goes first, its channel closed, so no
  // message on the id is reported under the old peer.
  std::optional<std::string> bound;
  {
    auto held = co_await recv_stream_consumers.lock();
    // recv_stream_consumers maps each stream id to the consumer id that was last bound to it.
    if (const auto found = held->find(stream.stream_id); found != held->end()) bound = found->second;
  }
  if (bound) {
    std::shared_ptr<DataConsumer> old;
    {
      auto table = co_await data_consumers.write();
      // If the old id is already gone from data_consumers, nothing is extracted and no channel is
      // closed.
      if (auto node = table->extract(*bound)) old = std::move(node.mapped());
    }
    if (old) {
      util::log::debug(kLogTarget, "[datachannel] stream id {} rebound: dropping data consumer id={} of peer {}",
                       stream.stream_id, old->id, old->peerId);
      if (old->channel) {
        // The close is awaited and its result ignored. The new channel is set up only after the
        // old one's close has finished.
        auto closing = old->channel->close();
        (void)co_await std::move(closing);
      }
    }
  }

  std::shared_ptr<media::RtcDataChannel> channel;
  {
    auto reserved = co_await reserved_recv_channels.lock();
    // An adopted channel keeps its reserved settings: empty label, ordered, no limit. Only an id
    // with no reserved channel is created with the announced label, ordering and retransmit limit.
    if (auto node = reserved->extract(stream.stream_id)) {
      util::log::debug(kLogTarget, "[datachannel] adopting reserved stream id={}", stream.stream_id);
      channel = std::move(node.mapped());
    }
  }
  if (!channel) {
    auto creating = transport->create_data_channel(data.label.value_or(""), stream.stream_id, stream.ordered,
                                                   stream.max_retransmits);
    auto made = co_await std::move(creating);
    if (!made) {
      util::log::error(kLogTarget, "[datachannel] ERROR id={}: create_negotiated_data_channel failed: {}", data.id,
                       made.error().display());
      co_return std::unexpected(std::move(made.error()));
    }
    channel = std::move(*made);
  }

  // Reliability comes from the announced label, not from the channel, and is also captured by the
  // message callback.
  const std::string_view reliability = services::reliability_of(data.label);
  util::log::debug(kLogTarget, "[datachannel] channel created id={} streamId={} initialState={} reliability={}",
                   data.id, stream.stream_id, media::to_text(channel->ready_state()), reliability);
  // The callbacks capture the consumer's id and peer by value, so they report under this
  // announcement even if the id is later rebound.
  channel->on_open(services::on_data_consumer_open(data.id, data.peerId, data.label.value_or("")));
  channel->on_close(services::on_data_consumer_close(data.id, data.peerId));
  channel->on_message(
      services::on_data_consumer_message(data.id, data.peerId, std::string(reliability), event_sender()));

  auto consumer = std::make_shared<DataConsumer>(
      DataConsumer{data.id, data.dataProducerId, data.peerId, data.label, std::move(channel)});
  {
    // Stored under data.id; an existing entry with the same id is replaced.
    auto table = co_await data_consumers.write();
    (*table)[data.id] = consumer;
  }
  {
    auto held = co_await recv_stream_consumers.lock();
    (*held)[stream.stream_id] = data.id;
  }
  // The table size is read only when debug logging is on, so the read lock is skipped otherwise.
  if (util::log::enabled(kLogTarget, util::log::Level::Debug)) {
    std::size_t total = 0;
    {
      auto table = co_await data_consumers.read();
      total = table->size();
    }
    util::log::debug(kLogTarget,
                     "[datachannel] consume_data DONE: id={} peer={} streamId={} ordered={} reliability={} "
                     "totalConsumers={}",
                     data.id, data.peerId, stream.stream_id, stream.ordered, reliability, total);
  }
  co_return consumer;
}

namespace message_loop {

// The id is copied before data moves into consume_data, so the failure line can still name it. A
// failure is logged, then handed to note_consume_failure prefixed with "data consumer <id>: ". On
// success the result is dropped; the consumer lives on in data_consumers.
rt::Task<void> consume_data_task(std::shared_ptr<RoomClient> client, DataConsumerData data) {
  const std::string id = data.id;
  auto consuming = client->consume_data(std::move(data));
  auto consumed = co_await std::move(consuming);
  if (!consumed) {
    std::string text = consumed.error().display();
    util::log::error(kLoopTarget, "[datachannel] consume_data failed for id={}: {}", id, text);
    client->note_consume_failure(fmt::format("data consumer {}: {}", id, std::move(text)));
  }
}

}  // namespace message_loop

}  // namespace teleop::sdk
