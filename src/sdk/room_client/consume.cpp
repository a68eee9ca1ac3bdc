// Consuming remote tracks: the receive section negotiated on the SFU's
// behalf, the receive transport's one connect, the resume, and the track of
// the section's mid.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "sdk/room_client/connect_claim.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/sdp.hpp"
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

using room_client::kLogTarget;
using json = nlohmann::json;
using room_client::adapter_failure;

std::string mid_debug(const std::optional<std::string>& mid) {
  return mid ? fmt::format("Some(\"{}\")", *mid) : std::string("None");
}

}  // namespace

void ReceivedTracks::file(AnnouncedTrack announced) {
  if (announced.generation != generation) return;
  media::RtcTrackEvent& event = announced.event;
  if (!event.track) return;
  const auto id = event.track->id();
  if (!event.mid) {
    // A track the receiver already handed out, announced without its mid:
    // kept, it would go to the next consume whose receiver answers nothing.
    const auto was_delivered =
        std::find_if(delivered.begin(), delivered.end(), [&](const auto& d) { return d.second == id; });
    if (was_delivered != delivered.end()) {
      delivered.erase(was_delivered);
      return;
    }
    without_mid.push_back(std::move(event.track));
    if (without_mid.size() > kUnclaimedLimit) {
      util::log::warn(kLogTarget, "recv track {} without a mid was never claimed by a consumer; dropped",
                      without_mid.front()->id());
      without_mid.pop_front();
    }
    return;
  }
  const auto was_delivered = std::find_if(delivered.begin(), delivered.end(), [&](const auto& d) {
    return d.first == *event.mid && d.second == id;
  });
  if (was_delivered != delivered.end()) {
    delivered.erase(was_delivered);
    return;
  }
  by_mid.emplace_back(std::move(*event.mid), std::move(event.track));
  if (by_mid.size() > kUnclaimedLimit) {
    util::log::debug(kLogTarget, "recv track for mid={} was never claimed by a consumer; dropped",
                     by_mid.front().first);
    by_mid.pop_front();
  }
}

void ReceivedTracks::delivered_by_receiver(const std::string& mid, const std::string& track_id) {
  drain();
  const auto filed = std::find_if(by_mid.begin(), by_mid.end(), [&](const auto& entry) {
    return entry.first == mid && entry.second->id() == track_id;
  });
  if (filed != by_mid.end()) {
    by_mid.erase(filed);
    return;
  }
  const auto unnamed = std::find_if(without_mid.begin(), without_mid.end(),
                                    [&](const auto& track) { return track->id() == track_id; });
  if (unnamed != without_mid.end()) {
    without_mid.erase(unnamed);
    return;
  }
  delivered.emplace_back(mid, track_id);
  if (delivered.size() > kUnclaimedLimit) delivered.pop_front();
}

void ReceivedTracks::drain() {
  while (auto event = channel.try_recv()) file(std::move(*event));
}

void ReceivedTracks::forget() {
  while (channel.try_recv()) {
  }
  ++generation;
  by_mid.clear();
  without_mid.clear();
  delivered.clear();
}

std::shared_ptr<media::RtcRemoteTrack> ReceivedTracks::take(std::string_view mid) {
  for (auto it = by_mid.begin(); it != by_mid.end(); ++it) {
    if (it->first == mid) {
      auto track = std::move(it->second);
      by_mid.erase(it);
      return track;
    }
  }
  if (!without_mid.empty()) {
    auto track = std::move(without_mid.front());
    without_mid.pop_front();
    return track;
  }
  return nullptr;
}

std::function<void(media::RtcTrackEvent)> RoomClient::on_recv_track() const {
  return [sender = recv_track_sender,
          generation = recv_generation.load(std::memory_order_acquire)](media::RtcTrackEvent event) {
    if (!event.track) return;
    util::log::info(kLogTarget, "recv transport on_track fired: kind={}", event.track->kind().text());
    // A fresh copy for the push, as the channel's other users hold theirs.
    const auto copy = sender;
    (void)copy.send(AnnouncedTrack{generation, std::move(event)});
  };
}

rt::Task<RoomClient::ConsumeResult> RoomClient::consume(ConsumerData consumer) {
  auto self = shared_from_this();
  const std::string& consumer_id = consumer.id;
  const std::string& kind = consumer.kind;
  const json& rtp_parameters = consumer.rtpParameters;
  util::log::debug(kLogTarget, "consume: consumer={} kind={} peer={}", consumer_id, kind, consumer.peerId);

  std::shared_ptr<WebRtcTransport> transport;
  {
    auto slot = co_await recv_transport.lock();
    transport = *slot;
  }
  if (!transport) co_return std::unexpected(SdkError::rtc("No recv transport"));
  const auto& pc = transport->peer_connection();

  std::string mid;
  std::shared_ptr<SignalingClient> client;
  {
    auto negotiation = co_await recv_negotiation_lock.lock();
    std::string offer;
    {
      auto remote = co_await recv_remote_sdp.lock();
      if (!*remote) {
        auto params = co_await recv_transport_params.lock();
        if (!*params) co_return std::unexpected(SdkError::rtc("No recv transport params"));
        remote->emplace(RemoteSdp::from_transport(**params));
      }
      auto added = (*remote)->add_receive_section(kind, rtp_parameters, consumer_id);
      if (!added) co_return std::unexpected(std::move(added.error()));
      mid = std::move(*added);
      offer = (*remote)->build_offer();
    }
    // Masked only when the line is written: it carries the SFU's password.
    if (util::log::enabled(kLogTarget, util::log::Level::Info)) {
      util::log::info(kLogTarget, "consume: synthetic offer SDP for consumer={}:\n{}", consumer_id,
                      sdp::mask_ice_passwords(offer));
    }

    auto applying = pc->set_remote_description(media::SessionDescription{media::SdpType::Offer, std::move(offer)});
    auto applied = co_await std::move(applying);
    if (!applied) {
      // Never applied, so nothing on the peer connection refers to it: left
      // in, it would make every later offer fail the same way.
      auto remote = co_await recv_remote_sdp.lock();
      if (*remote && !(*remote)->sections().empty() && (*remote)->sections().back().mid == mid) {
        (*remote)->drop_last_section();
      }
      co_return std::unexpected(SdkError::rtc(adapter_failure("setRemoteDescription", applied.error())));
    }
    auto answering = pc->create_answer();
    auto answer = co_await std::move(answering);
    if (!answer) co_return std::unexpected(SdkError::rtc(adapter_failure("createAnswer", answer.error())));
    if (util::log::enabled(kLogTarget, util::log::Level::Info)) {
      util::log::info(kLogTarget, "consume: local answer SDP for consumer={}:\n{}", consumer_id,
                      sdp::mask_ice_passwords(answer->sdp));
    }
    const std::string answer_text = answer->sdp;
    auto setting_local = pc->set_local_description(std::move(*answer));
    auto local = co_await std::move(setting_local);
    if (!local) co_return std::unexpected(SdkError::rtc(adapter_failure("setLocalDescription", local.error())));

    {
      auto slot = co_await signaling.lock();
      client = *slot;
    }
    if (ConnectClaim claim(recv_connected, recv_connect_unsettled); claim.won()) {
      json connect = json::object();
      connect["dtlsParameters"] = sdp::extract_dtls_parameters(answer_text);
      connect["transportId"] = transport->id();
      util::log::debug(kLogTarget, "consume: sending connectWebRtcTransport with local DTLS params");
      if (client) {
        // The negotiation lock is held across this wait: a server that never
        // answers must not hold every later consume and data consumer with
        // it, nor the server-request loop's end for longer than a consume
        // lasts. Not cut short by the shutdown: a consume under way then
        // completes, or ends at its limit, before the loop ends.
        auto connecting =
            send_connect(claim, client, std::move(connect), ConnectWait{std::nullopt, connect_wait.load()});
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        // The remote description is in: the transport can show at once
        // whether a refused connect's predecessor took effect.
        auto confirming = confirm_connect(claim, pc, connect_confirm_wait.load());
        auto confirmed = co_await std::move(confirming);
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
      }
      claim.keep();  // without a signalling client too: nobody to tell
    }
  }

  auto listing = pc->transceivers();
  const auto transceivers = co_await std::move(listing);
  util::log::info(kLogTarget, "consume: {} transceivers after SDP negotiation for consumer={}", transceivers.size(),
                  consumer_id);
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    util::log::info(kLogTarget, "consume:   transceiver[{}]: mid={} direction={}", i, mid_debug(transceivers[i].mid),
                    media::to_text(transceivers[i].direction));
  }

  const std::chrono::milliseconds limit = track_wait.load();
  if (client) {
    // The stand-in answers a resume with a keyframe request; one sent before
    // DTLS is up is lost, and the picture then waits for the encoder's next
    // keyframe. Held at most the consume's own limit, then sent regardless.
    auto waiting = settled_state(pc, limit);
    if (co_await std::move(waiting) != media::PeerConnectionState::Connected) {
      util::log::debug(kLogTarget, "consume: recv transport not connected after {} ms; resuming consumer={} anyway",
                       limit.count(), consumer_id);
    }
    util::log::info(kLogTarget, "consume: sending resumeConsumer for consumer={}", consumer_id);
    json resume = json::object();
    resume["consumerId"] = consumer_id;
    auto resuming = client->request(std::string(RequestMethod(RequestMethod::ResumeConsumer).as_str()), std::move(resume));
    auto resumed = co_await std::move(resuming);
    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  }

  // The adapter binds a receiving transceiver's track when the description
  // is applied, long before its first packet raises the track event.
  {
    auto asking = pc->get_receiver_track_by_mid(mid);
    auto bound = co_await std::move(asking);
    if (bound && *bound) {
      // The stack raises this track's event too, at its first packet. Kept,
      // it would go to a later consume of the same mid (after a room switch
      // names mids anew) whose receiver answers nothing. A consume waiting
      // for its track holds the lock and files events itself: then the mark
      // is skipped, as nothing here may wait for it.
      if (auto received = recv_tracks.try_lock()) (*received)->delivered_by_receiver(mid, (*bound)->id());
      util::log::debug(kLogTarget, "consume: received track for consumer={}", consumer_id);
      co_return std::move(*bound);
    }
  }

  auto received = co_await recv_tracks.lock();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    received->drain();
    if (auto track = received->take(mid)) {
      util::log::debug(kLogTarget, "consume: received track for consumer={}", consumer_id);
      co_return track;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::unexpected(SdkError::rtc("Timed out waiting for track"));
    auto next = rt::timeout(received->channel.recv(), deadline - now);
    auto got = co_await std::move(next);
    if (!got) co_return std::unexpected(SdkError::rtc("Timed out waiting for track"));
    if (!*got) co_return std::unexpected(SdkError::rtc("Track channel closed"));
    received->file(std::move(**got));
  }
}

}  // namespace teleop::sdk
