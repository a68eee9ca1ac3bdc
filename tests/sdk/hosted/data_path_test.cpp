// The data path through a real SFU: mini clients, each the library's room
// client with its signalling client, device, transports, data producers and
// consumers, SFU-side offer and WebRTC adapter, against the stand-in room in
// its media mode (werift, real ICE, DTLS and SCTP on 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "mini_room_suite.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdk/signalling/remote_sdp.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "sdk/signalling/transport.hpp"

namespace teleop::testsupport::data_path_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// The bulk exchange: every message crosses the stand-in's JavaScript SCTP
// twice, a few thousand a second on a loaded machine.
constexpr auto kBulkWait = 60s;
// The sanitizers slow our end of it severalfold: under them a tenth of the
// exchange still runs every thread of both ends against the stand-in.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t kCount = 1000;
#else
constexpr std::uint32_t kCount = 10000;
#endif

// Every message each client got, by sending peer and label.
class Inbox {
 public:
  MiniMessageHandler handler() {
    return [this](const MiniConsumer& c, const media::RtcDataChannelMessage& m) {
      std::lock_guard<std::mutex> g(m_);
      got_[{c.peer_id, c.label}].push_back(m);
      cv_.notify_all();
    };
  }
  std::vector<media::RtcDataChannelMessage> from(const std::string& peer, std::string_view label) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = got_.find({peer, std::string(label)});
    return it == got_.end() ? std::vector<media::RtcDataChannelMessage>{} : it->second;
  }
  bool wait_count(const std::string& peer, std::string_view label, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      auto it = got_.find({peer, std::string(label)});
      return it != got_.end() && it->second.size() >= n;
    });
  }
  // The same, counting what the receiving client's event task lost as come.
  bool wait_count(const std::string& peer, std::string_view label, std::size_t n, std::chrono::milliseconds limit,
                  const MiniClient& at) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      auto it = got_.find({peer, std::string(label)});
      if ((it == got_.end() ? 0 : it->second.size()) + at.lagged_events() >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::vector<media::RtcDataChannelMessage>> got_;
};

std::vector<std::uint8_t> numbered(std::uint32_t i) {
  std::vector<std::uint8_t> v(4);
  std::memcpy(v.data(), &i, 4);
  return v;
}
std::uint32_t number_of(const media::RtcDataChannelMessage& m) {
  std::uint32_t i = 0;
  if (m.data.size() == 4) std::memcpy(&i, m.data.data(), 4);
  return i;
}

const std::string kReliable(sdk::kReliableLabel);
const std::string kUnreliable(sdk::kUnreliableLabel);

// Room events a client's event task lost: the plain build holds the task
// to keeping up; under a sanitizer the loss is recorded, and what it lost
// is allowed for.
void check_no_lag(const MiniClient& c) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  ::testing::Test::RecordProperty("lagged_events_" + c.peer_id(), static_cast<int>(c.lagged_events()));
#else
  EXPECT_EQ(c.lagged_events(), 0u) << c.peer_id() << "'s room events lagged";
#endif
}

class DataPath : public MiniRoomSuite {
 protected:
  MiniClient& join(const std::string& peer, Inbox* inbox) {
    MiniOptions o;
    if (inbox != nullptr) o.on_message = inbox->handler();
    return MiniRoomSuite::join(peer, std::move(o));
  }

  // How many answers of `peer` to the stand-in's `method` requests the
  // stand-in has handled: it acts on one in the turn it reports it.
  std::size_t handled_replies(const std::string& peer, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& e : server_->events()) {
      n += e.value("event", "") == "reply" && e.value("room", "") == room_ && e.value("peer", "") == peer &&
           e.value("method", json()) == method && e.value("matched", false);
    }
    return n;
  }
  bool wait_handled_replies(const std::string& peer, const std::string& method, std::size_t n,
                            std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (handled_replies(peer, method) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return handled_replies(peer, method) >= n;
  }

  // What each connectWebRtcTransport of `peer` reported as its DTLS role, by
  // transport id.
  std::map<std::string, std::string> reported_roles(const std::string& peer) const {
    std::map<std::string, std::string> out;
    for (const auto& e : server_->events()) {
      if (e.value("event", "") != "frame" || e.value("room", "") != room_ || e.value("peer", "") != peer) continue;
      auto f = json::parse(e.value("raw", "{}"));
      if (f.value("method", "") != "connectWebRtcTransport") continue;
      out[f["data"]["transportId"].get<std::string>()] = f["data"]["dtlsParameters"]["role"].get<std::string>();
    }
    return out;
  }

  // Outlives the clients, whose channels call into it until they leave
  // (in the base's TearDown).
  Inbox& inbox() { return inboxes_.emplace_back(); }

  std::list<Inbox> inboxes_;
};

TEST_F(DataPath, ReliableMessagesEachWayArriveInOrderAndUnreliableOnesAllArrive) {
  Inbox& at_a = inbox();
  Inbox& at_b = inbox();
  auto& a = join("a", &at_a);
  auto& b = join("b", &at_b);
  ASSERT_TRUE(a.wait_consumers(2, kWait) && b.wait_consumers(2, kWait)) << ::testing::PrintToString(b.errors());
  ASSERT_TRUE(a.wait_producers_open(kWait) && b.wait_producers_open(kWait));

  // Every candidate handed out is the loopback one; the send transport
  // reported "auto" (its actpass offer) and the receive transport "client"
  // (its active answer), and both carried data.
  for (const auto* c : {&a, &b}) {
    for (const auto* p : {&c->send_parameters(), &c->receive_parameters()}) {
      ASSERT_TRUE((*p)["iceCandidates"].is_array() && !(*p)["iceCandidates"].empty()) << *p;
      for (const auto& cand : (*p)["iceCandidates"]) EXPECT_EQ(cand["ip"], "127.0.0.1") << cand;
    }
    const auto roles = reported_roles(c->peer_id());
    EXPECT_EQ(roles.at(c->send_parameters()["id"].get<std::string>()), "auto");
    EXPECT_EQ(roles.at(c->receive_parameters()["id"].get<std::string>()), "client");
  }
  // One consumer of each of A's lanes; the stream each was opened on is the
  // room client's to read (its data-consumer tests), and the lanes keep
  // their kinds below: in order on the reliable one, unordered, at most once,
  // on the other.
  std::multiset<std::pair<std::string, std::string>> heard;
  for (const auto& x : b.consumers()) heard.insert({x.peer_id, x.label});
  EXPECT_EQ(heard, (std::multiset<std::pair<std::string, std::string>>{{"a", kReliable}, {"a", kUnreliable}}));

  // At a steady 1 kHz, a control loop's pace, rather than as fast as the
  // channel takes them: each message reaches the handler as a room event,
  // and the room client's event broadcast holds a few hundred, not the
  // bursts of thousands the SFU forwards a flood in.
  const auto paced = [](MiniClient& c) {
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(c.send(false, numbered(i)));
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  };
  std::thread from_b([&] { paced(b); });
  paced(a);
  from_b.join();
  ASSERT_TRUE(at_b.wait_count("a", kReliable, kCount, kBulkWait, b)) << at_b.from("a", kReliable).size();
  ASSERT_TRUE(at_a.wait_count("b", kReliable, kCount, kBulkWait, a)) << at_a.from("b", kReliable).size();
  for (const auto* got : {&at_b, &at_a}) {
    const auto& at = got == &at_b ? b : a;
    const auto msgs = got->from(got == &at_b ? "a" : "b", kReliable);
    check_no_lag(at);
    // Each once and in order; none missing but what the event task lost.
    ASSERT_GE(msgs.size() + at.lagged_events(), kCount);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (at.lagged_events() == 0) {
        ASSERT_EQ(number_of(msgs[i]), i) << "at " << i;
      }
      if (i > 0) {
        ASSERT_GT(number_of(msgs[i]), number_of(msgs[i - 1])) << "at " << i;
      }
      ASSERT_FALSE(msgs[i].is_string);
    }
  }

  // Unreliable, unordered, never retransmitted: each message at most once, in
  // whatever order. On loopback next to nothing is lost, but a loaded machine
  // can still overrun a receive buffer, and a message lost there stays lost.
  constexpr std::uint32_t kLoose = 1000;
  const auto forwarded_before = (*server_->command({{"cmd", "stats"}}))["forwarded"].get<std::uint64_t>();
  for (std::uint32_t i = 0; i < kLoose; ++i) {
    // At the teleoperation rate: a burst would overrun the stand-in's UDP
    // receive buffer, and an unreliable message lost on the way stays lost.
    ASSERT_TRUE(a.send(true, numbered(i)));
    std::this_thread::sleep_for(1ms);
  }
  (void)at_b.wait_count("a", kUnreliable, kLoose, kWait);
  const auto arrived = at_b.from("a", kUnreliable);
  std::set<std::uint32_t> loose;
  for (const auto& m : arrived) {
    EXPECT_LT(number_of(m), kLoose);
    loose.insert(number_of(m));
  }
  EXPECT_EQ(loose.size(), arrived.size()) << "a message arrived twice";
  EXPECT_GE(loose.size(), kLoose * 95 / 100)
      << loose.size() << " of " << kLoose << " arrived; the stand-in forwarded "
      << (*server_->command({{"cmd", "stats"}}))["forwarded"].get<std::uint64_t>() - forwarded_before;

  // Text arrives as text. (The adapter sends no empty binary message; the
  // stand-in's own case checks that empty messages keep their kind.)
  const std::size_t before = at_b.from("a", kReliable).size();
  ASSERT_TRUE(a.send_text(false, "text"));
  ASSERT_TRUE(at_b.wait_count("a", kReliable, before + 1, kWait));
  EXPECT_EQ(at_b.from("a", kReliable)[before], (media::RtcDataChannelMessage{{'t', 'e', 'x', 't'}, true}));
  EXPECT_TRUE(a.errors().empty() && b.errors().empty()) << ::testing::PrintToString(a.errors());
}

TEST_F(DataPath, ALaterClientHearsOfBothProducersOfEachPeerAndReceives) {
  Inbox& at_c = inbox();
  auto& a = join("a", nullptr);
  auto& b = join("b", nullptr);
  auto& c = join("c", &at_c);
  ASSERT_TRUE(c.wait_consumers(4, kWait)) << ::testing::PrintToString(c.errors());
  std::multiset<std::pair<std::string, std::string>> heard;
  std::set<std::string> ids;
  std::set<std::string> producers;
  for (const auto& x : c.consumers()) {
    heard.insert({x.peer_id, x.label});
    ids.insert(x.id);
    producers.insert(x.data_producer_id);
  }
  EXPECT_EQ(heard, (std::multiset<std::pair<std::string, std::string>>{
                       {"a", kReliable}, {"a", kUnreliable}, {"b", kReliable}, {"b", kUnreliable}}));
  // Four consumers of four producers, each on a channel of its own: a
  // message of each peer's lane below reaches its own consumer.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(producers.size(), 4u);
  // C opens its last channel as soon as it has answered, on an association
  // already up; the SFU opens its side only on handling that answer, and
  // forwards nothing to a side not yet open.
  ASSERT_TRUE(wait_handled_replies("c", "newDataConsumer", 4, kWait))
      << "the stand-in handled " << handled_replies("c", "newDataConsumer") << " of c's answers";
  ASSERT_TRUE(a.wait_producers_open(kWait) && b.wait_producers_open(kWait));
  ASSERT_TRUE(a.send(false, numbered(1)));
  ASSERT_TRUE(b.send(true, numbered(2)));
  EXPECT_TRUE(at_c.wait_count("a", kReliable, 1, kWait));
  EXPECT_TRUE(at_c.wait_count("b", kUnreliable, 1, kWait));
}

TEST_F(DataPath, ALeavingClientBringsPeerClosedAndNothingMoreFromIt) {
  Inbox& at_b = inbox();
  auto& a = join("a", nullptr);
  auto& b = join("b", &at_b);
  ASSERT_TRUE(b.wait_consumers(2, kWait));
  ASSERT_TRUE(a.wait_producers_open(kWait));
  ASSERT_TRUE(a.send(false, numbered(7)));
  ASSERT_TRUE(at_b.wait_count("a", kReliable, 1, kWait));
  a.leave();
  EXPECT_TRUE(b.wait_notification("peerClosed", [](const json& d) { return d.value("peerId", "") == "a"; }, kWait));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(at_b.from("a", kReliable).size(), 1u);
  EXPECT_TRUE(b.errors().empty()) << ::testing::PrintToString(b.errors());
}

// A client that leaves while it is still setting up a consumer: the set-up
// ends with a readable error, and the others hear that it left. The other
// peer is a bare signalling client that produces one lane, so that A's
// receive connect is the only connect the SFU is asked for after the script.
TEST_F(DataPath, LeavingDuringAConsumerSetUpEndsItWithAReadableError) {
  auto& a = join("a", nullptr);
  ASSERT_TRUE(a.wait_producers_open(kWait));
  // From here the SFU never answers a connect: A's next one is its receive
  // transport's, in its first consumer's set-up.
  ASSERT_TRUE(server_->command({{"cmd", "script"}, {"method", "connectWebRtcTransport"}, {"answer", {{"kind", "never"}}}}));
  struct Unscript {
    StandinServer& server;
    ~Unscript() { (void)server.command({{"cmd", "unscript"}}); }
  } unscript{*server_};
  auto sig = runtime_->block_on(sdk::SignalingClient::connect(server_->ws_url(room_, "b")));
  ASSERT_TRUE(sig && *sig);
  auto b = **sig;
  struct Close {
    std::shared_ptr<sdk::SignalingClient> c;
    ~Close() { c->close(); }
  } close_b{b};
  auto b_heard = b->subscribe_notifications();
  auto ask = [&](const std::string& method, json data) -> json {
    auto r = runtime_->block_on(rt::timeout(b->request(method, std::move(data)), kWait));
    EXPECT_TRUE(r && *r && **r) << method;
    return r && *r && **r ? ***r : json();
  };
  const json transport = ask("createWebRtcTransport", {{"consuming", false}, {"forceTcp", false}, {"producing", true}});
  ask("requestEntry", {{"displayName", "b"}});
  ask("join", {{"displayName", "b"}});
  ask("produceData", {{"appData", json::object()},
                      {"label", kReliable},
                      {"protocol", ""},
                      {"sctpStreamParameters", {{"ordered", true}, {"streamId", 0}}},
                      {"transportId", transport.value("id", "")}});
  ASSERT_FALSE(HasFailure());
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = reported_roles("a").size() == 2;
  }
  ASSERT_TRUE(waiting) << "A never began its receive transport's connect";
  a.leave();
  std::vector<std::string> errors;
  for (int i = 0; i < 500 && (errors = a.errors()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].starts_with("data consumer ")) << ::testing::PrintToString(errors);
  for (unsigned char ch : errors[0]) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << ::testing::PrintToString(errors);
  auto heard_closed = runtime_->block_on([](rt::BroadcastReceiver<sdk::ProtoNotification> rx) -> rt::Task<bool> {
    for (;;) {
      auto n = co_await rt::timeout(rx.recv(), kWait);
      if (!n) co_return false;
      if (!*n) {
        if (std::holds_alternative<rt::Lagged>(n->error())) continue;
        co_return false;
      }
      if ((**n)->method == "peerClosed" && (**n)->data.value("peerId", "") == "a") co_return true;
    }
  }(std::move(b_heard)));
  EXPECT_TRUE(heard_closed && *heard_closed) << "b never heard that a left";
}

TEST_F(DataPath, DamageDroppingEverySeventhLeavesExactlyTheCountedOnesMissing) {
  Inbox& at_b = inbox();
  Inbox& at_c = inbox();
  auto& a = join("a", nullptr);
  join("b", &at_b);
  auto& c = join("c", &at_c);
  ASSERT_TRUE(c.wait_consumers(4, kWait) && clients_[1]->wait_consumers(4, kWait));
  ASSERT_TRUE(a.wait_producers_open(kWait));
  ASSERT_TRUE(server_->command({{"cmd", "damage"}, {"from", "a"}, {"to", "b"}, {"drop_every", 7}}));
  constexpr std::uint32_t kSent = kCount / 100 * 7;  // a whole number of sevens
  for (std::uint32_t i = 0; i < kSent; ++i) ASSERT_TRUE(a.send(false, numbered(i)));
  // C's link is whole: once C has them all, the SFU has forwarded them all.
  ASSERT_TRUE(at_c.wait_count("a", kReliable, kSent, kBulkWait));
  auto stats = server_->command({{"cmd", "stats"}});
  ASSERT_TRUE(stats) << stats.error();
  std::uint64_t dropped = 0;
  for (const auto& l : (*stats)["dropped"])
    if (l["from"] == "a" && l["to"] == "b") dropped = l["dropped"].get<std::uint64_t>();
  EXPECT_EQ(dropped, kSent / 7);
  ASSERT_TRUE(at_b.wait_count("a", kReliable, kSent - dropped, kBulkWait));
  std::this_thread::sleep_for(100ms);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < kSent; ++i)
    if ((i + 1) % 7 != 0) expected.push_back(i);
  std::vector<std::uint32_t> got;
  for (const auto& m : at_b.from("a", kReliable)) got.push_back(number_of(m));
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(server_->command({{"cmd", "damage"}, {"from", "a"}, {"to", "b"}, {"drop_every", 0}}));
}

// The SFU-side offer written from the stand-in's real transport, with the
// data section and a VP8 receive section: the adapter accepts it and answers
// as the DTLS client, the role the stand-in takes "client" for.
TEST_F(DataPath, OfferFromARealTransportIsAcceptedAndAnsweredAsDtlsClient) {
  auto sig = runtime_->block_on(sdk::SignalingClient::connect(server_->ws_url(room_, "solo")));
  ASSERT_TRUE(sig && *sig);
  auto client = **sig;
  auto params = runtime_->block_on(client->request(
      "createWebRtcTransport", json{{"consuming", true}, {"forceTcp", false}, {"producing", false}}));
  ASSERT_TRUE(params && *params) << (params && !*params ? params->error().display() : "");
  auto sdp = sdk::RemoteSdp::from_transport(**params);
  sdp.add_datachannel_section(5000, 262144);
  ASSERT_TRUE(sdp.add_receive_section("video", json::parse(R"({
      "mid": "1",
      "codecs": [{"mimeType": "video/VP8", "payloadType": 101, "clockRate": 90000, "parameters": {},
                  "rtcpFeedback": [{"type": "nack"}, {"type": "nack", "parameter": "pli"}]}],
      "headerExtensions": [{"uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "id": 1}],
      "encodings": [{"ssrc": 1111}],
      "rtcp": {"cname": "standin"}})"),
                                      "consumer-1"));
  const auto offer = sdp.build_offer();
  auto pc = runtime_->block_on(api_->create_peer_connection({}));
  ASSERT_TRUE(pc && *pc);
  auto applied = runtime_->block_on((**pc)->set_remote_description({media::SdpType::Offer, offer}));
  ASSERT_TRUE(applied && *applied) << offer;
  auto answer = runtime_->block_on((**pc)->create_answer());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(sdk::sdp::extract_dtls_parameters((*answer)->sdp)["role"], "client") << (*answer)->sdp;
  // The SFU's own payload type is taken, not refused with a zero port.
  EXPECT_NE((*answer)->sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 101"), std::string::npos) << (*answer)->sdp;
  (void)runtime_->block_on((**pc)->close());
  client->close();
}

}  // namespace
}  // namespace teleop::testsupport::data_path_test
