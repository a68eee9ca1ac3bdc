// The room client's three concurrent users of its consumer tables, each on a
// real thread of its own: the notification handler (participants coming and
// going, consumers paused, resumed, re-layered and closed), the server's
// "newConsumer" requests answered and consumed as the server-request loop
// does, and the statistics collection. Built to run under ThreadSanitizer
// (build-tsan) as well as plainly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::room_concurrency_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using support::RtcDoublePeerConnection;

// Generous: ThreadSanitizer slows every step several times over.
constexpr auto kDeadline = 60s;
constexpr int kPeers = 24;
constexpr int kConsumersPerPeer = 4;
constexpr int kConsumers = kPeers * kConsumersPerPeer;  // below the event broadcast's 256 slots
constexpr int kMinRounds = 160;

std::string consumer_id(int n) { return "c" + std::to_string(n); }
std::string peer_of(int n) { return "peer-" + std::to_string(n / kConsumersPerPeer); }
std::string peer_name(int p) { return "peer-" + std::to_string(p); }

media::RtcStreamStats stream(const std::string& track, std::uint32_t ssrc, const std::string& direction) {
  media::RtcStreamStats s;
  s.track_id = track;
  s.kind = "video";
  s.direction = direction;
  s.codec = "video/VP8";
  s.ssrc = ssrc;
  s.timestamp_ms = 1000.0;
  s.bytes = 5000;
  s.packets = 50;
  return s;
}

// A client over the double's peer connections with a signalling client that
// has no socket: its replies to server requests are kept on `replies`. The
// client's own signalling slot stays empty, so a consume negotiates on the
// double and asks the server nothing, as it does before the link is handed
// over.
struct Room {
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("concurrency-test", 4);
  std::shared_ptr<RtcDoublePeerConnection> send_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RoomClient> client;
  std::optional<RoomClient::EventReceiver> events;
  std::shared_ptr<SignalingClient> signalling;
  std::optional<rt::MpscReceiver<SignalingClient::OutFrame>> replies;
  rt::BroadcastSender<ProtoNotification> notifications = rt::broadcast<ProtoNotification>(8).first;
  rt::BroadcastSender<ProtoServerRequest> server_requests = rt::broadcast<ProtoServerRequest>(8).first;

  Room() {
    ClientConfig config;
    config.meetingId = "room-1";
    config.participantId = "me";
    auto [c, rx] = RoomClient::create(std::move(config), std::make_shared<support::RtcDoubleApi>());
    client = c;
    events.emplace(std::move(rx));
    recv_pc->script().answer_sdp =
        "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=setup:active\r\na=fingerprint:sha-256 11:22\r\n";
    for (int n = 0; n < kConsumers; ++n) {
      recv_pc->script().receiver_tracks["m" + std::to_string(n)] = std::make_shared<support::RtcDoubleRemoteTrack>(
          "t" + std::to_string(n), "s" + std::to_string(n), media::MediaKind::Video);
    }
    recv_pc->on_track(client->on_recv_track());
    send_pc->set_stats({{stream("local-cam", 1, "outbound")}});
    recv_pc->set_stats({{stream("remote-cam", 2, "inbound")}});
    *client->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
    *client->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
    *client->recv_transport_params.try_lock().value() = json{
        {"id", "recv-1"},
        {"iceParameters", {{"usernameFragment", "u"}, {"password", "p"}, {"iceLite", true}}},
        {"iceCandidates", json::array()},
        {"dtlsParameters",
         {{"role", "auto"}, {"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", "DD:EE"}}})}}}};
    auto [out, out_rx] = rt::mpsc<SignalingClient::OutFrame>();
    replies.emplace(std::move(out_rx));
    signalling = std::make_shared<SignalingClient>(std::make_shared<SignalingClient::PendingTable>("pending"),
                                                   std::move(out), notifications, server_requests,
                                                   RequestIdSource{});
  }
  ~Room() {
    client->shutdown.cancel();
    runtime->shutdown();
  }
};

json consumer_request(int n) {
  json rtp{{"mid", "m" + std::to_string(n)},
           {"codecs", json::array({{{"mimeType", "video/VP8"}, {"payloadType", 101}, {"clockRate", 90000}}})},
           {"headerExtensions", json::array()},
           {"encodings", json::array({{{"ssrc", 5000 + n}}})},
           {"rtcp", {{"cname", "remote"}}}};
  json data{{"id", consumer_id(n)},
            {"producerId", "prod-" + std::to_string(n)},
            {"kind", "video"},
            {"rtpParameters", std::move(rtp)},
            {"peerId", peer_of(n)}};
  if (n % 5 == 0) data["appData"] = json{{"share", true}};
  return data;
}

// What the three threads saw and did, for the checks after they end.
struct Outcome {
  std::vector<RoomEvent> events;
  std::set<int> closed_peers;
  int stats_calls = 0;
  int stats_bad = 0;
};

TEST(RoomConcurrency, NotificationsNewConsumersAndStatisticsOnThreeThreads) {
  Room room;
  Outcome seen;
  std::atomic<int> inserted{0};
  std::atomic<bool> inserter_done{false}, notifier_done{false}, stats_done{false};
  std::atomic<bool> inserter_failed{false}, notifier_failed{false};

  // As the server-request loop: one "newConsumer" at a time, each answered,
  // consumed and inserted before the next.
  std::thread inserter([&] {
    for (int n = 0; n < kConsumers; ++n) {
      ProtoServerRequest request{static_cast<std::uint32_t>(1000 + n), "newConsumer", consumer_request(n)};
      auto handled = room.runtime->block_on(message_loop::handle_server_request(room.client, std::move(request),
                                                                                room.signalling));
      if (!handled) inserter_failed = true;
      inserted.store(n + 1);
    }
    inserter_done = true;
  });

  // The notification loop's side: it only names consumers whose insert has
  // completed, and closes a peer only once all of its consumers are in, so
  // the end state follows from the events alone.
  std::thread notifier([&] {
    auto handle = [&](std::string method, json data) {
      if (!room.runtime->block_on(message_loop::handle_notification(room.client, {std::move(method), std::move(data)},
                                                                    nullptr))) {
        notifier_failed = true;
      }
      // Drained after every notification: between two drains at most every
      // AddConsumer and one notification's events arrive, fewer than the
      // broadcast's slots.
      while (auto e = room.events->try_recv()) {
        if (!e->has_value()) {
          notifier_failed = true;  // lagged: events lost
          continue;
        }
        seen.events.push_back(*e->value());
      }
    };
    int next_peer_to_close = 1;  // the odd peers leave
    for (int r = 0; !(inserter_done.load() && r >= kMinRounds && next_peer_to_close >= kPeers); ++r) {
      if (r < kPeers) handle("newPeer", json{{"id", peer_name(r)}, {"displayName", "P" + std::to_string(r)}});
      const int available = inserted.load();
      if (available > 0) {
        const std::string id = consumer_id((r * 7) % available);
        handle("consumerPaused", json{{"consumerId", id}});
        handle("consumerLayersChanged", json{{"consumerId", id}, {"spatialLayer", r % 3}, {"temporalLayer", 1}});
        handle("consumerResumed", json{{"consumerId", id}});
        if (r % 5 == 4) handle("consumerClosed", json{{"consumerId", consumer_id((r * 3) % available)}});
      }
      if (next_peer_to_close < kPeers && next_peer_to_close < r &&
          available >= (next_peer_to_close + 1) * kConsumersPerPeer) {
        handle("peerClosed", json{{"peerId", peer_name(next_peer_to_close)}});
        seen.closed_peers.insert(next_peer_to_close);
        next_peer_to_close += 2;
      }
      if (available == 0) std::this_thread::yield();
    }
    handle("activeSpeaker", json{{"peerId", peer_name(0)}});  // a last drain
    notifier_done = true;
  });

  // The statistics collection, called again and again while both run.
  std::thread collector([&] {
    while (!(inserter_done.load() && notifier_done.load()) || seen.stats_calls == 0) {
      auto got = room.runtime->block_on(room.client->transport_stats());
      ++seen.stats_calls;
      // The send transport's entry first, then the receive transport's.
      if (!got || got->size() != 2 || (*got)[0].ssrc != 1 || (*got)[1].ssrc != 2) ++seen.stats_bad;
    }
    stats_done = true;
  });

  const bool ended = testsupport::wait_until(
      [&] { return inserter_done.load() && notifier_done.load() && stats_done.load(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  if (!ended) {
    // A task stuck on a lock cannot be joined: say which, and end here
    // instead of hanging the whole program.
    std::fprintf(stderr, "deadline passed: inserter %s, notifier %s, statistics %s\n",
                 inserter_done ? "done" : "STUCK", notifier_done ? "done" : "STUCK", stats_done ? "done" : "STUCK");
    std::fflush(stderr);
    std::abort();
  }
  inserter.join();
  notifier.join();
  collector.join();
  EXPECT_FALSE(inserter_failed.load());
  EXPECT_FALSE(notifier_failed.load());
  EXPECT_GT(seen.stats_calls, 0);
  EXPECT_EQ(seen.stats_bad, 0);

  // Every consumer answered once, in the order asked.
  std::vector<std::uint32_t> answered;
  while (auto frame = room.replies->try_recv()) {
    const json reply = json::parse(frame->text);
    EXPECT_EQ(reply["ok"], true) << frame->text;
    answered.push_back(reply["id"].get<std::uint32_t>());
  }
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kConsumers));
  for (int n = 0; n < kConsumers; ++n) EXPECT_EQ(answered[static_cast<std::size_t>(n)], 1000u + n);

  // The events in their one order: each consumer added once with the track
  // of its own mid; nothing announced of a consumer after its removal.
  std::map<std::string, std::string> added;  // id -> track id
  std::set<std::string> removed;
  std::set<std::string> joined, left;
  std::size_t states = 0;
  for (const auto& e : seen.events) {
    if (const auto* a = std::get_if<room_event::AddConsumer>(&e)) {
      ASSERT_TRUE(a->track);
      EXPECT_TRUE(added.emplace(a->consumer.id, a->track->id()).second) << a->consumer.id << " added twice";
      EXPECT_EQ(a->track->id(), "t" + a->consumer.id.substr(1));
      EXPECT_EQ(removed.count(a->consumer.id), 0u) << a->consumer.id << " added after its removal";
    } else if (const auto* r = std::get_if<room_event::RemoveConsumer>(&e)) {
      EXPECT_EQ(added.count(r->consumer_id), 1u) << r->consumer_id << " removed before it was added";
      removed.insert(r->consumer_id);
    } else if (const auto* p = std::get_if<room_event::ConsumerPaused>(&e)) {
      ++states;
      EXPECT_EQ(removed.count(p->consumer_id), 0u) << p->consumer_id << " paused after its removal";
    } else if (const auto* q = std::get_if<room_event::ConsumerResumed>(&e)) {
      ++states;
      EXPECT_EQ(removed.count(q->consumer_id), 0u) << q->consumer_id << " resumed after its removal";
    } else if (const auto* j = std::get_if<room_event::ParticipantJoined>(&e)) {
      joined.insert(j->peer.id);
    } else if (const auto* l = std::get_if<room_event::ParticipantLeft>(&e)) {
      left.insert(l->peer_id);
    }
  }
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kConsumers));
  EXPECT_GT(states, 0u);
  EXPECT_EQ(joined.size(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(left.size(), seen.closed_peers.size());

  // The tables agree with what the meeting was told.
  std::set<std::string> expected;
  for (const auto& [id, track] : added) {
    if (removed.count(id) == 0) expected.insert(id);
  }
  std::set<std::string> held;
  {
    auto table = room.client->consumers.try_read();
    ASSERT_TRUE(table) << "the consumer table was left locked";
    for (const auto& [id, consumer] : **table) {
      held.insert(id);
      EXPECT_EQ(consumer->id, id);
      EXPECT_EQ(seen.closed_peers.count(std::stoi(consumer->peer_id.substr(5))), 0u)
          << id << " kept for a peer that left";
    }
  }
  EXPECT_EQ(held, expected);
  for (int p : seen.closed_peers) {
    for (int k = 0; k < kConsumersPerPeer; ++k) {
      EXPECT_EQ(removed.count(consumer_id(p * kConsumersPerPeer + k)), 1u) << peer_name(p);
    }
  }
  std::set<std::string> spans;
  {
    auto table = room.client->participant_spans.lock();
    ASSERT_TRUE(table);
    for (const auto& [peer, span] : **table) spans.insert(peer);
  }
  std::set<std::string> present;
  for (int p = 0; p < kPeers; ++p) {
    if (seen.closed_peers.count(p) == 0) present.insert(peer_name(p));
  }
  EXPECT_EQ(spans, present);
  EXPECT_TRUE(room.client->stats_history.try_lock().has_value()) << "no statistics call left its history held";
  EXPECT_TRUE(room.client->recv_negotiation_lock.try_lock().has_value()) << "no consume left the negotiation held";
}

}  // namespace
}  // namespace teleop::sdk::room_concurrency_test
