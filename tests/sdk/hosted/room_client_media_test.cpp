// Room clients through the stand-in's SFU with real media: frames sent with
// send_data both ways on both lanes, and the end of the room when the link
// goes. Each client's room events are read on a task of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "mini_room.hpp"
#include "mini_room_suite.hpp"
#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/transport.hpp"

namespace teleop::testsupport::room_client_media_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr auto kBulkWait = 60s;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr std::uint32_t kFrames = 200;
#else
constexpr bool kSanitized = false;
constexpr std::uint32_t kFrames = 2000;
#endif

const std::string kSentinel = "test sentinel";

// What one client's room events told the test.
struct Heard {
  std::mutex m;
  std::condition_variable cv;
  // Frame numbers by sender and reliability word, in arrival order, and
  // beside each how many events the task had lost by then (of every kind:
  // a lag does not tell which).
  std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> frames;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint64_t>> lagged_before;
  int meeting_left = 0;
  std::uint64_t lagged = 0;
  bool sentinel = false;
  bool ended = false;

  std::vector<std::uint32_t> from(const std::string& peer, const std::string& reliability) {
    std::lock_guard<std::mutex> g(m);
    auto it = frames.find({peer, reliability});
    return it == frames.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  std::vector<std::uint64_t> lags_before(const std::string& peer, const std::string& reliability) {
    std::lock_guard<std::mutex> g(m);
    auto it = lagged_before.find({peer, reliability});
    return it == lagged_before.end() ? std::vector<std::uint64_t>{} : it->second;
  }
  // Waits up to `limit` for `done`, looked at under the lock.
  template <class F>
  bool wait(std::chrono::milliseconds limit, F done) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return done(*this); });
  }
};

// Ends when `stop` is cancelled; `ended` is set once the receiver is gone.
rt::Task<void> hear(std::shared_ptr<Heard> h, sdk::RoomClient::EventReceiver rx_given, rt::CancellationToken stop) {
  struct Ended {
    Heard& h;
    std::optional<sdk::RoomClient::EventReceiver> rx;
    ~Ended() {
      rx.reset();
      std::lock_guard<std::mutex> g(h.m);
      h.ended = true;
      h.cv.notify_all();
    }
  } ended{*h, std::move(rx_given)};
  auto& rx = *ended.rx;
  for (;;) {
    using namespace rt::asio::experimental::awaitable_operators;
    auto next = co_await rt::on_strand(rx.recv() || stop.cancelled());
    if (next.index() == 1) co_return;
    auto& r = std::get<0>(next);
    std::lock_guard<std::mutex> g(h->m);
    if (!r) {
      if (const auto* lag = std::get_if<rt::Lagged>(&r.error())) {
        h->lagged += lag->missed;
        continue;
      }
      co_return;
    }
    const sdk::RoomEvent& e = **r;
    if (const auto* d = std::get_if<sdk::room_event::DataChannelMessage>(&e)) {
      std::uint32_t n = 0;
      if (d->payload.size() == sizeof n) std::memcpy(&n, d->payload.data(), sizeof n);
      h->frames[{d->sender_id(), d->reliability}].push_back(n);
      h->lagged_before[{d->sender_id(), d->reliability}].push_back(h->lagged);
    } else if (std::holds_alternative<sdk::room_event::MeetingLeft>(e)) {
      ++h->meeting_left;
    } else if (const auto* s = std::get_if<sdk::room_event::MeetingStateChanged>(&e); s && s->state == kSentinel) {
      h->sentinel = true;
    }
    h->cv.notify_all();
  }
}

// Room events the test's task lost: the plain build holds it to keeping up
// unless `may_lag`; otherwise the loss is recorded, and allowed for.
void check_no_lag(const std::string& peer, std::uint64_t lagged, bool may_lag) {
  if (kSanitized || may_lag) {
    ::testing::Test::RecordProperty("lagged_events_" + peer, static_cast<int>(lagged));
  } else {
    EXPECT_EQ(lagged, 0u) << peer << "'s room events lagged";
  }
}

enum class Lanes { OneAfterTheOther, Together };

// How the receive transport's first connect fares, cut off by its caller's
// limit, and what the SFU answers the next one.
struct CutOffConnect {
  bool reached_sfu;     // else the SFU never saw it (held unanswered before it)
  std::string refusal;  // the words the next connect is refused in
  bool counts;          // the refusal is the earlier connect having taken
};

class RoomClientMedia : public MiniRoomSuite {
 protected:
  // A cut-off connect of a's receive transport, then the next as `row` has it.
  void cut_off_then_connect(const CutOffConnect& row);

  // The room events of `c` from now on, on a task of the test's own.
  std::shared_ptr<Heard> listen(const MiniClient& c) {
    auto h = std::make_shared<Heard>();
    runtime_->spawn(hear(h, c.room_client()->subscribe_events(), listening_));
    listeners_.push_back(h);
    return h;
  }
  // The listeners end before the runtime stops: a receiver parked on a
  // stopped runtime would be woken there by the broadcast's last sender.
  void TearDown() override {
    listening_.cancel();
    for (const auto& h : listeners_) EXPECT_TRUE(h->wait(kWait, [](const Heard& x) { return x.ended; }));
    MiniRoomSuite::TearDown();
  }
  rt::CancellationToken listening_;
  std::vector<std::shared_ptr<Heard>> listeners_;

  // Every event `c` emitted before this call has been read by `h`'s task.
  static bool drained(const MiniClient& c, Heard& h) {
    (void)c.room_client()->emit_event(sdk::room_event::MeetingStateChanged{kSentinel});
    return h.wait(kWait, [](const Heard& x) { return x.sentinel; });
  }

  // How many answers of `peer` to the stand-in's `method` requests the
  // stand-in has handled: the SFU opens its side of a data consumer only
  // then, and forwards nothing to a side not yet open.
  std::size_t handled_replies(const std::string& peer, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& e : server_->events()) {
      n += e.value("event", "") == "reply" && e.value("room", "") == room_ && e.value("peer", "") == peer &&
           e.value("method", json()) == method && e.value("matched", false);
    }
    return n;
  }
  // Frames with send_data both ways on both lanes, then what each side got.
  void exchange(Lanes lanes);

  bool wait_handled_replies(const std::string& peer, const std::string& method, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (handled_replies(peer, method) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return handled_replies(peer, method) >= n;
  }
};

std::vector<std::uint8_t> numbered(std::uint32_t i) {
  std::vector<std::uint8_t> v(sizeof i);
  std::memcpy(v.data(), &i, sizeof i);
  return v;
}

// Sends kFrames frames on each lane with send_data at 1 kHz, as a control
// loop would: the reliable lane's, then the unreliable one's, or one of
// each per tick.
void send_steadily(sdk::RoomClient& c, Lanes lanes) {
  auto next = std::chrono::steady_clock::now();
  const auto tick = [&] {
    next += 1ms;
    std::this_thread::sleep_until(next);
  };
  const auto send = [&](std::uint32_t i, bool unreliable) {
    EXPECT_TRUE(c.send_data(sdk::DataPayload{numbered(i), true}, unreliable).has_value()) << i;
  };
  if (lanes == Lanes::Together) {
    for (std::uint32_t i = 0; i < kFrames; ++i, tick()) {
      send(i, false);
      send(i, true);
    }
    return;
  }
  for (std::uint32_t i = 0; i < kFrames; ++i, tick()) send(i, false);
  for (std::uint32_t i = 0; i < kFrames; ++i, tick()) send(i, true);
}

void RoomClientMedia::exchange(Lanes lanes) {
  auto& a = join("a");
  auto& b = join("b");
  auto heard_a = listen(a);
  auto heard_b = listen(b);
  ASSERT_TRUE(a.wait_consumers(2, kWait) && b.wait_consumers(2, kWait))
      << ::testing::PrintToString(a.errors()) << ::testing::PrintToString(b.errors());
  ASSERT_TRUE(a.wait_producers_open(kWait) && b.wait_producers_open(kWait));
  ASSERT_TRUE(wait_handled_replies("a", "newDataConsumer", 2) && wait_handled_replies("b", "newDataConsumer", 2));

  std::thread from_b([&] { send_steadily(*b.room_client(), lanes); });
  send_steadily(*a.room_client(), lanes);
  from_b.join();

  struct Way {
    const MiniClient& sender;
    std::shared_ptr<Heard> at;
  };
  for (const Way& w : {Way{a, heard_b}, Way{b, heard_a}}) {
    SCOPED_TRACE(w.sender.peer_id() + " to the other");
    const auto& from = w.sender.peer_id();
    const auto reliable_counted = [&] {
      const auto s = w.sender.room_client()->data_producer_stats(false);
      return s.dropped_oldest + s.send_errors;
    };
    const auto unreliable_counted = [&] {
      const auto s = w.sender.room_client()->data_producer_stats(true);
      return s.dropped_oldest + s.send_errors;
    };
    // Every reliable frame arrives or was counted: the sender's task may
    // still be writing its last ones, so the counters are read as it goes.
    // The last frame is never dropped as the oldest queued, and the frames
    // before it come first: its arrival ends the wait, whatever a lagging
    // reader lost on the way.
    EXPECT_TRUE(w.at->wait(kBulkWait, [&](const Heard& h) {
      auto it = h.frames.find({from, "RELIABLE"});
      if (it != h.frames.end() && it->second.back() + 1 == kFrames) return true;
      return (it == h.frames.end() ? 0 : it->second.size()) + reliable_counted() >= kFrames;
    }));
    // The unreliable lane is sent beside it: what has not come by now, or a
    // little later, was lost on the way.
    (void)w.at->wait(5s, [&](const Heard& h) {
      auto it = h.frames.find({from, "UNRELIABLE"});
      return (it == h.frames.end() ? 0 : it->second.size()) + unreliable_counted() + h.lagged >= kFrames;
    });
    std::uint64_t lagged = 0;
    {
      std::lock_guard<std::mutex> g(w.at->m);
      lagged = w.at->lagged;
    }
    check_no_lag(from + "_peer", lagged, lanes == Lanes::Together);

    const auto reliable = w.at->from(from, "RELIABLE");
    for (std::size_t i = 1; i < reliable.size(); ++i) ASSERT_GT(reliable[i], reliable[i - 1]) << "at " << i;
    if (!reliable.empty()) {
      EXPECT_LT(reliable.back(), kFrames);
    }
    // Each frame once, in order, and every one missing counted by the sender,
    // or lost with a lagging reader: in a gap across which the reader lost at
    // least as many events (of either lane) as the gap holds frames. The
    // lag alone says nothing of which lane's events it lost, so it is not
    // added to the sum.
    const auto lags = w.at->lags_before(from, "RELIABLE");
    ASSERT_EQ(lags.size(), reliable.size());
    const auto sent = w.sender.room_client()->data_producer_stats(false);
    RecordProperty("reliable_counted_" + from, static_cast<int>(reliable_counted()));
    std::uint64_t unexplained = 0;
    std::size_t gaps = 0;
    std::string first_gaps;
    for (std::size_t i = 0; i <= reliable.size(); ++i) {
      const std::uint32_t expected_next = i == 0 ? 0 : reliable[i - 1] + 1;
      const std::uint32_t next = i == reliable.size() ? kFrames : reliable[i];
      if (next == expected_next) continue;
      const std::uint64_t lost_here = (i == reliable.size() ? lagged : lags[i]) - (i == 0 ? 0 : lags[i - 1]);
      const std::uint64_t missing = next - expected_next;
      unexplained += missing > lost_here ? missing - lost_here : 0;
      if (++gaps <= 5) first_gaps += " " + std::to_string(expected_next) + ".." + std::to_string(next - 1);
    }
    EXPECT_LE(unexplained, reliable_counted())
        << reliable.size() << " arrived, the sender counted " << reliable_counted() << " and sent "
        << sent.messages_sent << ", the reader lost " << lagged << " events; " << gaps << " gaps:" << first_gaps;
    EXPECT_LE(reliable.size() + reliable_counted(), std::uint64_t{kFrames}) << "a frame arrived and was counted lost";

    const auto unreliable = w.at->from(from, "UNRELIABLE");
    const std::set<std::uint32_t> once(unreliable.begin(), unreliable.end());
    EXPECT_EQ(once.size(), unreliable.size()) << "a frame arrived twice";
    if (!once.empty()) {
      EXPECT_LT(*once.rbegin(), kFrames);
    }
    // That lane never retransmits, so what share arrives follows the
    // machine's load (on a quiet one nearly all; with other builds beside
    // it, 92 % was seen): a figure, recorded. Only a lane that lost most of
    // its frames fails here.
    const std::uint64_t uncounted = kFrames - unreliable_counted();
    RecordProperty("unreliable_arrived_" + from, static_cast<int>(once.size()));
    RecordProperty("unreliable_uncounted_" + from, static_cast<int>(uncounted));
    EXPECT_GE((once.size() + lagged) * 100, uncounted * 50)
        << once.size() << " of the " << uncounted << " frames the sender did not count arrived";
  }
  EXPECT_TRUE(a.errors().empty() && b.errors().empty())
      << ::testing::PrintToString(a.errors()) << ::testing::PrintToString(b.errors());
}

TEST_F(RoomClientMedia, SentFramesArriveOnceBothWaysOnBothLanesOrWereCountedBySender) {
  exchange(Lanes::OneAfterTheOther);
}

// Both lanes in the same ticks, as a control loop sends them: every reliable
// frame in order beside an unreliable lane that loses some. The room events
// then come twice as fast, and the 256 the room client keeps last a reader
// held off by a loaded machine only half as long: what it loses is recorded,
// and a reliable frame is let off only where it lost events.
TEST_F(RoomClientMedia, SentFramesArriveWithBothLanesInTheSameTicks) { exchange(Lanes::Together); }

// The stand-in ends the client's socket, abruptly or with a close frame:
// the client hears MeetingLeft once, and its own leave afterwards adds none.
TEST_F(RoomClientMedia, ASocketTheServerEndsGivesOneMeetingLeft) {
  for (const char* control : {"drop", "close"}) {
    SCOPED_TRACE(control);
    const std::string peer = std::string("a-") + control;
    auto& a = join(peer);
    auto heard = listen(a);
    ASSERT_TRUE(a.wait_producers_open(kWait));
    ASSERT_TRUE(server_->command({{"cmd", control}, {"room", room_}, {"peer", peer}}));
    EXPECT_TRUE(heard->wait(kWait, [](const Heard& h) { return h.meeting_left >= 1; })) << "no MeetingLeft";
    EXPECT_TRUE(a.room_client()->shutdown.is_cancelled());
    a.leave();
    ASSERT_TRUE(drained(a, *heard));
    std::lock_guard<std::mutex> g(heard->m);
    EXPECT_EQ(heard->meeting_left, 1);
  }
}

// A client that leaves on its own hears no MeetingLeft of a lost link: the
// leave closes what it closes after its tasks were told to stop.
TEST_F(RoomClientMedia, AClientsOwnLeaveIsNoLostLink) {
  auto& a = join("a");
  auto heard = listen(a);
  ASSERT_TRUE(a.wait_producers_open(kWait));
  a.leave();
  ASSERT_TRUE(drained(a, *heard));
  std::lock_guard<std::mutex> g(heard->m);
  EXPECT_EQ(heard->meeting_left, 0);
}

// A restart of the stand-in ends the room for each client once, though both
// the signalling link and the transports go.
TEST_F(RoomClientMedia, AStandinRestartGivesEachClientOneMeetingLeft) {
  auto& a = join("a");
  auto& b = join("b");
  auto heard_a = listen(a);
  auto heard_b = listen(b);
  ASSERT_TRUE(a.wait_consumers(2, kWait) && b.wait_consumers(2, kWait));
  auto restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  for (const auto* h : {&heard_a, &heard_b})
    EXPECT_TRUE((*h)->wait(kWait, [](const Heard& x) { return x.meeting_left >= 1; })) << "no MeetingLeft";
  a.leave();
  b.leave();
  for (auto [c, h] : {std::pair{&a, heard_a}, std::pair{&b, heard_b}}) {
    SCOPED_TRACE(c->peer_id());
    ASSERT_TRUE(drained(*c, *h));
    std::lock_guard<std::mutex> g(h->m);
    EXPECT_EQ(h->meeting_left, 1);
  }
}

// The stand-in is the suite's: what a row scripts ends with the row.
struct Unscripted {
  StandinServer& server;
  ~Unscripted() {
    (void)server.command({{"cmd", "unscript"}});
    (void)server.command({{"cmd", "reword"}, {"method", "connectWebRtcTransport"}});
  }
};

void RoomClientMedia::cut_off_then_connect(const CutOffConnect& row) {
  Unscripted unscripted{*server_};
  auto& a = join("a");
  ASSERT_TRUE(a.wait_producers_open(kWait));
  const auto& room = a.room_client();
  const std::string recv_id = a.receive_parameters().value("id", "");
  ASSERT_FALSE(recv_id.empty());
  const auto connects = [&] {
    std::size_t n = 0;
    for (const auto& e : server_->events()) {
      if (e.value("event", "") != "frame" || e.value("room", "") != room_ || e.value("peer", "") != "a") continue;
      const json msg = json::parse(e.value("raw", ""), nullptr, false);
      n += msg.is_object() && msg.value("method", "") == "connectWebRtcTransport" &&
           msg.contains("data") && msg["data"].value("transportId", "") == recv_id;
    }
    return n;
  };
  const auto until_connects = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (connects() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return connects();
  };
  if (!row.reached_sfu) {
    ASSERT_TRUE(server_->command({{"cmd", "script"},
                                  {"method", "connectWebRtcTransport"},
                                  {"answer", {{"kind", "never"}}}}));
  }
  // No time at all for the answer: the request is on its way when the
  // limit ends the wait.
  const auto connect_wait = room->connect_wait.load();
  room->connect_wait.store(0ms);
  auto cut = runtime_->block_on(room->ensure_recv_data_transport());
  room->connect_wait.store(connect_wait);
  ASSERT_TRUE(cut) << cut.error().text;
  ASSERT_FALSE(*cut);
  EXPECT_EQ(cut->error().kind(), sdk::SdkError::Kind::Timeout) << cut->error().display();
  EXPECT_FALSE(room->recv_connected.load());
  ASSERT_EQ(until_connects(1), 1u);

  if (row.reached_sfu) {
    // The SFU's own refusal of a second connect, in the row's words.
    ASSERT_TRUE(server_->command(
        {{"cmd", "reword"}, {"method", "connectWebRtcTransport"}, {"reason", row.refusal}}));
  } else {
    ASSERT_TRUE(server_->command({{"cmd", "script"},
                                  {"method", "connectWebRtcTransport"},
                                  {"answer", {{"kind", "error"}, {"reason", row.refusal}}}}));
  }
  if (!row.counts) {
    // Nothing connected: the next set-up fails, and does not hang, once the
    // transport has had its time to show DTLS up.
    room->connect_confirm_wait.store(1000ms);
    auto refused = runtime_->block_on(room->ensure_recv_data_transport());
    ASSERT_TRUE(refused) << refused.error().text;
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().kind(), sdk::SdkError::Kind::RtcError);
    EXPECT_NE(refused->error().text().find(row.refusal), std::string::npos) << refused->error().display();
    EXPECT_NE(refused->error().text().find("did not connect"), std::string::npos) << refused->error().display();
    // ICE with the SFU comes up all the same, before and without any
    // connect: only DTLS shows that one took.
    std::shared_ptr<media::RtcPeerConnection> pc;
    if (auto slot = room->recv_transport.try_lock(); slot && **slot) pc = (**slot)->peer_connection();
    ASSERT_TRUE(pc);
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (pc->ice_connection_state() != media::IceConnectionState::Connected &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pc->ice_connection_state(), media::IceConnectionState::Connected);
    EXPECT_NE(pc->connection_state(), media::PeerConnectionState::Connected);
    EXPECT_FALSE(room->recv_connected.load());
    EXPECT_EQ(until_connects(2), 2u);
    // The SFU takes the next connect: the transport is usable after all.
    ASSERT_TRUE(server_->command({{"cmd", "unscript"}}));
  }

  auto& b = join("b");
  EXPECT_TRUE(a.wait_consumers(2, kWait)) << ::testing::PrintToString(a.errors());
  EXPECT_TRUE(b.wait_consumers(2, kWait)) << ::testing::PrintToString(b.errors());
  EXPECT_TRUE(a.errors().empty()) << ::testing::PrintToString(a.errors());
  EXPECT_TRUE(room->recv_connected.load());
  EXPECT_EQ(connects(), row.counts ? 2u : 3u);
}

// A connect its caller's limit cut off after it had reached the SFU leaves
// the receive transport connected there, and the SFU refuses the next
// connect of it as already done: the data consumers set up afterwards still
// open over it, rather than every later one failing, whatever the SFU's
// words for the refusal.
TEST_F(RoomClientMedia, AConnectCutOffAfterItReachedTheSfuLeavesTheTransportUsable) {
  cut_off_then_connect({.reached_sfu = true, .refusal = "transport is already connected", .counts = true});
}
TEST_F(RoomClientMedia, AConnectCutOffAfterItReachedTheSfuCountsInAnotherSfusWords) {
  cut_off_then_connect({.reached_sfu = true, .refusal = "DTLS parameters were given before", .counts = true});
}
// One cut off before the SFU saw it, and the next refused for a reason of the
// SFU's own: the transport never connects, so the refusal is no connect.
TEST_F(RoomClientMedia, AConnectThatNeverReachedTheSfuIsNotTakenForOneByTheNextRefusal) {
  cut_off_then_connect({.reached_sfu = false, .refusal = "router busy, try again", .counts = false});
}

}  // namespace
}  // namespace teleop::testsupport::room_client_media_test
