// The meeting's event loop changing participants and streams while other
// tasks of the same runtime add participant listeners and gather stream
// statistics, as the hosted transport does: every task ends, and each
// listener's view stays consistent (a stream is disabled only after it was
// enabled for that listener). Meant for the ThreadSanitizer build, where a
// race in the lock order shows as a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meeting_event_support.hpp"
#include "support/wait.hpp"

namespace teleop::sdk {
namespace {

using namespace testing_meeting;
using json = nlohmann::json;

// Counts calls and checks that every disabled stream was enabled for this
// listener first. Called from the loop's worker and, while it is being
// added, from the adding task.
class CheckingListener : public ParticipantEventListener {
 public:
  explicit CheckingListener(std::shared_ptr<std::atomic<int>> faults) : faults_(std::move(faults)) {}
  void on_stream_enabled(SharedStream s, std::shared_ptr<Participant>) override {
    std::lock_guard g(m_);
    enabled_.insert(s.get());
  }
  void on_stream_disabled(SharedStream s, std::shared_ptr<Participant>) override {
    std::lock_guard g(m_);
    if (enabled_.erase(s.get()) == 0) faults_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> faults_;
  std::mutex m_;
  std::set<const Stream*> enabled_;
};

// One round: participants join, streams come and go, the room switches.
void emit_round(RoomClient& room) {
  for (int p = 0; p < 4; ++p) {
    const std::string peer = "peer-" + std::to_string(p);
    room.emit_event(peer_joined(peer, p == 3 ? std::optional<std::string>("agent") : std::nullopt));
    for (int c = 0; c < 3; ++c) {
      const std::string consumer = peer + "-c" + std::to_string(c);
      room.emit_event(add_consumer(consumer, peer, "video", json{{"share", c == 0}}));
    }
    room.emit_event(room_event::RemoveConsumer{peer + "-c1", p % 2 == 0 ? peer : ""});
  }
  room.emit_event(room_event::SwitchRoom{{{"action", "remove_current_meeting_participants"}}});
}

// Adds listeners to whoever is in the room and reads their statistics.
rt::Task<void> watch_participants(std::shared_ptr<Meeting> meeting, std::shared_ptr<std::atomic<int>> faults,
                                  std::shared_ptr<std::atomic<int>> ended, int turns) {
  for (int t = 0; t < turns; ++t) {
    std::vector<std::shared_ptr<Participant>> present;
    {
      auto map = co_await meeting->participants.read();
      for (const auto& [id, p] : *map) present.push_back(p);
    }
    for (const auto& p : present) {
      co_await p->add_listener(std::make_unique<CheckingListener>(faults));
      const json stats = co_await p->stream_stats(media::MediaKind::Video, ShareSelection::CameraOnly);
      if (!stats.is_array()) faults->fetch_add(1);
    }
    const json local = co_await meeting->local_participant->stream_stats(media::MediaKind::Video, ShareSelection::Any);
    if (!local.is_array()) faults->fetch_add(1);
    co_await rt::sleep(std::chrono::microseconds(50));
  }
  ended->fetch_add(1);
}

TEST(MeetingConcurrency, LoopAndParticipantWatchersShareTheParticipantsSafely) {
  MeetingRig rig(4);
  ASSERT_TRUE(rig.run(Meeting::start_event_loop(rig.meeting)));

  auto faults = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int kWatchers = 3;
  for (int w = 0; w < kWatchers; ++w) rig.runtime->spawn(watch_participants(rig.meeting, faults, ended, 200));

  const auto handled = [&](const std::string& marker) {
    for (const Call& c : rig.journal->calls()) {
      if (c.op == "meeting_state_changed" && c.args == marker) return true;
    }
    return false;
  };
  // One round at a time, each closed by a marker the loop must reach before
  // the next: the broadcast keeps 256 events, and an event lost to lag would
  // leave its interleavings untried.
  std::atomic<bool> paced_out{false};
  std::thread emitter([&] {
    for (int r = 0; r < 40; ++r) {
      emit_round(*rig.meeting->room_client);
      const std::string marker = "round-" + std::to_string(r);
      rig.meeting->room_client->emit_event(room_event::MeetingStateChanged{marker});
      if (!testsupport::wait_until([&] { return handled(marker); }, std::chrono::seconds(60))) {
        paced_out = true;
        return;
      }
    }
  });
  emitter.join();
  EXPECT_FALSE(paced_out.load()) << "a round was never handled";
  EXPECT_EQ(rig.meeting->lagged_events(), 0u);
  EXPECT_TRUE(testsupport::wait_until([&] { return ended->load() == kWatchers; }, std::chrono::seconds(60)));
  EXPECT_EQ(faults->load(), 0);

  // The loop ends on MeetingLeft; nothing handled after it.
  rig.meeting->room_client->emit_event(room_event::MeetingLeft{});
  EXPECT_TRUE(testsupport::wait_until([&] { return rig.meeting->shutdown.is_cancelled(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace teleop::sdk
