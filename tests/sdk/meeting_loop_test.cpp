// The meeting's event loop over a room client with no network: order, lag,
// its end, the room-switch task, and the two data-channel calls. Listeners
// are recording doubles that a test can hold inside a call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::meeting_loop_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A door a listener call waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // For a later hold, once nobody waits at it.
  void close() {
    std::lock_guard lock(m_);
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the recording listener saw, shared with the test.
struct Seen {
  std::mutex m;
  std::vector<int> chats;  // the "i" of each chat message, in order
  int meeting_left = 0;
  std::vector<const std::uint8_t*> frame_addresses;
  std::vector<std::vector<std::uint8_t>> frames;

  // The chat message whose call waits at `gate`, and whether it got there.
  std::optional<int> hold_chat;
  bool hold_meeting_left = false;
  std::atomic<bool> held{false};
  Gate gate;

  std::vector<int> chats_now() {
    std::lock_guard lock(m);
    return chats;
  }
};

class Recorder final : public MeetingEventListener {
 public:
  explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void on_chat_message(json data) override {
    const int i = data.value("i", -1);
    if (seen_->hold_chat == i) hold();
    std::lock_guard lock(seen_->m);
    seen_->chats.push_back(i);
  }
  void on_meeting_left(json) override {
    if (seen_->hold_meeting_left) hold();
    std::lock_guard lock(seen_->m);
    ++seen_->meeting_left;
  }
  void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view, bool,
                               std::string_view) override {
    std::lock_guard lock(seen_->m);
    seen_->frame_addresses.push_back(bytes.data());
    seen_->frames.emplace_back(bytes.begin(), bytes.end());
  }

 private:
  void hold() {
    seen_->held = true;
    seen_->gate.pass();
  }
  std::shared_ptr<Seen> seen_;
};

RoomEvent chat(int i) { return room_event::ChatMessage{json{{"i", i}}}; }

struct Fixture {
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("meeting-loop-test", 2);
  std::shared_ptr<support::RtcDoubleApi> api = std::make_shared<support::RtcDoubleApi>();
  std::shared_ptr<Meeting> meeting;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  testing::LogLines logs{"off,tarnwick::core::meeting=trace", meeting::kLogTarget};

  explicit Fixture(std::string signaling = {}) {
    MeetingConfig config;
    config.token = "token-1";
    config.meetingId = "room-1";
    config.participantId = "me";
    if (!signaling.empty()) config.signalingBaseUrl = std::move(signaling);
    meeting = *meeting::init_meeting_with(std::move(config), api);
    auto registered = runtime->block_on(meeting::add_event_listener(*meeting, std::make_unique<Recorder>(seen)));
    EXPECT_TRUE(registered);
  }
  ~Fixture() {
    // Opened whatever a test left: a worker held at the gate would keep the
    // runtime from stopping.
    seen->gate.open();
    meeting->shutdown.cancel();
    runtime->shutdown();
  }

  void start() {
    auto started = runtime->block_on(Meeting::start_event_loop(meeting));
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started);
  }
  void emit(RoomEvent event) { meeting->room_client->emit_event(std::move(event)); }
  // The loop has let go of its receiver: it ended.
  bool loop_ended() const { return meeting->room_client->event_sender().receiver_count() == 0; }
};

TEST(MeetingLoop, HandlesEventsInOrderAndHandsFramesOnWithoutACopy) {
  Fixture f;
  f.start();
  // An event sent before the loop took its first wait is kept for it.
  for (int i = 0; i < 5; ++i) f.emit(chat(i));
  auto frame = std::make_shared<const RoomEvent>(
      room_event::DataChannelMessage{{1, 2, 3, 4}, std::make_shared<const std::string>("robot"), "RELIABLE", 7, true});
  f.meeting->room_client->event_sender().send(frame);
  f.emit(chat(5));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->chats_now().size() == 6; }, kDeadline));
  EXPECT_EQ(f.seen->chats_now(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::lock_guard lock(f.seen->m);
  ASSERT_EQ(f.seen->frames.size(), 1u);
  EXPECT_EQ(f.seen->frames[0], (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The listener read the broadcast's own bytes.
  EXPECT_EQ(f.seen->frame_addresses[0], std::get<room_event::DataChannelMessage>(*frame).payload.data());
  EXPECT_EQ(f.meeting->lagged_events(), 0u);
}

TEST(MeetingLoop, ALagIsLoggedAndCountedAndTheLoopGoesOnFromTheOldestKeptEvent) {
  Fixture f;
  f.seen->hold_chat = 0;
  f.start();
  f.emit(chat(0));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->held.load(); }, kDeadline));
  // 300 more while the loop is held in its call: 256 are kept.
  for (int i = 1; i <= 300; ++i) f.emit(chat(i));
  f.seen->gate.open();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto chats = f.seen->chats_now();
        return !chats.empty() && chats.back() == 300;
      },
      kDeadline));
  std::vector<int> expected{0};
  for (int i = 45; i <= 300; ++i) expected.push_back(i);
  EXPECT_EQ(f.seen->chats_now(), expected);
  EXPECT_EQ(f.meeting->lagged_events(), 44u);
  const auto lines = f.logs.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, util::log::Level::Warn);
  EXPECT_NE(lines[0].text.find("Meeting event loop lagged by 44 messages"), std::string::npos) << lines[0].text;

  // A second lag adds to the total.
  f.seen->held = false;
  f.seen->hold_chat = 1000;
  f.seen->gate.close();
  f.emit(chat(1000));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->held.load(); }, kDeadline));
  for (int i = 1001; i <= 1260; ++i) f.emit(chat(i));
  f.seen->gate.open();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto chats = f.seen->chats_now();
        return chats.back() == 1260;
      },
      kDeadline));
  EXPECT_EQ(f.meeting->lagged_events(), 48u);
  EXPECT_EQ(f.logs.count("Meeting event loop lagged by 4 messages"), 1u);
}

TEST(MeetingLoop, AfterMeetingLeftNoFurtherEventIsHandledAndNothingIsLogged) {
  Fixture f;
  f.seen->hold_meeting_left = true;
  f.start();
  f.emit(room_event::MeetingLeft{});
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->held.load(); }, kDeadline));
  // Waiting in the broadcast when the token is cancelled.
  for (int i = 0; i < 3; ++i) f.emit(chat(i));
  f.seen->gate.open();
  ASSERT_TRUE(testsupport::wait_until([&] { return f.loop_ended(); }, kDeadline));
  EXPECT_TRUE(f.meeting->shutdown.is_cancelled());
  std::lock_guard lock(f.seen->m);
  EXPECT_EQ(f.seen->meeting_left, 1);
  EXPECT_TRUE(f.seen->chats.empty());
  EXPECT_TRUE(f.logs.take().empty());
}

TEST(MeetingLoop, ACancellationFromAnotherThreadEndsAParkedLoopSilently) {
  Fixture f;
  f.start();
  f.emit(chat(0));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard lock(f.seen->m);
        return f.seen->chats.size() == 1;
      },
      kDeadline));
  // Nothing left to receive: the loop is parked, or about to be.
  std::thread([&] { f.meeting->shutdown.cancel(); }).join();
  ASSERT_TRUE(testsupport::wait_until([&] { return f.loop_ended(); }, kDeadline));
  f.emit(chat(1));
  std::lock_guard lock(f.seen->m);
  EXPECT_EQ(f.seen->chats.size(), 1u);
  EXPECT_TRUE(f.logs.take().empty());
}

TEST(MeetingLoop, AClosedBroadcastEndsTheLoopSilently) {
  Fixture f;
  auto [sender, receiver] = rt::broadcast<RoomEvent>(kRoomEventSlots);
  auto started = f.runtime->block_on(Meeting::spawn_event_loop(f.meeting, std::move(receiver)));
  ASSERT_TRUE(started);
  sender.send(chat(1));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->chats_now().size() == 1; }, kDeadline));
  {
    auto gone = std::move(sender);
  }
  // The loop lets go of the meeting when it ends.
  ASSERT_TRUE(testsupport::wait_until([&] { return f.meeting.use_count() == 1; }, kDeadline));
  EXPECT_FALSE(f.meeting->shutdown.is_cancelled());
  EXPECT_TRUE(f.logs.take().empty());
}

TEST(MeetingLoop, TheReceiverIsTakenOnceSoAMeetingNeverRunsTwoLoops) {
  Fixture f;
  f.start();
  auto again = f.runtime->block_on(Meeting::start_event_loop(f.meeting));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  {
    auto slot = f.meeting->room_events.try_lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE((**slot).has_value());
  }
  EXPECT_EQ(f.meeting->room_client->event_sender().receiver_count(), 1u);
  f.emit(chat(1));
  f.emit(chat(2));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.seen->chats_now().size() == 2; }, kDeadline));
  EXPECT_EQ(f.seen->chats_now(), (std::vector<int>{1, 2}));
}

std::shared_ptr<Consumer> consumer(std::string id) {
  auto c = std::make_shared<Consumer>();
  c->id = std::move(id);
  c->kind = "video";
  return c;
}

TEST(MeetingLoop, TheSwitchTaskEmptiesTheConsumersAnnouncesTheSwitchAndLogsAFailure) {
  Fixture f;
  auto& rc = *f.meeting->room_client;
  {
    auto table = rc.consumers.try_write();
    ASSERT_TRUE(table);
    (**table)["c-1"] = consumer("c-1");
    (**table)["c-2"] = consumer("c-2");
  }
  auto watcher = rc.subscribe_events();
  // No switch is pending, so the room client refuses it.
  ASSERT_TRUE(f.runtime->block_on(meeting::switching_room_task(f.meeting->room_client)));
  {
    auto table = rc.consumers.try_read();
    ASSERT_TRUE(table);
    EXPECT_TRUE((**table).empty());
  }
  auto announced = watcher.try_recv();
  ASSERT_TRUE(announced && *announced);
  const auto* sw = std::get_if<room_event::SwitchRoom>(announced->value().get());
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->data, (json{{"action", "remove_current_meeting_participants"}}));
  const auto lines = f.logs.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, util::log::Level::Error);
  EXPECT_NE(lines[0].text.find("switching_room failed: no pending switch credentials"), std::string::npos)
      << lines[0].text;
}

TEST(MeetingLoop, ASwitchStartedAfterTheLoopEndedStillSwitches) {
  // A signalling host nobody answers: the new room's join fails fast.
  Fixture f("http://127.0.0.1:1");
  f.start();
  f.emit(room_event::MeetingLeft{});
  ASSERT_TRUE(testsupport::wait_until([&] { return f.loop_ended(); }, kDeadline));
  auto& rc = *f.meeting->room_client;
  {
    auto pending = rc.pending_switch.try_lock();
    ASSERT_TRUE(pending);
    **pending = PendingSwitch{"room-2", "token-2", "CONFERENCE"};
  }
  {
    auto table = rc.consumers.try_write();
    ASSERT_TRUE(table);
    (**table)["c-1"] = consumer("c-1");
  }
  // The task is detached: its SwitchRoom goes nowhere, the switch runs.
  ASSERT_TRUE(f.runtime->block_on(meeting::spawn_switching_room(f.meeting->room_client)));
  ASSERT_TRUE(testsupport::wait_until([&] { return f.logs.count("switching_room failed: ") == 1; }, kDeadline));
  auto target = rc.join_target.try_lock();
  ASSERT_TRUE(target);
  EXPECT_EQ((**target).room_id, "room-2");
  EXPECT_EQ((**target).token, "token-2");
  auto table = rc.consumers.try_read();
  ASSERT_TRUE(table);
  EXPECT_TRUE((**table).empty());
}

TEST(MeetingLoop, SendDataPassesTheRoomClientsAnswerOn) {
  Fixture f;
  struct Case {
    std::size_t size;
    bool unreliable;
    bool queued;
  };
  const std::vector<Case> cases = {
      {15360, false, true}, {15361, false, false}, {15360, true, true}, {15361, true, false}, {0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, unreliable " << c.unreliable);
    auto sent = f.meeting->send_data(DataPayload{std::vector<std::uint8_t>(c.size, 0x5a), true}, c.unreliable);
    EXPECT_EQ(sent.has_value(), c.queued);
    auto direct = f.meeting->room_client->send_data(DataPayload{std::vector<std::uint8_t>(c.size, 0x5a), true},
                                                    c.unreliable);
    EXPECT_EQ(direct.has_value(), c.queued);
    if (!c.queued) {
      EXPECT_EQ(sent.error(), direct.error());
    }
  }
  // Nothing sends on a client that never joined: of the four reliable
  // payloads queued the queue of three keeps the newest and counts one
  // dropped; the two unreliable ones both wait.
  EXPECT_EQ(f.meeting->data_producer_stats(false).dropped_oldest, 1u);
  EXPECT_EQ(f.meeting->data_producer_stats(true).dropped_oldest, 0u);
  EXPECT_EQ(f.meeting->data_producer_stats(false), f.meeting->room_client->data_producer_stats(false));

  // A closed sender is refused as the room client refuses it.
  f.meeting->room_client->reliable_sender->close();
  auto closed = f.meeting->send_data(DataPayload{{1}, true}, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SdkError::channel_closed());
}

TEST(MeetingLoop, SendDataAndStatsAreSafeFromManyThreadsAtOnce) {
  Fixture f;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(f.meeting->send_data(DataPayload{{std::uint8_t(t), std::uint8_t(i)}, true}, t % 2 == 1));
        (void)f.meeting->data_producer_stats(t % 2 == 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every payload either waits in a queue of three or was counted dropped.
  EXPECT_EQ(f.meeting->data_producer_stats(false).dropped_oldest, kThreads / 2 * kEach - 3u);
  EXPECT_EQ(f.meeting->data_producer_stats(true).dropped_oldest, kThreads / 2 * kEach - 3u);
}

}  // namespace
}  // namespace teleop::sdk::meeting_loop_test
