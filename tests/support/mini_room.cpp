#include "mini_room.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "media/abs_capture_time.hpp"
#include "rt/cancellation.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdk/signalling/device.hpp"
#include "sdk/signalling/remote_sdp.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "sdk/signalling/transport.hpp"

namespace teleop::testsupport {

using nlohmann::json;

namespace {

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::string text_or(const json& j, const char* key, std::string fallback) {
  const json* m = member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : fallback;
}
std::uint64_t unsigned_or(const json& j, const char* key, std::uint64_t fallback) {
  const json* m = member(j, key);
  return m != nullptr && m->is_number_unsigned() ? m->get<std::uint64_t>() : fallback;
}

}  // namespace

struct MiniClient::State {
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<media::RtcApi> api;
  std::string url;
  std::string peer_id;
  MiniOptions options;
  rt::CancellationToken stop;

  std::shared_ptr<sdk::SignalingClient> signaling;
  std::optional<sdk::Device> device;
  std::shared_ptr<sdk::WebRtcTransport> send_transport;
  std::shared_ptr<sdk::WebRtcTransport> recv_transport;
  json send_params;
  json recv_params;
  std::optional<sdk::RemoteSdp> recv_sdp;  // touched by the consumer task only
  std::map<std::uint16_t, std::shared_ptr<media::RtcDataChannel>> reserved;  // likewise
  std::shared_ptr<sdk::DataProducer> reliable;
  std::shared_ptr<sdk::DataProducer> unreliable;
  bool left = false;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<MiniConsumer> consumers;
  std::vector<std::shared_ptr<const sdk::ProtoNotification>> notifications;
  std::vector<std::string> errors;
  int open_producers = 0;
  int open_consumers = 0;
  std::vector<MiniVideoConsumer> video_consumers;
  bool receive_connected = false;  // touched by the consumer task only
  std::set<std::string> closed_consumers;  // by consumerClosed

  // Under `m`: notes `id` as closed; the track of its video consumer, if set
  // up, for the caller to end outside the lock.
  std::shared_ptr<media::RemoteRtpTrack> close_consumer(const std::string& id) {
    closed_consumers.insert(id);
    for (const auto& c : video_consumers)
      if (c.id == id) return c.track;
    return nullptr;
  }

  void note_error(std::string e) {
    std::lock_guard<std::mutex> g(m);
    errors.push_back(std::move(e));
    cv.notify_all();
  }
};

namespace {

using StatePtr = std::shared_ptr<MiniClient::State>;
constexpr std::uint16_t kReservedStreams = 16;
template <class T>
using Outcome = std::expected<T, std::string>;

rt::Task<Outcome<json>> request(StatePtr s, std::string method, json data) {
  auto r = co_await rt::timeout(s->signaling->request(method, std::move(data)), MiniClient::kStepLimit);
  if (!r) co_return std::unexpected(method + ": no answer in time");
  if (!*r) co_return std::unexpected(method + ": " + r->error().display());
  co_return std::move(**r);
}

template <class T>
rt::Task<Outcome<T>> adapter(std::string what, media::RtcTask<T> task) {
  auto r = co_await rt::timeout(std::move(task), MiniClient::kStepLimit);
  if (!r) co_return std::unexpected(what + ": no result in time");
  if (!*r) co_return std::unexpected(what + ": " + r->error().display());
  if constexpr (std::is_void_v<T>) {
    co_return Outcome<void>{};
  } else {
    co_return std::move(**r);
  }
}

rt::Task<Outcome<std::shared_ptr<media::RtcDataChannel>>> data_channel(std::shared_ptr<sdk::WebRtcTransport> t,
                                                                        std::string label, std::uint16_t stream_id,
                                                                        bool ordered,
                                                                        std::optional<std::uint16_t> max_retransmits) {
  auto r = co_await t->create_data_channel(label, stream_id, ordered, max_retransmits);
  if (!r) co_return std::unexpected(fmt::format("data channel {} on {}: {}", label, stream_id, r.error().display()));
  co_return std::move(*r);
}

rt::Task<Outcome<std::shared_ptr<sdk::WebRtcTransport>>> make_transport(StatePtr s, bool consuming) {
  json body = {{"consuming", consuming},
               {"forceTcp", false},
               {"producing", !consuming},
               {"sctpCapabilities", s->device->sctp_capabilities()}};
  auto params = co_await request(s, std::string("createWebRtcTransport"), std::move(body));
  if (!params) co_return std::unexpected(params.error());
  const json* id = member(*params, "id");
  if (id == nullptr || !id->is_string()) co_return std::unexpected(std::string("createWebRtcTransport: no id"));
  media::RtcPeerConnectionConfig config;
  config.ice_servers = s->device->ice_servers();
  auto pc = co_await adapter(std::string("peer connection"), s->api->create_peer_connection(std::move(config)));
  if (!pc) co_return std::unexpected(pc.error());
  {
    std::lock_guard<std::mutex> g(s->m);
    (consuming ? s->recv_params : s->send_params) = *params;
  }
  co_return sdk::WebRtcTransport::create(id->get<std::string>(),
                                         consuming ? sdk::TransportDirection::Recv : sdk::TransportDirection::Send,
                                         std::move(*pc));
}

void count_open(const StatePtr& s, const std::shared_ptr<media::RtcDataChannel>& ch, int MiniClient::State::*counter) {
  std::weak_ptr<MiniClient::State> weak = s;
  auto bump = [weak, counter] {
    if (auto st = weak.lock()) {
      std::lock_guard<std::mutex> g(st->m);
      ++((*st).*counter);
      st->cv.notify_all();
    }
  };
  ch->on_open(bump);
  // A channel may have opened before the handler was set.
  if (ch->ready_state() == media::DataChannelState::Open) bump();
}

// The receive transport's offer, written from every consumer so far, set
// and answered; the first negotiation also opens the data section and
// connects the transport. `video` is a video consumer's announcement to add.
rt::Task<Outcome<void>> negotiate_receive(StatePtr s, std::shared_ptr<sdk::WebRtcTransport> transport, json params,
                                          const json* video) {
  const auto& pc = transport->peer_connection();
  if (!s->recv_sdp) {
    // webrtcbin refuses a stream id above 0 once the data section is
    // negotiated and until it learns the association's stream count, which
    // it may never do; channels made before the negotiation are kept. So the
    // first stream ids are reserved now and adopted as they are announced.
    for (std::uint16_t id = 0; id < kReservedStreams; ++id) {
      auto r = co_await data_channel(transport, "", id, true, std::nullopt);
      if (!r) co_return std::unexpected(r.error());
      s->reserved.emplace(id, std::move(*r));
    }
    s->recv_sdp.emplace(sdk::RemoteSdp::from_transport(params));
    const json* sctp = member(params, "sctpParameters");
    s->recv_sdp->add_datachannel_section(sctp != nullptr ? unsigned_or(*sctp, "port", 5000) : 5000,
                                         sctp != nullptr ? unsigned_or(*sctp, "maxMessageSize", 262144) : 262144);
  }
  if (video != nullptr) {
    const json* rtp = member(*video, "rtpParameters");
    auto added = s->recv_sdp->add_receive_section("video", rtp != nullptr ? *rtp : json(), text_or(*video, "id", ""));
    if (!added) co_return std::unexpected("receive section: " + added.error().display());
  }
  media::SessionDescription offer{media::SdpType::Offer, s->recv_sdp->build_offer()};
  if (auto r = co_await adapter(std::string("receive offer"), pc->set_remote_description(offer)); !r)
    co_return std::unexpected(r.error() + "\n" + offer.sdp);
  auto answer = co_await adapter(std::string("receive answer"), pc->create_answer());
  if (!answer) co_return std::unexpected(answer.error());
  const auto answer_sdp = answer->sdp;
  if (auto r = co_await adapter(std::string("receive local answer"), pc->set_local_description(std::move(*answer))); !r)
    co_return std::unexpected(r.error() + "\n" + offer.sdp + "\n" + answer_sdp);
  if (!s->receive_connected) {
    json body = {{"dtlsParameters", sdk::sdp::extract_dtls_parameters(answer_sdp)}, {"transportId", transport->id()}};
    auto connected = co_await request(s, std::string("connectWebRtcTransport"), std::move(body));
    if (!connected) co_return std::unexpected(connected.error());
    s->receive_connected = true;
  }
  co_return Outcome<void>{};
}

// The receive transport and its parameters as the join stored them, read
// under the lock: an announcement reaches a consumer set-up through the
// network, which orders nothing between threads.
std::pair<std::shared_ptr<sdk::WebRtcTransport>, json> receive_side(MiniClient::State& s) {
  std::lock_guard<std::mutex> g(s.m);
  return {s.recv_transport, s.recv_params};
}

// The video-consumer set-up: the receive section, resumeConsumer, the
// receiver track of the consumer's mid and a receiver over it.
rt::Task<Outcome<void>> consume_video(StatePtr s, json data) {
  auto [transport, params] = receive_side(*s);
  if (!transport) co_return std::unexpected(std::string("newConsumer without a receive transport"));
  const json* rtp = member(data, "rtpParameters");
  if (rtp == nullptr) co_return std::unexpected("newConsumer without rtpParameters: " + data.dump());
  if (auto r = co_await negotiate_receive(s, transport, params, &data); !r) co_return std::unexpected(r.error());
  MiniVideoConsumer c;
  c.id = text_or(data, "id", "");
  c.producer_id = text_or(data, "producerId", "");
  c.mid = s->recv_sdp->sections().back().mid;
  std::optional<std::uint8_t> stamp_id;
  if (const json* exts = member(*rtp, "headerExtensions"); exts != nullptr && exts->is_array()) {
    for (const auto& e : *exts) {
      if (text_or(e, "uri", "") == media::kAbsCaptureTimeUri && unsigned_or(e, "id", 0) > 0)
        stamp_id = static_cast<std::uint8_t>(unsigned_or(e, "id", 0));
    }
  }
  auto remote = co_await rt::timeout(transport->peer_connection()->get_receiver_track_by_mid(c.mid),
                                     MiniClient::kStepLimit);
  if (!remote || !*remote) co_return std::unexpected("no receiver track for mid " + c.mid);
  auto any = (**remote)->as_any();
  auto* web = std::any_cast<media::WebRtcRemoteTrack*>(&any);
  if (web == nullptr) co_return std::unexpected(std::string("a receiver track of another adapter"));
  c.track = (*web)->inner();
  auto video = media::RemoteVideo::create(c.track, stamp_id.has_value(), stamp_id.value_or(0));
  if (!video) co_return std::unexpected(std::string("the decoder did not start"));
  c.video = std::move(*video);
  c.stamped = stamp_id.has_value();
  // Resuming asks the producer for a keyframe: it has to find the transport
  // up, or the receiver waits for the encoder's own next keyframe.
  const auto until = std::chrono::steady_clock::now() + MiniClient::kStepLimit;
  while (transport->peer_connection()->connection_state() != media::PeerConnectionState::Connected) {
    if (std::chrono::steady_clock::now() > until) co_return std::unexpected(std::string("receive transport: not connected in time"));
    co_await rt::sleep(std::chrono::milliseconds(10));
  }
  json resume = {{"consumerId", c.id}};
  if (auto r = co_await request(s, std::string("resumeConsumer"), std::move(resume)); !r)
    co_return std::unexpected(r.error());
  std::shared_ptr<media::RemoteRtpTrack> ended;
  {
    std::lock_guard<std::mutex> g(s->m);
    // Closed by the SFU while it was being set up: its reader ends at once.
    if (s->closed_consumers.contains(c.id)) ended = c.track;
    s->video_consumers.push_back(std::move(c));
    s->cv.notify_all();
  }
  if (ended) ended->end();
  co_return Outcome<void>{};
}

// The data-consumer set-up: the first one negotiates the data section of the
// receive transport and connects it.
rt::Task<Outcome<void>> consume_data(StatePtr s, json data) {
  const json* sp = member(data, "sctpStreamParameters");
  const json* stream = sp != nullptr ? member(*sp, "streamId") : nullptr;
  if (stream == nullptr || !stream->is_number_unsigned() || stream->get<std::uint64_t>() > 65535)
    co_return std::unexpected("newDataConsumer without a stream id: " + data.dump());
  auto [transport, params] = receive_side(*s);
  if (!transport) co_return std::unexpected(std::string("newDataConsumer without a receive transport"));
  MiniConsumer c;
  c.id = text_or(data, "id", "");
  c.data_producer_id = text_or(data, "dataProducerId", "");
  c.peer_id = text_or(data, "peerId", "");
  c.label = text_or(data, "label", "");
  c.stream_id = static_cast<std::uint16_t>(stream->get<std::uint64_t>());
  if (const json* o = member(*sp, "ordered"); o != nullptr && o->is_boolean()) c.ordered = o->get<bool>();
  if (const json* r = member(*sp, "maxRetransmits"); r != nullptr && r->is_number_unsigned())
    c.max_retransmits = static_cast<std::uint16_t>(r->get<std::uint64_t>());

  if (!s->recv_sdp) {
    auto r = co_await negotiate_receive(s, transport, params, nullptr);
    if (!r) co_return std::unexpected(r.error());
  }
  std::expected<std::shared_ptr<media::RtcDataChannel>, std::string> ch;
  if (auto it = s->reserved.find(c.stream_id); it != s->reserved.end()) {
    ch = it->second;
    s->reserved.erase(it);
  } else {
    ch = co_await data_channel(transport, c.label, c.stream_id, c.ordered, c.max_retransmits);
  }
  if (!ch) co_return std::unexpected(ch.error());
  c.channel = *ch;
  if (s->options.on_message) {
    // The handler's copy leaves the channel out: the channel holds the
    // handler, and a handle back would keep both alive for good.
    auto handler = s->options.on_message;
    MiniConsumer about = c;
    about.channel.reset();
    (*ch)->on_message([handler, about](media::RtcDataChannelMessage m) { handler(about, m); });
  }
  count_open(s, *ch, &MiniClient::State::open_consumers);
  std::lock_guard<std::mutex> g(s->m);
  s->consumers.push_back(std::move(c));
  s->cv.notify_all();
  co_return Outcome<void>{};
}

template <class T>
rt::Task<std::optional<typename rt::BroadcastReceiver<T>::Result>> next_or_stop(rt::BroadcastReceiver<T>& rx,
                                                                                rt::CancellationToken stop) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto r = co_await rt::on_strand(rx.recv() || stop.cancelled());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Server requests, one at a time: newDataConsumer is answered, then served.
rt::Task<void> serve_requests(StatePtr s, rt::BroadcastReceiver<sdk::ProtoServerRequest> rx) {
  auto stop = s->stop;
  for (;;) {
    auto r = co_await next_or_stop(rx, stop);
    if (!r || !*r) co_return;
    const auto& req = ***r;
    if (req.method != "newDataConsumer" && req.method != "newConsumer") {
      (void)s->signaling->respond_error(req.id, 500, "method not handled as server request");
      continue;
    }
    (void)s->signaling->respond_ok(req.id, json::object());
    // Not a conditional expression with a co_await in each arm: GCC 12
    // destroys its result before it is read, which freed a failure's text
    // twice.
    Outcome<void> done;
    if (req.method == "newConsumer") {
      done = co_await consume_video(s, req.data);
    } else {
      done = co_await consume_data(s, req.data);
    }
    if (!done) s->note_error(done.error());
  }
}

rt::Task<void> keep_notifications(StatePtr s, rt::BroadcastReceiver<sdk::ProtoNotification> rx) {
  auto stop = s->stop;
  for (;;) {
    auto r = co_await next_or_stop(rx, stop);
    if (!r || !*r) co_return;
    std::shared_ptr<media::RemoteRtpTrack> ended;
    {
      std::lock_guard<std::mutex> g(s->m);
      s->notifications.push_back(**r);
      if ((**r)->method == "consumerClosed") ended = s->close_consumer(text_or((**r)->data, "consumerId", ""));
      s->cv.notify_all();
    }
    if (ended) ended->end();
  }
}

rt::Task<Outcome<void>> enter(StatePtr s) {
  auto sig = co_await rt::timeout(sdk::SignalingClient::connect(s->url), MiniClient::kStepLimit);
  if (!sig) co_return std::unexpected(std::string("connect: no answer in time"));
  if (!*sig) co_return std::unexpected("connect: " + sig->error().display());
  s->signaling = std::move(**sig);
  s->runtime->spawn(serve_requests(s, s->signaling->subscribe_server_requests()));
  s->runtime->spawn(keep_notifications(s, s->signaling->subscribe_notifications()));

  auto caps = co_await request(s, std::string("getRouterRtpCapabilities"), json::object());
  if (!caps) co_return std::unexpected(caps.error());
  s->device.emplace(s->api);
  s->device->set_ice_servers({});
  if (auto loaded = s->device->load(*caps); !loaded) co_return std::unexpected("load: " + loaded.error().display());

  auto send = co_await make_transport(s, false);
  if (!send) co_return std::unexpected(send.error());
  s->send_transport = std::move(*send);
  if (s->options.receive) {
    auto recv = co_await make_transport(s, true);
    if (!recv) co_return std::unexpected(recv.error());
    std::lock_guard<std::mutex> g(s->m);
    s->recv_transport = std::move(*recv);
  }
  const json named = {{"displayName", s->peer_id}};
  if (auto r = co_await request(s, std::string("requestEntry"), named); !r) co_return std::unexpected(r.error());
  if (auto r = co_await request(s, std::string("join"), named); !r) co_return std::unexpected(r.error());

  // The two data producers, as the room client's join makes them.
  auto reliable = co_await data_channel(s->send_transport, std::string(sdk::kReliableLabel), 0, true, std::nullopt);
  if (!reliable) co_return std::unexpected(reliable.error());
  auto unreliable = co_await data_channel(s->send_transport, std::string(sdk::kUnreliableLabel), 1, false, 0);
  if (!unreliable) co_return std::unexpected(unreliable.error());
  count_open(s, *reliable, &MiniClient::State::open_producers);
  count_open(s, *unreliable, &MiniClient::State::open_producers);
  const auto& pc = s->send_transport->peer_connection();
  auto offer = co_await adapter(std::string("send offer"), pc->create_offer());
  if (!offer) co_return std::unexpected(offer.error());
  const auto offer_sdp = offer->sdp;
  if (auto r = co_await adapter(std::string("send local offer"), pc->set_local_description(std::move(*offer))); !r)
    co_return std::unexpected(r.error());
  json connect = {{"dtlsParameters", sdk::sdp::extract_dtls_parameters(offer_sdp)},
                  {"transportId", s->send_transport->id()}};
  if (auto r = co_await request(s, std::string("connectWebRtcTransport"), std::move(connect)); !r)
    co_return std::unexpected(r.error());
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    json stream = {{"ordered", i == 0}, {"streamId", i}};
    if (i == 1) stream["maxRetransmits"] = 0;
    json body = {{"appData", json::object()},
                 {"label", i == 0 ? sdk::kReliableLabel : sdk::kUnreliableLabel},
                 {"protocol", ""},
                 {"sctpStreamParameters", std::move(stream)},
                 {"transportId", s->send_transport->id()}};
    auto r = co_await request(s, std::string("produceData"), std::move(body));
    if (!r) co_return std::unexpected(r.error());
    ids[i] = text_or(*r, "id", "");
  }
  media::SessionDescription answer{media::SdpType::Answer, sdk::sdp::build_remote_answer(offer_sdp, s->send_params)};
  if (auto r = co_await adapter(std::string("send answer"), pc->set_remote_description(answer)); !r)
    co_return std::unexpected(r.error() + "\n" + answer.sdp);
  s->reliable = sdk::DataProducer::create(ids[0], sdk::kReliableLabel, std::move(*reliable));
  s->unreliable = sdk::DataProducer::create(ids[1], sdk::kUnreliableLabel, std::move(*unreliable));
  co_return Outcome<void>{};
}

// A track on the send transport: the renegotiated offer, "produce" with the
// parameters read from it, and the SFU's answer.
rt::Task<Outcome<std::string>> produce(StatePtr s, std::shared_ptr<media::RtcLocalTrack> track) {
  const auto& pc = s->send_transport->peer_connection();
  if (auto r = co_await adapter(std::string("add track"), pc->add_track(std::move(track), {})); !r)
    co_return std::unexpected(r.error());
  auto offer = co_await adapter(std::string("send offer"), pc->create_offer());
  if (!offer) co_return std::unexpected(offer.error());
  const auto offer_sdp = offer->sdp;
  if (auto r = co_await adapter(std::string("send local offer"), pc->set_local_description(std::move(*offer))); !r)
    co_return std::unexpected(r.error());
  // What the room client's produce reports: the new track's section, read
  // from the offer, with the header extensions the router offers.
  const auto mid = sdk::sdp::find_mid_for_kind(offer_sdp, "video");
  auto rtp = sdk::sdp::extract_rtp_params_from_offer(offer_sdp, "video", mid);
  if (!rtp) co_return std::unexpected("send offer: " + rtp.error().display() + "\n" + offer_sdp);
  if (const auto& ext = (*rtp)["headerExtensions"]; !ext.is_array() || ext.empty())
    (*rtp)["headerExtensions"] = sdk::sdp::extmaps_for_kind(offer_sdp, "video");
  sdk::sdp::produce_header_extensions(*rtp, "video", s->device->router_rtp_capabilities());
  json body = {{"appData", json::object()},
               {"kind", "video"},
               {"rtpParameters", std::move(*rtp)},
               {"transportId", s->send_transport->id()}};
  auto produced = co_await request(s, std::string("produce"), std::move(body));
  if (!produced) co_return std::unexpected(produced.error());
  json send_params;
  {
    std::lock_guard<std::mutex> g(s->m);
    send_params = s->send_params;
  }
  media::SessionDescription answer{media::SdpType::Answer, sdk::sdp::build_remote_answer(offer_sdp, send_params)};
  if (auto r = co_await adapter(std::string("send answer"), pc->set_remote_description(answer)); !r)
    co_return std::unexpected(r.error() + "\n" + answer.sdp);
  co_return text_or(*produced, "id", "");
}

rt::Task<void> close_all(StatePtr s) {
  if (s->send_transport) co_await s->send_transport->peer_connection()->close();
  if (s->recv_transport) co_await s->recv_transport->peer_connection()->close();
}

}  // namespace

std::expected<std::unique_ptr<MiniClient>, std::string> MiniClient::join(std::shared_ptr<rt::Runtime> runtime,
                                                                         std::shared_ptr<media::RtcApi> api,
                                                                         std::string url, std::string peer_id,
                                                                         MiniOptions options) {
  auto s = std::make_shared<State>();
  s->runtime = std::move(runtime);
  s->api = std::move(api);
  s->url = std::move(url);
  s->peer_id = std::move(peer_id);
  s->options = std::move(options);
  std::unique_ptr<MiniClient> client(new MiniClient(s));
  auto r = s->runtime->block_on(enter(s));
  if (!r) return std::unexpected(std::string("the runtime refused the join"));
  if (!*r) return std::unexpected(s->peer_id + ": " + r->error());
  return client;
}

MiniClient::~MiniClient() { leave(); }

void MiniClient::leave() {
  auto& s = *state_;
  if (s.left) return;
  s.left = true;
  s.stop.cancel();
  if (s.signaling) s.signaling->close();
  (void)s.runtime->block_on(close_all(state_));
}

std::expected<void, std::string> MiniClient::send(bool unreliable, std::vector<std::uint8_t> data) {
  const auto& p = unreliable ? state_->unreliable : state_->reliable;
  auto r = state_->runtime->block_on(p->channel()->send(std::move(data)));
  if (!r) return std::unexpected(std::string("the runtime refused the send"));
  if (!*r) return std::unexpected(r->error().display());
  return {};
}

std::expected<void, std::string> MiniClient::send_text(bool unreliable, std::string text) {
  const auto& p = unreliable ? state_->unreliable : state_->reliable;
  auto r = state_->runtime->block_on(p->channel()->send_text(std::move(text)));
  if (!r) return std::unexpected(std::string("the runtime refused the send"));
  if (!*r) return std::unexpected(r->error().display());
  return {};
}

bool MiniClient::wait_producers_open(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->open_producers >= 2; });
}

bool MiniClient::wait_consumers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] {
    return state_->consumers.size() >= n && static_cast<std::size_t>(state_->open_consumers) >= n;
  });
}

std::expected<std::string, std::string> MiniClient::publish(const std::shared_ptr<media::CodecTrack>& track) {
  auto r = state_->runtime->block_on(produce(state_, track->local_track()));
  if (!r) return std::unexpected(std::string("the runtime refused the production"));
  return std::move(*r);
}

std::expected<void, std::string> MiniClient::close_producer(const std::string& producer_id) {
  auto r = request("closeProducer", json{{"producerId", producer_id}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<json, std::string> MiniClient::request(const std::string& method, json data) {
  auto r = state_->runtime->block_on(testsupport::request(state_, method, std::move(data)));
  if (!r) return std::unexpected(std::string("the runtime refused the request"));
  return std::move(*r);
}

bool MiniClient::wait_video_consumers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->video_consumers.size() >= n || !state_->errors.empty(); }) &&
         state_->video_consumers.size() >= n;
}

std::vector<MiniVideoConsumer> MiniClient::video_consumers() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->video_consumers;
}

std::vector<MiniConsumer> MiniClient::consumers() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->consumers;
}

std::optional<json> MiniClient::wait_notification(const std::string& method,
                                                  const std::function<bool(const json&)>& pred,
                                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->m);
  std::optional<json> found;
  state_->cv.wait_for(lock, limit, [&] {
    for (const auto& n : state_->notifications) {
      if (n->method == method && pred(n->data)) {
        found = n->data;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> MiniClient::errors() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->errors;
}

const std::string& MiniClient::peer_id() const { return state_->peer_id; }
const json& MiniClient::send_parameters() const { return state_->send_params; }
const json& MiniClient::receive_parameters() const { return state_->recv_params; }

}  // namespace teleop::testsupport
