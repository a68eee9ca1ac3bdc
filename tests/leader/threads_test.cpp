// A robot's camera publishers on the loopback net deliver video to the
// leader's sink on their own threads ("teleop-pub-<label>", pushing paced
// I420 frames through the camera sinks as the follower's publishers do)
// while this thread feeds state frames, drains the queue and reads the
// reports. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "leader/shared.hpp"
#include "leader_fixture.hpp"
#include "util/thread.hpp"

namespace teleop {

using leader::LeaderCfg;
using leader::LeaderQueue;
using leader::LeaderShared;
using protocol::Lane;
using transport::CameraSink;
using transport::LoopbackNet;
using transport::PublishFrame;
using transport::Transport;
using leader::kPerCamera;
namespace {

using namespace leader_testing;

// Every buffer a publisher pushed, kept alive so no address is reused.
struct Pushed {
  std::mutex mu;
  std::set<image::SharedBytes> buffers;
  bool has(const image::SharedBytes& b) {
    std::lock_guard g(mu);
    return buffers.count(b) == 1;
  }
};

TEST(LeaderVideoThreads, PublisherThreadsFeedTheSinkWhileTheHostDrains) {
  auto clock = std::make_shared<util::SystemClock>();
  auto net = LoopbackNet::create();
  auto robot = net->join("robot").value();
  auto op = net->join("op").value();
  const LeaderCfg cfg = default_cfg();
  auto shared = std::make_shared<LeaderShared>(cfg, make_core(cfg), clock, op);
  op->attach(shared);

  // The robot's session clock starts now: capture instants count from here.
  const double mono0 = clock->mono_s();
  const auto epoch_us = static_cast<std::uint64_t>(clock->wall_ms() * 1000.0);
  const std::vector<std::string> labels{"front", "side"};
  ASSERT_TRUE(robot->send(Lane::Reliable,
                          announce_frame("arm", static_cast<double>(epoch_us) / 1000.0,
                                         {{robot->producer_id("front"), "front"}, {robot->producer_id("side"), "side"}})));
  shared->core().lock().value()->set_cameras(labels, labels[0], 40'000, 400'000, 250'000);

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Pushed>> pushed;
  std::vector<util::NamedThread> threads;
  for (const auto& label : labels) {
    std::shared_ptr<CameraSink> sink = robot->publish_camera(label, 64, 48, 30).value();
    pushed.push_back(std::make_unique<Pushed>());
    Pushed* record = pushed.back().get();
    threads.push_back(util::NamedThread::spawn("teleop-pub-" + label, [&stop, sink, record, clock, mono0, epoch_us] {
      std::uint32_t id = 0;
      while (!stop.load()) {
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(64 * 48 * 3 / 2, static_cast<std::uint8_t>(id));
        {
          std::lock_guard g(record->mu);
          record->buffers.insert(bytes);
        }
        PublishFrame f;
        f.pixels = image::FramePixels::i420(bytes, 64, 48);
        f.capture_us = static_cast<std::uint64_t>((clock->mono_s() - mono0) * 1e6);
        f.capture_ntp = ntp_of_unix_us(epoch_us + f.capture_us);
        f.pts_us = f.capture_us;
        f.frame_id = ++id;
        f.keyframe = id % 30 == 1;
        (void)sink->push(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }));
    ASSERT_TRUE(threads.back().joinable());
  }

  std::size_t rows = 0;
  std::uint32_t seq = 0;
  // At least 600 ms, then on until both rings are full: a loaded machine
  // wakes the publishers late, and the ring's size is what is asserted.
  const auto t0 = std::chrono::steady_clock::now();
  const auto full = [&] {
    return std::ranges::all_of(labels, [&](const std::string& l) { return shared->pixels(l).size() >= kPerCamera; });
  };
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };
  while (elapsed() < std::chrono::milliseconds(600) || (!full() && elapsed() < std::chrono::seconds(20))) {
    const auto t_us = static_cast<std::uint64_t>((clock->mono_s() - mono0) * 1e6);
    ASSERT_TRUE(robot->send(Lane::Unreliable, state_at(++seq, t_us)));
    {
      auto q = shared->queue().lock().value();
      rows += q->rows.size();
      *q = LeaderQueue{};
    }
    EXPECT_EQ(shared->video_track_reports().size(), 2u);
    (void)shared->received_video_reports(clock->wall_ms());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(shared->frames_unsynced(), 0u);
  EXPECT_GT(rows, 0u);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    const auto px = shared->pixels(labels[i]);
    ASSERT_EQ(px.size(), kPerCamera);
    for (const auto& e : px) EXPECT_TRUE(pushed[i]->has(e.pixels.bytes)) << "a copied buffer";
    EXPECT_GT(shared->rxvideo(labels[i])->frames, 10u);
  }
}

// Two leaders in one loopback net each publish a request from their own
// thread while the other's sink receives it: a loopback publish runs every
// other member's sink on the publishing thread, so a sink that held its own
// transport lock across the publish would deadlock the pair. A hang is
// reported and aborts, since the stuck threads cannot be joined.
TEST(LeaderThreads, TwoLeadersPublishingAtOnceDoNotDeadlock) {
  constexpr int kRounds = 2000;
  auto clock = std::make_shared<util::SystemClock>();
  auto net = LoopbackNet::create();
  auto watcher_member = net->join("watcher").value();
  auto watcher = std::make_shared<Watcher>();
  watcher_member->attach(watcher);
  const LeaderCfg cfg = default_cfg();
  std::vector<std::shared_ptr<Transport>> members;
  std::vector<std::shared_ptr<LeaderShared>> leaders;
  for (const char* name : {"op-a", "op-b"}) {
    members.push_back(net->join(name).value());
    leaders.push_back(std::make_shared<LeaderShared>(cfg, make_core(cfg), clock, members.back()));
    members.back()->attach(leaders.back());
  }

  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::vector<util::NamedThread> threads;
  for (const auto& leader : leaders) {
    threads.push_back(util::NamedThread::spawn("leader-pub", [&, leader] {
      for (int i = 0; i < kRounds; ++i) leader->request_descriptor();
      std::lock_guard g(mu);
      ++finished;
      cv.notify_all();
    }));
    ASSERT_TRUE(threads.back().joinable());
  }
  {
    std::unique_lock g(mu);
    if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return finished == 2; })) {
      std::fputs("two leaders publishing at once deadlocked\n", stderr);
      std::abort();
    }
  }
  for (auto& t : threads) t.join();

  std::size_t requests = 0;
  for (const auto& line : watcher->controls()) requests += line.find("desc_req") != std::string::npos;
  EXPECT_EQ(requests, 2u * kRounds);
}

}  // namespace
}  // namespace teleop
