// A peer that leaves and comes back, through a real SFU: the stand-in hands
// the stream ids its leave freed to its return, so the listening client
// meets ids it last bound to the departed peer, on channels the SFU has just
// closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "mini_room_suite.hpp"
#include "sdk/room_client/room_client.hpp"
#include "wait.hpp"

namespace teleop::testsupport::rejoin_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
const std::string kReliable(sdk::kReliableLabel);
const std::string kUnreliable(sdk::kUnreliableLabel);

// The texts each client heard, by sending peer and lane.
// The listening client outlives the test body (the fixture makes it leave in
// its tear-down) and its event thread may call the handler until then, so
// the handler shares the record rather than point into the test's frame.
class Heard {
 public:
  static MiniMessageHandler handler(std::shared_ptr<Heard> heard) {
    return [heard = std::move(heard)](const MiniConsumer& c, const media::RtcDataChannelMessage& m) {
      std::lock_guard<std::mutex> g(heard->m_);
      heard->got_[{c.peer_id, c.label}].emplace_back(m.data.begin(), m.data.end());
      heard->cv_.notify_all();
    };
  }
  bool has(const std::string& peer, const std::string& lane, const std::string& text) const {
    std::lock_guard<std::mutex> g(m_);
    return has_locked(peer, lane, text);
  }
  bool wait(const std::string& peer, const std::string& lane, const std::string& text,
            std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return has_locked(peer, lane, text); });
  }
  std::vector<std::string> from(const std::string& peer, const std::string& lane) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = got_.find({peer, lane});
    return it == got_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  bool has_locked(const std::string& peer, const std::string& lane, const std::string& text) const {
    auto it = got_.find({peer, lane});
    if (it == got_.end()) return false;
    for (const auto& t : it->second)
      if (t == text) return true;
    return false;
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> got_;
};

class Rejoin : public MiniRoomSuite {
 protected:
  // Sends `text` on both of `from`'s lanes until `at` heard it on each
  // under `from`'s id. The unreliable lane never retransmits, and the SFU
  // opens its side of a channel only once it has handled the answer to its
  // announcement, so one message could be lost on the way; a few more are
  // not.
  ::testing::AssertionResult heard_on_both_lanes(MiniClient& from, const Heard& at, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    bool reliable = false;
    bool unreliable = false;
    while (std::chrono::steady_clock::now() < until) {
      if (!reliable) {
        if (auto sent = from.send_text(false, text); !sent)
          return ::testing::AssertionFailure() << "reliable send: " << sent.error();
      }
      if (!unreliable) {
        if (auto sent = from.send_text(true, text); !sent)
          return ::testing::AssertionFailure() << "unreliable send: " << sent.error();
      }
      reliable = reliable || at.wait(from.peer_id(), kReliable, text, 50ms);
      unreliable = unreliable || at.wait(from.peer_id(), kUnreliable, text, 50ms);
      if (reliable && unreliable) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" from " << from.peer_id()
                                         << " heard: reliable " << reliable << ", unreliable " << unreliable << "\n"
                                         << server_->stderr_tail();
  }
};

// The room events of a client, from when it was made, kept for a test's
// waits: what it is asked to find it looks for among all it has read.
class EventLog {
 public:
  explicit EventLog(sdk::RoomClient::EventReceiver rx) : rx_(std::move(rx)) {}
  bool wait_left(const std::string& peer, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          drain();
          for (const auto& left : left_)
            if (left == peer) return true;
          return false;
        },
        limit);
  }

 private:
  void drain() {
    while (auto r = rx_.try_recv()) {
      if (!*r) continue;  // a lag: ParticipantLeft is rare enough to be among the rest
      if (const auto* left = std::get_if<sdk::room_event::ParticipantLeft>(&***r)) left_.push_back(left->peer_id);
    }
  }
  sdk::RoomClient::EventReceiver rx_;
  std::vector<std::string> left_;
};

// A slow client's stack may send its reset of a departed peer's stream
// again after the SFU has handed the id to the returning peer: the SFU
// answers the copy without resetting the new channel, so both lanes stay
// open.
TEST_F(Rejoin, APeerThatLeavesAndComesBackIsHeardAgainOnBothLanesUnderItsId) {
  const auto heard = std::make_shared<Heard>();
  const Heard& at_a = *heard;
  MiniOptions listening;
  listening.on_message = Heard::handler(heard);
  auto& a = join("a", std::move(listening));
  EventLog events(a.room_client()->subscribe_events());

  auto& b = join("b");
  ASSERT_TRUE(a.wait_consumers(2, kWait)) << ::testing::PrintToString(a.errors());
  ASSERT_TRUE(b.wait_producers_open(kWait));
  ASSERT_TRUE(heard_on_both_lanes(b, at_a, "before the leave"));

  b.leave();
  ASSERT_TRUE(events.wait_left("b", kWait));

  // Under its own id again, announced to A on the stream ids its first
  // stay had.
  auto& back = join("b");
  ASSERT_TRUE(a.wait_consumers(2, kWait)) << ::testing::PrintToString(a.errors());
  ASSERT_TRUE(back.wait_producers_open(kWait));
  ASSERT_TRUE(heard_on_both_lanes(back, at_a, "after the return"));

  // A holds the returning peer's two consumers only, on open channels: a
  // reset of the departed peer's streams that came late closed one of them
  // even after both lanes had been heard.
  std::multiset<std::pair<std::string, std::string>> held;
  int open = 0;
  for (const auto& c : a.consumers()) {
    held.insert({c.peer_id, c.label});
    ASSERT_TRUE(c.channel);
    if (c.channel->ready_state() == media::DataChannelState::Open) ++open;
  }
  RecordProperty("channels_open_after_return", open);
  EXPECT_EQ(open, 2);
  EXPECT_EQ(held, (std::multiset<std::pair<std::string, std::string>>{{"b", kReliable}, {"b", kUnreliable}}));
  EXPECT_TRUE(a.errors().empty()) << ::testing::PrintToString(a.errors());
}

}  // namespace
}  // namespace teleop::testsupport::rejoin_test
