// Publishing local tracks: the send transport's negotiation, its one connect,
// the "produce" request, and the webcam, microphone and camera entry points
// around it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/connect_claim.hpp"
#include "sdk/room_client/join.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdk/signalling/json_helpers.hpp"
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

using room_client::kMediaTarget;
using json = nlohmann::json;
using room_client::adapter_failure;

// Line by line, LF-split with a trailing CR dropped, as the offer reader does.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

struct VideoSection {
  std::size_t index = 0;
  std::string mid;
  std::size_t rids = 0;
  std::size_t ssrcs = 0;
  std::vector<std::string> extmaps;
  bool rejected = false;
  std::string direction;
};

// The video sections of `sdp`, for the diagnostics of a negotiation.
std::vector<VideoSection> video_sections(std::string_view sdp) {
  std::vector<VideoSection> out;
  std::size_t index = 0;
  bool in_video = false;
  bool any = false;
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      if (any) ++index;
      any = true;
      in_video = line.starts_with("m=video");
      if (in_video) {
        out.push_back(VideoSection{});
        out.back().index = index;
        out.back().rejected = line.find(" 0 ") != std::string_view::npos;
      }
      return;
    }
    if (!in_video) return;
    auto& s = out.back();
    if (line.starts_with("a=mid:")) {
      s.mid = std::string(line.substr(6));
    } else if (line.starts_with("a=rid:")) {
      ++s.rids;
    } else if (line.starts_with("a=ssrc:")) {
      ++s.ssrcs;
    } else if (line.starts_with("a=extmap:")) {
      s.extmaps.emplace_back(line.substr(9));
    } else if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive") {
      s.direction = std::string(line.substr(2));
    }
  });
  return out;
}

bool is_share_app_data(const json& app_data) {
  if (!app_data.is_object()) return false;
  const auto share = app_data.find("share");
  return share != app_data.end() && share->is_boolean() && share->get<bool>();
}

bool header_extensions_missing(const json& rtp_parameters) {
  if (!rtp_parameters.is_object()) return false;
  const json* found = find_header_extensions(rtp_parameters);
  return found == nullptr || !found->is_array() || found->empty();
}

// The send transport's state callbacks that replace the join's: a state
// line each, and a Failed state is a lost link as it is under the join's.
// The client is held weakly, as its own peer connection holds them.
struct SendStateWatch {
  std::weak_ptr<RoomClient> client;
  std::optional<rt::CancellationToken> join_token;

  void operator()(media::PeerConnectionState s) const {
    if (s == media::PeerConnectionState::Failed) room_client::report_transport_failed(client, join_token, "Send");
    util::log::info(kMediaTarget, "send transport PC state: {}", media::to_text(s));
  }
  void operator()(media::IceConnectionState s) const {
    if (s == media::IceConnectionState::Failed) room_client::report_transport_failed(client, join_token, "Send");
    util::log::info(kMediaTarget, "send transport ICE state: {}", media::to_text(s));
  }
};

std::optional<rt::CancellationToken> current_join_token(RoomClient& client) {
  auto g = client.join_token.lock();
  if (!g) return std::nullopt;
  return **g;
}

std::optional<Span> copy_current_span(util::NamedMutex<std::optional<Span>>& slot) {
  auto g = slot.lock();
  if (!g) return std::nullopt;
  return **g;
}

void end_inner_span(const Span& span, std::string_view message) {
  tracer::global().end_span(span, span.level, std::nullopt, true, message);
}

void finish_outer_span(const Span& span, const RoomClient::ProducerResult& result, std::string_view ok,
                       std::string_view failed) {
  std::optional<std::string> error;
  if (!result) error = result.error().display();
  Span::finish_with(tracer::global(), span, error, ok, failed);
}

// The server's producer from the moment "produce" goes out until the caller
// holds it. A caller may stop waiting at any await (a cancel, a time limit):
// the answer then reaches nobody, or names a producer no one is handed, and
// that producer would stay open on the server with nothing to send. Whichever
// side lets go of it last closes it, once.
struct ProducerHandover {
  std::mutex m;
  std::optional<std::string> id;  // once the answer named one
  bool abandoned = false;         // the produce ended without handing it on
  bool settled = false;           // handed on, or its close is under way

  // The answer's id; the id to close now when the produce was already given up.
  std::optional<std::string> answered(std::string producer_id) {
    std::lock_guard<std::mutex> lock(m);
    id = std::move(producer_id);
    return take_orphan();
  }
  // The produce ended without handing the producer on: the id to close now,
  // when the answer has come.
  std::optional<std::string> abandon() {
    std::lock_guard<std::mutex> lock(m);
    if (settled) return std::nullopt;
    abandoned = true;
    return take_orphan();
  }
  // Handed to the caller, or closed by the produce itself.
  void settle() {
    std::lock_guard<std::mutex> lock(m);
    settled = true;
  }

 private:
  std::optional<std::string> take_orphan() {
    if (!abandoned || settled || !id) return std::nullopt;
    settled = true;
    if (id->empty()) return std::nullopt;  // an answer without an id names nothing to close
    return id;
  }
};

// On the signalling client the producer was made on: after a room switch the
// slot holds another room's, where the id names nothing.
rt::Task<void> close_orphaned_producer(std::shared_ptr<SignalingClient> client, std::string producer_id) {
  util::log::warn(kMediaTarget, "produce_track: closing producer {}, whose produce was cut off before it completed",
                  producer_id);
  json data = json::object();
  data["producerId"] = std::move(producer_id);
  auto call = client->request(std::string(RequestMethod(RequestMethod::CloseProducer).as_str()), std::move(data));
  (void)co_await std::move(call);
}

std::string producer_id_of(const json& answer) {
  if (!answer.is_object()) return {};
  const auto id = answer.find("id");
  return id != answer.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// "produce" as a task of its own, so its answer is heard even when the
// produce that asked has stopped waiting.
rt::Task<void> request_produce(std::shared_ptr<SignalingClient> client, json data,
                               std::shared_ptr<ProducerHandover> handover,
                               rt::OneshotSender<SignalingClient::Outcome> reply) {
  auto call = client->request(std::string(RequestMethod(RequestMethod::Produce).as_str()), std::move(data));
  auto produced = co_await std::move(call);
  if (produced) {
    if (auto orphan = handover->answered(producer_id_of(*produced))) {
      auto closing = close_orphaned_producer(std::move(client), std::move(*orphan));
      co_await std::move(closing);
      co_return;
    }
  }
  (void)std::move(reply).send(std::move(produced));
}

// Held by the produce from the request on: ended without keep(), it gives
// the producer up, closing it if the answer has already named it.
class ProducerClaim {
 public:
  ProducerClaim(std::shared_ptr<ProducerHandover> handover, std::shared_ptr<SignalingClient> client,
                rt::asio::any_io_executor ex)
      : handover_(std::move(handover)), client_(std::move(client)), ex_(std::move(ex)) {}
  ProducerClaim(const ProducerClaim&) = delete;
  ProducerClaim& operator=(const ProducerClaim&) = delete;
  ~ProducerClaim() {
    auto orphan = handover_->abandon();
    if (!orphan) return;
    // When a runtime shutting down destroys the produce, this task is
    // destroyed unrun with the rest: the link goes with the runtime.
    rt::spawn_detached(ex_, close_orphaned_producer(client_, std::move(*orphan)));
  }
  void keep() { handover_->settle(); }

 private:
  std::shared_ptr<ProducerHandover> handover_;
  std::shared_ptr<SignalingClient> client_;
  rt::asio::any_io_executor ex_;
};

}  // namespace

rt::Task<bool> RoomClient::can_produce() {
  auto self = shared_from_this();
  auto call = mode();
  const ParticipantMode m = co_await std::move(call);
  co_return mode_may_produce(m);
}

rt::Task<void> RoomClient::close_producer(std::string producer_id) {
  auto self = shared_from_this();
  std::shared_ptr<SignalingClient> client;
  {
    auto slot = co_await signaling.lock();
    client = *slot;
  }
  if (!client) co_return;
  json data = json::object();
  data["producerId"] = std::move(producer_id);
  auto call = client->request(std::string(RequestMethod(RequestMethod::CloseProducer).as_str()), std::move(data));
  (void)co_await std::move(call);
}

rt::Task<RoomClient::ProducerResult> RoomClient::produce_track(
    std::shared_ptr<media::SampleTrack> track, std::vector<std::shared_ptr<media::SampleTrack>> extra_tracks,
    std::string kind, json app_data) {
  auto self = shared_from_this();
  auto permit = co_await produce_lock.lock();

  std::shared_ptr<WebRtcTransport> transport;
  {
    auto slot = co_await send_transport.lock();
    transport = *slot;
  }
  if (!transport) co_return std::unexpected(SdkError::rtc("No send transport"));
  std::shared_ptr<SignalingClient> client;
  {
    auto slot = co_await signaling.lock();
    client = *slot;
  }
  if (!client) co_return std::unexpected(SdkError::websocket("Not connected"));

  const media::MediaKind media_kind = media::MediaKind::from_name(kind);
  auto wrapped = media::WebRtcLocalTrack::make(track, media_kind);
  const bool is_share = is_share_app_data(app_data);
  util::log::debug(kMediaTarget, "produce_track: adding {} track to PC (is_share={}, extra_encodings={})", kind,
                   is_share, extra_tracks.size());
  const auto& pc = transport->peer_connection();

  auto adding = pc->add_track(wrapped, {});
  auto sender = co_await std::move(adding);
  if (!sender) co_return std::unexpected(SdkError::rtc(adapter_failure("add_track", sender.error())));
  for (std::size_t i = 0; i < extra_tracks.size(); ++i) {
    auto layer = media::WebRtcLocalTrack::make(extra_tracks[i], media_kind);
    auto encoding = (*sender)->add_encoding(std::move(layer));
    auto added = co_await std::move(encoding);
    if (!added) {
      co_return std::unexpected(SdkError::rtc(fmt::format("add_encoding[{}] failed: {}", i, added.error().display())));
    }
    util::log::debug(kMediaTarget, "produce_track: registered simulcast encoding #{} of {}", i + 1,
                     extra_tracks.size());
  }
  {
    auto counting = (*sender)->encoding_count();
    (void)co_await std::move(counting);
  }
  const SendStateWatch watch{weak_from_this(), current_join_token(*this)};
  pc->on_ice_connection_state_change([watch](media::IceConnectionState s) { watch(s); });
  pc->on_peer_connection_state_change([watch](media::PeerConnectionState s) { watch(s); });

  auto offering = pc->create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) co_return std::unexpected(SdkError::rtc(adapter_failure("createOffer", offer.error())));
  // Every later step reads this one copy, never the peer connection's
  // description, which a later negotiation may already have replaced.
  const std::string offer_text = offer->sdp;
  for (const auto& s : video_sections(offer_text)) {
    util::log::debug(kMediaTarget, "produce_track: OFFER m={} mid={} (video) rids={} ssrcs={} extmaps={} ({})", s.index,
                     s.mid, s.rids, s.ssrcs, s.extmaps.size(), fmt::join(s.extmaps, " | "));
  }
  auto setting_local = pc->set_local_description(media::SessionDescription{media::SdpType::Offer, offer_text});
  auto local = co_await std::move(setting_local);
  if (!local) co_return std::unexpected(SdkError::rtc(adapter_failure("setLocalDescription", local.error())));

  // Held to the end: a refused connect that only the transport can confirm
  // is confirmed once the answer is in, as no DTLS comes up before.
  ConnectClaim claim(send_connected, send_connect_unsettled);
  if (claim.won()) {
    json connect = json::object();
    connect["dtlsParameters"] = sdp::extract_dtls_parameters(offer_text);
    connect["transportId"] = transport->id();
    util::log::info(kMediaTarget, "produce_track: connecting send transport (DTLS handshake)");
    auto connecting = send_connect(claim, client, std::move(connect));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (!claim.unconfirmed()) util::log::info(kMediaTarget, "produce_track: send transport connected");
  }

  const auto target_mid = sdp::find_mid_for_kind(offer_text, kind);
  util::log::debug(kMediaTarget, "produce_track: extracting RTP params for kind={} target_mid={}", kind,
                   target_mid ? fmt::format("Some(\"{}\")", *target_mid) : std::string("None"));
  auto read = sdp::extract_rtp_params_from_offer(
      offer_text, kind, target_mid ? std::optional<std::string_view>(*target_mid) : std::nullopt);
  if (!read) co_return std::unexpected(std::move(read.error()));
  json rtp_parameters = std::move(*read);
  if (header_extensions_missing(rtp_parameters)) {
    json merged = sdp::extmaps_for_kind(offer_text, kind);
    util::log::warn(kMediaTarget,
                    "produce_track: target m-line had 0 extmap entries; merging {} extensions from other {} m-lines "
                    "(is_share={})",
                    merged.size(), kind, is_share);
    rtp_parameters["headerExtensions"] = std::move(merged);
  }
  std::optional<json> router_capabilities;
  {
    auto slot = co_await device.lock();
    if (*slot && (*slot)->router_rtp_capabilities()) router_capabilities = *(*slot)->router_rtp_capabilities();
  }
  sdp::produce_header_extensions(rtp_parameters, kind, router_capabilities);
  apply_encoding_bitrates(rtp_parameters, kind, config_.video_settings);

  // Read before "produce" goes out: without them no answer can be built, and
  // a producer announced first would stay open on the server.
  std::optional<json> transport_params;
  {
    auto slot = co_await send_transport_params.lock();
    transport_params = *slot;
  }
  if (!transport_params) co_return std::unexpected(SdkError::rtc("No send transport params"));

  json data = json::object();
  data["appData"] = app_data;
  data["kind"] = kind;
  data["rtpParameters"] = std::move(rtp_parameters);
  data["transportId"] = transport->id();
  if (is_share) {
    util::log::debug(kMediaTarget, "produce_track: SHARE signaling produce payload: {}", json_value_to_string(data));
  }
  auto ex = co_await rt::asio::this_coro::executor;
  auto handover = std::make_shared<ProducerHandover>();
  ProducerClaim producer_claim(handover, client, ex);
  auto reply = rt::oneshot<SignalingClient::Outcome>();
  rt::spawn_detached(ex, request_produce(client, std::move(data), handover, std::move(reply.first)));
  auto answer_wait = reply.second.recv();
  auto got = co_await std::move(answer_wait);
  // Without an answer only when the request's task was destroyed unrun.
  if (!got) co_return std::unexpected(SdkError::channel_closed());
  auto produced = std::move(*got);
  if (!produced) co_return std::unexpected(std::move(produced.error()));
  std::string producer_id = producer_id_of(*produced);
  util::log::debug(kMediaTarget, "produce_track: server assigned producer_id={} kind={} is_share={} resp={}",
                   producer_id, kind, is_share, json_value_to_string(*produced));

  const std::string answer = sdp::build_remote_answer(offer_text, *transport_params);
  for (const auto& s : video_sections(answer)) {
    util::log::debug(kMediaTarget, "produce_track: ANSWER m={} (video) {} direction={}", s.index,
                     s.rejected ? "REJECTED (port=0)" : "accepted",
                     s.direction.empty() ? std::string("sendrecv(default)") : s.direction);
  }
  auto setting_remote = pc->set_remote_description(media::SessionDescription{media::SdpType::Answer, answer});
  auto remote = co_await std::move(setting_remote);
  if (!remote) {
    const std::string why = remote.error().display();
    util::log::debug(kMediaTarget,
                     "produce_track: setRemoteDescription failed for kind={} producer_id={} — closing orphaned "
                     "server-side producer before erroring: {}",
                     kind, producer_id, why);
    auto closing = close_producer(producer_id);
    co_await std::move(closing);
    producer_claim.keep();  // closed here, before the error returns
    co_return std::unexpected(SdkError::rtc(fmt::format("setRemoteDescription failed: {}", why)));
  }
  util::log::debug(kMediaTarget, "produce_track: setRemoteDescription(answer) succeeded for kind={} is_share={}", kind,
                   is_share);
  auto confirming = confirm_connect(claim, pc, connect_confirm_wait.load());
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    // A producer on a transport that carries nothing would be handed out as
    // working.
    auto closing = close_producer(producer_id);
    co_await std::move(closing);
    producer_claim.keep();
    co_return std::unexpected(std::move(confirmed.error()));
  }
  producer_claim.keep();
  auto producer = std::make_shared<Producer>();
  producer->id = std::move(producer_id);
  producer->kind = std::move(kind);
  producer->app_data = std::move(app_data);
  producer->track = std::move(track);
  producer->sender = std::move(*sender);
  co_return producer;
}

rt::Task<RoomClient::Result> RoomClient::handle_produce() {
  auto self = shared_from_this();
  if (switching.load(std::memory_order_acquire)) {
    util::log::info(room_client::kLogTarget, "handle_produce: skipped — switching_room in progress");
    co_return Result{};
  }
  util::log::info(room_client::kLogTarget, "handle_produce: mic_enabled={} webcam_enabled={}", config_.micEnabled,
                  config_.webcamEnabled);
  if (config_.webcamEnabled) {
    std::shared_ptr<media::SampleTrack> custom;
    {
      auto slot = co_await custom_video_track.lock();
      custom = std::exchange(*slot, nullptr);
    }
    util::log::info(room_client::kLogTarget, "handle_produce: enabling webcam (custom_track={})", custom != nullptr);
    auto enabling = enable_webcam_with_encodings(std::move(custom), {});
    auto r = co_await std::move(enabling);
    if (!r) co_return r;
  }
  if (config_.micEnabled) {
    std::shared_ptr<media::SampleTrack> custom;
    {
      auto slot = co_await custom_mic_track.lock();
      custom = std::exchange(*slot, nullptr);
    }
    util::log::info(room_client::kLogTarget, "handle_produce: enabling mic (custom_track={})", custom != nullptr);
    auto enabling = enable_mic(std::move(custom));
    auto r = co_await std::move(enabling);
    if (!r) co_return r;
  }
  co_return Result{};
}

namespace {
// The slot's producer taken out, closed on the server and announced gone;
// the slot stays locked meanwhile so no second publisher slips in between.
rt::Task<void> retire_prior(RoomClient& client, rt::AsyncMutex<std::shared_ptr<Producer>>& slot, std::string_view kind,
                            std::string_view warning_prefix) {
  auto held = co_await slot.lock();
  std::shared_ptr<Producer> prior = std::exchange(*held, nullptr);
  if (!prior) co_return;
  util::log::warn(kMediaTarget, "{}: closing prior {} producer {} before publishing a new one", warning_prefix, kind,
                  prior->id);
  auto closing = client.close_producer(prior->id);
  co_await std::move(closing);
  client.emit_event(room_event::RemoveProducer{prior->id, std::string(kind)});
}
}  // namespace

rt::Task<RoomClient::Result> RoomClient::enable_webcam_with_encodings(
    std::shared_ptr<media::SampleTrack> custom_track, std::vector<std::shared_ptr<media::SampleTrack>> extra_tracks) {
  auto self = shared_from_this();
  auto checking = can_produce();
  if (!co_await std::move(checking)) {
    auto reading = mode();
    const ParticipantMode m = co_await std::move(reading);
    util::log::warn(kMediaTarget, "enable_webcam: skipped — mode={} does not permit produce", m.name());
    co_return Result{};
  }
  util::log::debug(kMediaTarget, "enable_webcam_with_encodings: extra_layer_count={}", extra_tracks.size());
  const std::optional<Span> parent = copy_current_span(current_span);
  const Span outer = tracer::global().start_span("Generating configurations for video stream", std::nullopt, parent,
                                                 LogComponent::Media, CallLevel::Info);
  auto retiring = retire_prior(*this, video_producer, "video", "enable_webcam");
  co_await std::move(retiring);

  const bool custom = custom_track != nullptr;
  Attributes attributes;
  attributes.emplace("config", AttributeValue::Text(custom ? "Custom video track provided"
                                                           : "Custom Video Track not provided"));
  const Span inner = tracer::global().start_span(custom ? "Utilising provided custom track" : "Creating Video Track",
                                                 std::move(attributes), parent, LogComponent::Media, CallLevel::Info);
  auto track = custom ? std::move(custom_track) : builtin_video_track();
  end_inner_span(inner, custom ? "Custom track applied" : "Video track created");

  auto producing = produce_track(std::move(track), std::move(extra_tracks), "video", json::object());
  auto produced = co_await std::move(producing);
  finish_outer_span(outer, produced, "Video stream configurations generated",
                    "Failed to generate video stream configurations");
  if (!produced) co_return std::unexpected(std::move(produced.error()));
  const std::string id = (*produced)->id;
  {
    auto slot = co_await video_producer.lock();
    *slot = std::move(*produced);
  }
  emit_event(room_event::AddProducer{id, "video"});
  co_return Result{};
}

rt::Task<RoomClient::Result> RoomClient::enable_mic(std::shared_ptr<media::SampleTrack> custom_track) {
  auto self = shared_from_this();
  auto checking = can_produce();
  if (!co_await std::move(checking)) {
    auto reading = mode();
    const ParticipantMode m = co_await std::move(reading);
    util::log::warn(kMediaTarget, "enable_mic: skipped — mode={} does not permit produce", m.name());
    co_return Result{};
  }
  const bool custom = custom_track != nullptr;
  util::log::info(kMediaTarget, "enable_mic: custom_track={}", custom);
  const std::optional<Span> parent = copy_current_span(current_span);
  const Span outer = tracer::global().start_span("Starting Audio Stream transmission", std::nullopt, parent,
                                                 LogComponent::Media, CallLevel::Info);
  auto retiring = retire_prior(*this, audio_producer, "audio", "enable_mic");
  co_await std::move(retiring);

  Attributes attributes;
  attributes.emplace("config",
                     AttributeValue::Text(custom ? "Custom audio track provided" : "Custom Audio is not provided"));
  const Span inner = tracer::global().start_span(custom ? "Utilising provided custom track" : "Creating Audio Track",
                                                 std::move(attributes), parent, LogComponent::Media, CallLevel::Info);
  std::shared_ptr<media::SampleTrack> track;
  if (custom) {
    track = std::move(custom_track);
  } else {
    util::log::warn(kMediaTarget,
                    "enable_mic: no custom track — producing silence. Pass a MicrophoneTrack for real audio.");
    track = builtin_audio_track();
  }
  end_inner_span(inner, custom ? "Custom track applied" : "Audio track created");

  auto producing = produce_track(std::move(track), {}, "audio", json::object());
  auto produced = co_await std::move(producing);
  finish_outer_span(outer, produced, "Audio stream transmission started", "Failed to start audio stream transmission");
  if (!produced) co_return std::unexpected(std::move(produced.error()));
  const std::string id = (*produced)->id;
  {
    auto slot = co_await audio_producer.lock();
    *slot = std::move(*produced);
  }
  util::log::info(kMediaTarget, "enable_mic: producer_id={}", id);
  emit_event(room_event::AddProducer{id, "audio"});
  co_return Result{};
}

rt::Task<RoomClient::ProducerResult> RoomClient::publish_video_track(std::shared_ptr<media::SampleTrack> track,
                                                                     std::string label) {
  auto self = shared_from_this();
  auto checking = can_produce();
  if (!co_await std::move(checking)) {
    auto reading = mode();
    const ParticipantMode m = co_await std::move(reading);
    co_return std::unexpected(
        SdkError::rtc(fmt::format("publish_video_track: mode={} does not permit produce", m.name())));
  }
  json app_data = json::object();
  app_data["label"] = std::move(label);
  auto producing = produce_track(std::move(track), {}, "video", std::move(app_data));
  auto produced = co_await std::move(producing);
  if (!produced) co_return produced;
  {
    auto map = co_await producers.lock();
    (*map)[(*produced)->id] = *produced;
  }
  util::log::info(kMediaTarget, "publish_video_track: producer_id={}", (*produced)->id);
  emit_event(room_event::AddProducer{(*produced)->id, "video"});
  co_return produced;
}

}  // namespace teleop::sdk
