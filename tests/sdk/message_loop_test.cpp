// The room client's receiving loops over channels of the test's own, and the
// tick loop on time the test drives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/join.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::message_loop_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using message_loop::TickSide;
using message_loop::TickTotals;
using support::RtcDoublePeerConnection;

constexpr std::chrono::milliseconds kDeadline{5000};

bool wait_until(const std::function<bool()>& done) { return testsupport::wait_until(done, kDeadline); }

TickSide read_side(std::uint64_t audio_sent, std::uint64_t video_sent, std::uint64_t audio_received = 0,
                   std::uint64_t video_received = 0) {
  TickSide side;
  side.state = TickSide::State::Read;
  side.summary.audio_bytes_sent = audio_sent;
  side.summary.video_bytes_sent = video_sent;
  side.summary.audio_bytes_received = audio_received;
  side.summary.video_bytes_received = video_received;
  return side;
}

TEST(TickFigures, RatesByTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const TickSide none;
  TickSide failed;
  failed.state = TickSide::State::QueryFailed;
  struct Row {
    const char* name;
    TickTotals previous;
    TickSide send;
    TickSide recv;
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t send_kbps;
    std::uint32_t recv_kbps;
  };
  const std::vector<Row> rows = {
      {"first event 3.2 s after the start", {}, read_side(100000, 300000), none, 3200ms, 1000, 0},
      {"62500 bytes over 500 ms", {0, 100000}, read_side(0, 162500), none, 500ms, 1000, 0},
      {"received side alike", {0, 0, 0, 100000}, none, read_side(0, 0, 2500, 160000), 500ms, 0, 1000},
      {"0 ms counts as 1", {}, read_side(0, 1000), none, 0ms, 8000, 0},
      {"below 1 ms counts as 1", {}, read_side(0, 1000), none, 999us, 8000, 0},
      {"truncated to whole ms", {}, read_side(0, 1000), none, 1999us, 8000, 0},
      {"a total below the previous gives 0", {0, 5000}, read_side(0, 1000), none, 500ms, 0, 0},
      {"a missing send transport gives 0 against 0 totals", {}, none, read_side(0, 0, 0, 500), 1ms, 0, 4000},
      // Sums and bits saturate; the quotient keeps its low 32 bits.
      {"sum saturates", {}, read_side(kMax, kMax), none, 1ms, static_cast<std::uint32_t>(kMax), 0},
      {"bits saturate", {}, read_side(0, kMax / 4), none, 1000ms,
       static_cast<std::uint32_t>(kMax / 1000), 0},
      {"low 32 bits of the rate", {}, read_side(0, (std::uint64_t{1} << 32) / 8 + 1), none, 1ms, 8, 0},
      // A failed side repeats its previous totals at rate 0.
      {"failed send query", {7, 9, 1, 2}, failed, read_side(0, 0, 1, 2), 500ms, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto f = message_loop::tick_figures(row.previous, row.send, row.recv, row.elapsed);
    EXPECT_EQ(f.stats.outgoing_kbps, row.send_kbps);
    EXPECT_EQ(f.stats.incoming_kbps, row.recv_kbps);
  }
}

TEST(TickFigures, WhatEachSideContributes) {
  TickSide send = read_side(10, 20);
  send.summary.rtt_ms = 42;
  send.summary.video_packets_lost = 5;
  send.summary.video_fraction_lost = 0.25f;
  send.summary.audio_bytes_received = 999;  // a send transport's received bytes are not the room's
  TickSide recv = read_side(999, 999, 30, 40);
  recv.summary.rtt_ms = 7;  // only the send side's round trip counts
  const auto both = message_loop::tick_figures({}, send, recv, 1ms);
  EXPECT_EQ(both.stats.rtt_ms, 42u);
  EXPECT_EQ(both.stats.audio_bytes_sent, 10u);
  EXPECT_EQ(both.stats.video_bytes_sent, 20u);
  EXPECT_EQ(both.stats.audio_bytes_received, 30u);
  EXPECT_EQ(both.stats.video_bytes_received, 40u);
  EXPECT_EQ(both.stats.packets_lost, 5u);
  EXPECT_EQ(both.stats.fraction_lost, 0.25f);
  EXPECT_TRUE(both.stats.loss_measured);
  EXPECT_EQ(both.totals, (TickTotals{10, 20, 30, 40}));

  TickSide failed;
  failed.state = TickSide::State::QueryFailed;
  const auto kept = message_loop::tick_figures({10, 20, 30, 40}, failed, failed, 1ms);
  EXPECT_FALSE(kept.stats.rtt_ms);
  EXPECT_EQ(kept.totals, (TickTotals{10, 20, 30, 40}));
  EXPECT_EQ(kept.stats.video_bytes_sent, 20u);
  EXPECT_EQ(kept.stats.video_bytes_received, 40u);
  // The bytes repeat the last totals, but no loss was read: a bare 0 there
  // must not pass for a measured one.
  EXPECT_FALSE(kept.stats.loss_measured);
  // A read receive side says nothing of the loss of what is sent.
  EXPECT_FALSE(message_loop::tick_figures({10, 20, 30, 40}, failed, read_side(0, 0, 30, 40), 1ms).stats.loss_measured);

  const auto missing = message_loop::tick_figures({10, 20, 30, 40}, TickSide{}, TickSide{}, 1ms);
  EXPECT_EQ(missing.totals, TickTotals{});
  EXPECT_FALSE(missing.stats.loss_measured);
}

// Time the test moves: each cycle's wait returns when the test ticks, and
// the clock reads what the test set.
struct DrivenTime {
  std::mutex m;
  std::chrono::steady_clock::time_point now{};
  std::size_t waits = 0;
  std::optional<rt::MpscSender<int>> ticks;
  std::optional<rt::MpscReceiver<int>> fired;

  DrivenTime() {
    auto [tx, rx] = rt::mpsc<int>();
    ticks.emplace(std::move(tx));
    fired.emplace(std::move(rx));
  }
  std::size_t wait_count() {
    std::lock_guard<std::mutex> g(m);
    return waits;
  }
  // Moves the clock, ends the wait in progress and returns once the loop
  // waits again, its cycle done.
  void tick(std::chrono::milliseconds advance) {
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> g(m);
      now += advance;
      before = waits;
    }
    ASSERT_TRUE(ticks->send(1));
    ASSERT_TRUE(wait_until([&] { return wait_count() > before; })) << "the tick loop did not come back to its wait";
  }
};

rt::Task<void> driven_wait(std::shared_ptr<DrivenTime> time) {
  {
    std::lock_guard<std::mutex> g(time->m);
    ++time->waits;
  }
  auto firing = time->fired->recv();
  (void)co_await std::move(firing);
}

message_loop::TickTiming driven(const std::shared_ptr<DrivenTime>& time) {
  message_loop::TickTiming t;
  t.now = [time] {
    std::lock_guard<std::mutex> g(time->m);
    return time->now;
  };
  t.wait = [time](std::chrono::milliseconds period) {
    EXPECT_EQ(period, 500ms);
    return driven_wait(time);
  };
  return t;
}

struct Client {
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("loop-test", 2);
  std::shared_ptr<RoomClient> room;
  std::optional<RoomClient::EventReceiver> events;

  Client() {
    ClientConfig config;
    config.meetingId = "room-1";
    config.participantId = "me";
    auto [c, rx] = RoomClient::create(std::move(config), nullptr);
    room = c;
    events.emplace(std::move(rx));
  }
  ~Client() {
    if (room) room->shutdown.cancel();
    runtime->shutdown();
  }
  std::vector<room_event::TransportStats> stats() {
    std::vector<room_event::TransportStats> out;
    while (auto e = events->try_recv()) {
      if (!e->has_value()) continue;
      if (const auto* s = std::get_if<room_event::TransportStats>(e->value().get())) out.push_back(*s);
    }
    return out;
  }
};

media::RtcTransportSummary sent(std::uint64_t video_bytes) {
  media::RtcTransportSummary s;
  s.video_bytes_sent = video_bytes;
  s.rtt_ms = 30;
  return s;
}

rt::Task<void> run_tick_loop(std::shared_ptr<RoomClient> room, message_loop::TickTiming timing,
                             std::shared_ptr<std::atomic<bool>> ended) {
  auto loop = message_loop::tick_loop(room, room->shutdown.child(), std::move(timing));
  co_await std::move(loop);
  ended->store(true);
}

TEST(TickLoop, DrivenClockNoTransportThenReceiveOnlyThenAFailedQueryWithoutASpike) {
  Client c;
  auto time = std::make_shared<DrivenTime>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.runtime->spawn(run_tick_loop(c.room, driven(time), ended));
  ASSERT_TRUE(wait_until([&] { return time->wait_count() == 1; }));

  // Without a transport a cycle emits nothing and moves nothing.
  time->tick(500ms);
  EXPECT_TRUE(c.stats().empty());

  // A receive transport alone: no round trip, nothing sent.
  auto recv_pc = std::make_shared<RtcDoublePeerConnection>();
  media::RtcTransportSummary received;
  received.video_bytes_received = 125000;
  received.rtt_ms = 9;
  recv_pc->set_summary(received);
  *c.room->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
  time->tick(500ms);  // 1000 ms since the loop began
  auto got = c.stats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].rtt_ms);
  EXPECT_EQ(got[0].audio_bytes_sent + got[0].video_bytes_sent, 0u);
  EXPECT_EQ(got[0].packets_lost, 0u);
  EXPECT_EQ(got[0].fraction_lost, 0.0f);
  EXPECT_EQ(got[0].outgoing_kbps, 0u);
  EXPECT_EQ(got[0].incoming_kbps, 1000u);  // everything so far over the time since the loop began

  // The send transport appears with 400000 bytes already sent.
  auto send_pc = std::make_shared<RtcDoublePeerConnection>();
  send_pc->set_summary(sent(400000));
  *c.room->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
  time->tick(3200ms);
  got = c.stats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rtt_ms, 30u);
  EXPECT_EQ(got[0].outgoing_kbps, 1000u);  // 400000 bytes over 3200 ms
  EXPECT_EQ(got[0].incoming_kbps, 0u);

  // A failed query repeats the previous totals at rate 0 ...
  send_pc->set_summary(sent(462500));
  send_pc->script().failures["get_rtt"] = media::RtcAdapterError{media::RtcAdapterError::Rtc, "stats gone"};
  time->tick(500ms);
  got = c.stats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].rtt_ms);
  EXPECT_EQ(got[0].video_bytes_sent, 400000u);
  EXPECT_EQ(got[0].outgoing_kbps, 0u);

  // ... so the next good cycle reports its own interval, not the history.
  send_pc->script().failures.clear();
  send_pc->set_summary(sent(525000));
  time->tick(500ms);
  got = c.stats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].video_bytes_sent, 525000u);
  EXPECT_EQ(got[0].outgoing_kbps, 2000u);  // 125000 bytes over 500 ms

  // The token ends the loop at its wait, without another cycle.
  const std::size_t queries = send_pc->calls().lines().size();
  c.room->shutdown.cancel();
  EXPECT_TRUE(wait_until([&] { return ended->load(); }));
  EXPECT_EQ(send_pc->calls().lines().size(), queries);
}

rt::Task<void> run_notification_loop(std::shared_ptr<RoomClient> room, rt::BroadcastReceiver<ProtoNotification> rx,
                                     std::shared_ptr<std::atomic<bool>> ended) {
  auto loop = message_loop::notification_loop(room, room->shutdown.child(), nullptr, std::move(rx));
  co_await std::move(loop);
  ended->store(true);
}

// Holds the first handled message inside its debug line until released,
// and records the lines in order.
struct HeldLog {
  static HeldLog*& current() {
    static HeldLog* h = nullptr;
    return h;
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  bool holding = false;
  std::vector<std::string> lines;

  static void sink(std::string_view target, util::log::Level, std::string_view line) {
    if (target != message_loop::kLogTarget) return;
    // The handler's own line for these unknown methods is not the loop's.
    if (line.find("Unhandled notification: ") != std::string_view::npos) return;
    if (line.find("Unknown server request: ") != std::string_view::npos) return;
    HeldLog* h = current();
    if (h == nullptr) return;
    std::unique_lock<std::mutex> g(h->m);
    h->lines.emplace_back(line);
    // Only a handler's own line is held: the loop's lines of what it takes
    // meanwhile must not wait behind it.
    if (line.find("← ") == std::string_view::npos) return;
    h->holding = true;
    h->cv.notify_all();
    // Bounded: a test that failed before releasing it still ends.
    (void)h->cv.wait_for(g, kDeadline, [&] { return !h->hold; });
  }
};

// Installs a HeldLog as the process's sink for one test and removes it
// however the test ends, releasing a held line first.
class HeldLogInstalled {
 public:
  explicit HeldLogInstalled(HeldLog& held) : held_(held) {
    HeldLog::current() = &held;
    (void)util::log::set_filter("off,tarnwick::room_client::message_loop=debug");
    util::log::set_sink(&HeldLog::sink);
  }
  ~HeldLogInstalled() {
    {
      std::lock_guard<std::mutex> g(held_.m);
      held_.hold = false;
    }
    held_.cv.notify_all();
    util::log::set_sink(nullptr);
    util::log::clear_filter();
    HeldLog::current() = nullptr;
  }
  HeldLogInstalled(const HeldLogInstalled&) = delete;
  HeldLogInstalled& operator=(const HeldLogInstalled&) = delete;

 private:
  HeldLog& held_;
};

TEST(NotificationLoop, HandledInOrderAndALagIsCountedAndSurvived) {
  // The sink outlives the client, whose runtime may still log as it stops.
  HeldLog held;
  HeldLogInstalled installed(held);
  Client c;

  auto [tx, rx] = rt::broadcast<ProtoNotification>(SignalingClient::kNotificationSlots);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.runtime->spawn(run_notification_loop(c.room, std::move(rx), ended));

  constexpr int kCount = 70;
  tx.send(ProtoNotification{"n0", json{{"i", 0}}});
  // The first handler is held while the other 69 are published: the
  // channel's 64 slots hold the newest 64, so 5 are lost to the lag.
  {
    std::unique_lock<std::mutex> g(held.m);
    ASSERT_TRUE(held.cv.wait_for(g, kDeadline, [&] { return held.holding; }));
  }
  for (int i = 1; i < kCount; ++i) tx.send(ProtoNotification{"n" + std::to_string(i), json{{"i", i}}});
  {
    std::lock_guard<std::mutex> g(held.m);
    held.hold = false;
  }
  held.cv.notify_all();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(held.m);
    return held.lines.size() == 1 + 1 + 64;
  }));
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(held.m);
    lines = held.lines;
  }
  const std::string debug(util::log::prefix(util::log::Level::Debug));
  EXPECT_EQ(lines[0], debug + R"(← notification method=n0 data={"i":0})");
  EXPECT_EQ(lines[1], std::string(util::log::prefix(util::log::Level::Warn)) + "message loop lagged by 5 messages");
  for (int i = 6; i < kCount; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i - 4)],
              debug + "← notification method=n" + std::to_string(i) + R"( data={"i":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(c.room->lagged_messages.load(), 5u);
  EXPECT_FALSE(ended->load());

  // Still alive after the lag; a closed channel ends it.
  tx.send(ProtoNotification{"after", json(nullptr)});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(held.m);
    return held.lines.size() == 67;
  }));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(wait_until([&] { return ended->load(); }));
}

TEST(NotificationLoop, TheTokenEndsItBetweenTwoNotifications) {
  Client c;
  auto [tx, rx] = rt::broadcast<ProtoNotification>(SignalingClient::kNotificationSlots);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.runtime->spawn(run_notification_loop(c.room, std::move(rx), ended));
  c.room->shutdown.cancel();
  EXPECT_TRUE(wait_until([&] { return ended->load(); }));
  EXPECT_TRUE(wait_until([&] { return tx.receiver_count() == 0; }));
}

rt::Task<void> run_server_request_loop(std::shared_ptr<RoomClient> room, rt::BroadcastReceiver<ProtoServerRequest> rx,
                                       std::size_t limit, std::shared_ptr<std::atomic<bool>> ended) {
  auto loop = message_loop::server_request_loop(room, room->shutdown.child(), nullptr, std::move(rx), limit);
  co_await std::move(loop);
  ended->store(true);
}

// Requests the handler has not reached yet wait in a queue of their own, so
// a long consume loses none of a burst; a server that keeps asking faster
// than the client answers must not grow it without end. What comes on top
// of a full queue is dropped, counted and logged, and the rest is handled in
// order.
TEST(ServerRequestLoop, RequestsBeyondTheQueuesBoundAreDroppedCountedAndLogged) {
  HeldLog held;
  HeldLogInstalled installed(held);
  Client c;
  constexpr std::size_t kLimit = 4;
  auto [tx, rx] = rt::broadcast<ProtoServerRequest>(SignalingClient::kServerRequestSlots);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.runtime->spawn(run_server_request_loop(c.room, std::move(rx), kLimit, ended));

  const auto request = [&](std::uint32_t i) { tx.send(ProtoServerRequest{i, "r" + std::to_string(i), json::object()}); };
  request(0);
  {
    std::unique_lock<std::mutex> g(held.m);
    ASSERT_TRUE(held.cv.wait_for(g, kDeadline, [&] { return held.holding; }));
  }
  // Nine more while the first is handled: four wait, five find no room.
  for (std::uint32_t i = 1; i < 10; ++i) request(i);
  ASSERT_TRUE(wait_until([&] { return c.room->dropped_server_requests.load() == 5; }));
  {
    std::lock_guard<std::mutex> g(held.m);
    held.hold = false;
  }
  held.cv.notify_all();
  const std::string debug(util::log::prefix(util::log::Level::Debug));
  const std::string warn(util::log::prefix(util::log::Level::Warn));
  const auto handled = [&] {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(held.m);
    for (const auto& l : held.lines)
      if (l.rfind(debug + "← server request ", 0) == 0) out.push_back(l.substr(debug.size()));
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return handled().size() == 5; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(fmt::format("← server request method=r{} id={}", i, i));
  EXPECT_EQ(handled(), expected);
  {
    std::lock_guard<std::mutex> g(held.m);
    for (int i = 5; i < 10; ++i) {
      const std::string line =
          warn + fmt::format("server request queue full; dropped method=r{} id={} ({} dropped so far)", i, i, i - 4);
      EXPECT_EQ(std::count(held.lines.begin(), held.lines.end(), line), 1) << line;
    }
  }
  EXPECT_EQ(c.room->lagged_messages.load(), 0u);

  // The bound is on what waits, not on what a loop may ever take.
  request(10);
  EXPECT_TRUE(wait_until([&] { return handled().size() == 6; }));
  EXPECT_EQ(c.room->dropped_server_requests.load(), 5u);
  EXPECT_FALSE(ended->load());
}

TEST(TransportState, AFailedTransportAfterTheJoinEndsTheRoomOnce) {
  Client c;
  testing::LogLines logs("off,tarnwick::room_client::message_loop=warn", message_loop::kLogTarget);
  auto send_pc = std::make_shared<RtcDoublePeerConnection>();
  auto recv_pc = std::make_shared<RtcDoublePeerConnection>();
  room_client::watch_transport_state(send_pc, TransportDirection::Send, std::nullopt, c.room);
  room_client::watch_transport_state(recv_pc, TransportDirection::Recv, std::nullopt, c.room);
  auto left = [&] {
    std::size_t n = 0;
    while (auto e = c.events->try_recv())
      if (e->has_value() && std::holds_alternative<room_event::MeetingLeft>(*e->value())) ++n;
    return n;
  };

  // During the join a failure is the join's to report.
  send_pc->emit_state(media::PeerConnectionState::Connected);
  send_pc->emit_state(media::PeerConnectionState::Failed);
  EXPECT_FALSE(c.room->shutdown.is_cancelled());
  EXPECT_EQ(left(), 0u);

  c.room->joined = true;
  recv_pc->emit_ice_state(media::IceConnectionState::Checking);
  EXPECT_FALSE(c.room->shutdown.is_cancelled());
  recv_pc->emit_ice_state(media::IceConnectionState::Failed);
  EXPECT_TRUE(c.room->shutdown.is_cancelled());
  send_pc->emit_state(media::PeerConnectionState::Failed);
  EXPECT_EQ(left(), 1u);
  EXPECT_EQ(logs.take(), std::vector<std::string>{std::string(util::log::prefix(util::log::Level::Warn)) +
                                                  "room link lost: Recieve transport failed"});

  // The callbacks hold the client weakly: its peer connections cannot keep
  // it alive, and a report after it is gone does nothing.
  std::weak_ptr<RoomClient> weak = c.room;
  c.room.reset();
  EXPECT_TRUE(weak.expired());
  send_pc->emit_state(media::PeerConnectionState::Failed);
}

}  // namespace
}  // namespace teleop::sdk::message_loop_test
