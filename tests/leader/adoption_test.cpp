// Which peer the leader treats as the robot, what reaches the core, and what
// the sink publishes on its own (descriptor requests and claims).
#include <gtest/gtest.h>

#include "leader/shared.hpp"
#include "leader_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace teleop {

using control::LeaderEvent;
using leader::LeaderCfg;
using leader::LeaderQueue;
using leader::LeaderShared;
using leader::OperatorEvent;
using protocol::CoreOutput;
using protocol::Lane;
using transport::RemoteTrack;
using transport::Transport;
namespace {

using namespace leader_testing;

// Locks the core and reads its count of robot state frames taken in; the value() unwrap assumes
// the core lock is not poisoned.
std::uint64_t observations_seen(LeaderShared& s) { return s.core().lock().value()->counters().observations_seen; }

// With no announce heard, no peer is the robot, so a valid state frame, an empty frame and an
// unparsable reliable frame are all dropped before the core.
TEST(LeaderAdoption, FramesBeforeAnyAnnounceReachNothing) {
  Fixture f;
  f.shared->on_frame("r1", state_at(1, 1000), Lane::Unreliable);
  f.shared->on_frame("r1", "", Lane::Unreliable);
  // The explicit length keeps the leading byte as part of the body.
  f.shared->on_frame("r1", std::string("\x04{not json", 10), Lane::Reliable);  // a body that does not parse
  const LeaderQueue q = f.drain();
  EXPECT_TRUE(q.core_events.empty());
  EXPECT_TRUE(q.core_frames.empty());
  EXPECT_EQ(observations_seen(*f.shared), 0u);
  EXPECT_EQ(f.shared->robot_peer(), std::nullopt);
}

// Adoption needs a string robot_id; an absent or empty filter adopts the first such announce, and
// a non-empty filter must match exactly.
TEST(LeaderAdoption, AnnounceFilter) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::optional<nlohmann::json> robot_id;
    bool adopted;
  };
  const Case cases[] = {
      {"no robot_id, no filter", std::nullopt, std::nullopt, false},
      {"robot_id a number", std::nullopt, nlohmann::json(7), false},
      {"no filter adopts the first", std::nullopt, nlohmann::json("arm"), true},
      {"empty filter adopts the first", std::string(""), nlohmann::json("arm"), true},
      {"another robot id", std::string("arm-A"), nlohmann::json("arm-B"), false},
      {"the filtered robot id", std::string("arm-A"), nlohmann::json("arm-A"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCfg cfg = default_cfg();
    cfg.robot_id = c.filter;
    Fixture f(cfg);
    f.shared->on_frame("r1", announce_frame(c.robot_id, kEpochMs), Lane::Reliable);
    EXPECT_EQ(f.shared->robot_peer().has_value(), c.adopted);
    // The core learns the announce's epoch only when its sender is adopted, so this tracks
    // adoption case by case.
    EXPECT_EQ(f.shared->core().lock().value()->vepoch_wall().has_value(), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(f.shared->robot_peer(), "r1");
      EXPECT_EQ(f.shared->adopted_robot_id(), c.robot_id->get<std::string>());
      // Once adopted, r1's state frames reach the core, counted as one observation here.
      f.shared->on_frame("r1", state_at(1, 1000), Lane::Unreliable);
      EXPECT_EQ(observations_seen(*f.shared), 1u);
    }
  }
}

// A non-matching announce is skipped without blocking the slot, so the matching peer that follows
// is still adopted.
TEST(LeaderAdoption, FilterSkipsOthersThenAdoptsTheMatch) {
  LeaderCfg cfg = default_cfg();
  cfg.robot_id = "arm";
  Fixture f(cfg);
  f.shared->on_frame("other", announce_frame("arm-2", kEpochMs), Lane::Reliable);
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r1");
}

// The robot r1 goes quiet at t = 10 with a named camera whose pixels are
// stored; a second peer announcing the same robot id is ignored until 3 s
// have passed, then replaces it, forgetting r1's video and claiming.
TEST(LeaderAdoption, ReadoptionAfterThreeQuietSeconds) {
  // The fixture clock starts at 10.0, so r1 is last heard at 10.0 when it announces.
  Fixture f;
  f.robot_with_camera();
  // A track from a peer other than the robot, which re-adoption must leave alone.
  f.shared->on_track(RemoteTrack{"T9", "someone", "side", std::nullopt, true});
  // A frame stamped 5 s into r1's session, stored under its camera label.
  f.shared->on_video(frame("T1", ntp_at(5'000)));
  ASSERT_EQ(f.shared->pixels("wrist").size(), 1u);
  // Wanting control makes the re-adoption publish a claim.
  f.shared->wants_control() = true;
  // Clears what is queued so far, so later checks see only what follows.
  f.drain();

  // 12.9 is 2.9 s after 10.0, short of the 3 s quiet needed.
  f.clock->set(12.9);
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs + 1, {{"pid-r2", "wrist"}}), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r1");
  // The ignored announce queues no core events, and its track names are not taken.
  EXPECT_TRUE(f.drain().core_events.empty());
  EXPECT_FALSE(f.shared->label_of_producer("pid-r2"));

  // Exactly 3.0 s quiet is enough: the bound is inclusive.
  f.clock->set(13.0);
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs + 1, {{"pid-r2", "wrist"}}), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r2");
  // The new robot counts as heard at the moment of adoption.
  EXPECT_EQ(f.shared->robot_last_heard(), 13.0);
  EXPECT_FALSE(f.shared->track("T1"));
  EXPECT_TRUE(f.shared->track("T9"));  // not the old robot's
  EXPECT_TRUE(f.shared->pixels("wrist").empty());
  EXPECT_FALSE(f.shared->rxvideo("wrist"));
  EXPECT_FALSE(f.shared->period("wrist"));
  EXPECT_EQ(f.shared->label_of_producer("pid-r2"), "wrist");  // the new announce's names
  // The watcher prefixes each message with its sender, the leader's member "op".
  EXPECT_EQ(f.watcher->controls().back(), R"(op {"op":"claim"})");

  // Frames of the old robot now reach nothing.
  f.drain();
  // After replacement r1 is just another peer, and its state frames are dropped.
  f.shared->on_frame("r1", state_at(1, 1000), Lane::Unreliable);
  EXPECT_TRUE(f.drain().core_events.empty());
}

// A second peer announcing the adopted robot's id while the robot is still
// heard gets one warning naming both, however often it announces; another
// such peer gets its own, and a re-adoption starts afresh. Which robot is
// driven follows the adoption rules alone.
TEST(LeaderAdoption, ATwinIsWarnedOfOncePerAdoption) {
  // Captures only warn-level lines from the teleop target.
  teleop::testing::LogLines logs("off,tarnwick_teleop=warn", util::log::kTeleop);
  Fixture f;
  const auto announce_as = [&](const char* peer, const char* robot_id) {
    f.shared->on_frame(peer, announce_frame(robot_id, kEpochMs), Lane::Reliable);
  };
  announce_as("r1", "arm");
  // Three announces from the same twin yield one warning.
  for (int i = 0; i < 3; ++i) announce_as("r2", "arm");
  // A different twin gets a warning of its own.
  announce_as("r3", "arm");
  announce_as("r4", "other-arm");  // another robot, not a twin
  EXPECT_EQ(f.shared->robot_peer(), "r1");
  // 13.0 is 3 s after r1 was last heard at 10.0.
  f.clock->set(13.0);  // r1 quiet for 3 s: r2 takes its place
  announce_as("r2", "arm");
  EXPECT_EQ(f.shared->robot_peer(), "r2");
  // r2 was heard at 13.0, so r1 is now the twin: warned once as "r2 and r1", and not adopted.
  announce_as("r1", "arm");
  announce_as("r1", "arm");
  EXPECT_EQ(f.shared->robot_peer(), "r2");

  std::vector<std::string> pairs;
  for (const auto& l : logs.take_lines()) {
    EXPECT_EQ(l.level, util::log::Level::Warn) << l.text;
    const auto at = l.text.find("peers ");
    // Cuts each line down to "peers X and Y" up to " both"; a line without "peers " is kept whole
    // so a mismatch shows it.
    pairs.push_back(at == std::string::npos ? l.text : l.text.substr(at, l.text.find(" both") - at));
  }
  // Exactly three warnings, in the order the twins appeared.
  EXPECT_EQ(pairs, (std::vector<std::string>{"peers r1 and r2", "peers r1 and r3", "peers r2 and r1"}));
}

// Neither lacking the wish for control nor already holding a lease (granted through the core
// directly) may trigger a claim on adoption.
TEST(LeaderAdoption, NoClaimWhenNotWantedOrLeaseHeld) {
  for (const bool lease_held : {false, true}) {
    Fixture f;
    f.shared->wants_control() = lease_held;
    if (lease_held) {
      (void)f.shared->core().lock().value()->on_control("r1", support::grant(0x2a));
    }
    f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
    // Checks every message the watcher received, so a claim sent at any point fails the test.
    for (const auto& c : f.watcher->controls()) EXPECT_EQ(c.find("claim"), std::string::npos) << c;
  }
}

// A "_left" from the adopted robot frees the slot at once, with no 3 s wait; the same message from
// another peer is ignored.
TEST(LeaderAdoption, LeftRobotIsReplacedAtOnce) {
  Fixture f;
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
  f.shared->on_control("someone", {{"op", "_left"}});  // not the robot: nothing
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r1");
  f.shared->on_control("r1", {{"op", "_left"}});
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r2");
}

// A configured robot peer is taken as the robot before any announce, and 90 s of quiet still do
// not let another announce replace it.
TEST(LeaderAdoption, ConfiguredRobotPeerIsNeverReadopted) {
  LeaderCfg cfg = default_cfg();
  cfg.robot_peer = "r1";
  Fixture f(cfg);
  f.shared->on_frame("r1", state_at(1, 1000), Lane::Unreliable);
  EXPECT_EQ(observations_seen(*f.shared), 1u);
  f.clock->set(100.0);
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs), Lane::Reliable);
  EXPECT_EQ(f.shared->robot_peer(), "r1");
}

// The bound is the lowest announced fps, clamped to 1..1000: {0} gives 1, {5000} gives 1000, and
// {30,15} or {15,30} give 15. The list mixing 30.0, -5 and "9" gives none, as do no tracks.
TEST(LeaderAdoption, FpsBoundFromTheAnnouncedTracks) {
  struct Case {
    std::vector<nlohmann::json> fps;
    std::optional<std::uint32_t> bound;
  };
  const Case cases[] = {
      {{0}, 1u}, {{5000}, 1000u}, {{30, 15}, 15u}, {{15, 30}, 15u}, {{30.0, -5, "9"}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<VTrack> tracks;
    // Each track gets its own producer id p0, p1 and so on, all under the label "cam".
    for (std::size_t i = 0; i < c.fps.size(); ++i) tracks.push_back({"p" + std::to_string(i), "cam", c.fps[i]});
    f.shared->on_frame("r1", announce_frame("arm", kEpochMs, tracks), Lane::Reliable);
    // Prints the fps list on failure, since the cases carry no names.
    EXPECT_EQ(f.shared->fps_bound(), c.bound) << nlohmann::json(c.fps).dump();
  }
}

// With two entries for p1, the later label wins; an entry without a pid names no producer.
TEST(LeaderAdoption, LaterTrackEntryForTheSameProducerWins) {
  Fixture f;
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{"p1", "front"}, {"p1", "wrist"}, {std::nullopt, "x"}}),
                     Lane::Reliable);
  EXPECT_EQ(f.shared->label_of_producer("p1"), "wrist");
}

// Before adoption any peer's control message reaches the core; after it, only the robot's does.
TEST(LeaderControlMessages, OnlyTheRobotOnceAdopted) {
  const nlohmann::json grant{{"op", "grant"}, {"lease", "0000002a"}};
  {
    Fixture f;  // before adoption anyone reaches the core
    f.shared->on_control("x", grant);
    // The lease travels as the hex string "0000002a" and is read as 0x2a.
    EXPECT_EQ(f.shared->core().lock().value()->lease(), 0x2au);
    EXPECT_FALSE(f.drain().core_events.empty());
  }
  {
    Fixture f;
    f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
    f.drain();
    f.shared->on_control("x", grant);
    EXPECT_EQ(f.shared->core().lock().value()->lease(), std::nullopt);
    EXPECT_TRUE(f.drain().core_events.empty());
    f.shared->on_control("r1", grant);
    EXPECT_EQ(f.shared->core().lock().value()->lease(), 0x2au);
  }
  {
    Fixture f;  // addressed to another participant
    // A message addressed to another participant is ignored even before adoption.
    f.shared->on_control("x", {{"op", "grant"}, {"lease", "0000002a"}, {"participant", "someone-else"}});
    EXPECT_EQ(f.shared->core().lock().value()->lease(), std::nullopt);
  }
}

// An episode answer speaks for the robot: before one is adopted nobody can
// give it, and after, only the robot.
TEST(LeaderRecords, EpisodeAnswersOnlyFromTheAdoptedRobot) {
  // An episode_refused record answers for the robot; an active_operator record answers nothing.
  const nlohmann::json refused{{"op", "ev"}, {"kind", "episode_refused"}, {"state", "idle"}, {"task", "t"}};
  const nlohmann::json other{{"op", "ev"}, {"kind", "active_operator"}};
  Fixture f;
  f.shared->on_record("x", refused);
  f.shared->on_record("x", other);
  // Before adoption the refusal from x is dropped and only the other record is queued.
  EXPECT_EQ(f.drain().records.size(), 1u) << "only the record that answers nothing";
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
  f.drain();
  f.shared->on_record("x", refused);
  // After adoption only r1's refusal is queued; x's is dropped.
  f.shared->on_record("r1", refused);
  const auto q = f.drain();
  ASSERT_EQ(q.records.size(), 1u);
  EXPECT_EQ(q.records.front(), refused);
}

// A track from a peer whose epoch is unknown sends one descriptor request; once the announce gives
// the epoch, later tracks send none.
TEST(LeaderSink, DescriptorRequestUntilTheEpochIsKnown) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T1", "r1", std::nullopt, std::nullopt, true});
  EXPECT_EQ(f.watcher->controls(), (std::vector<std::string>{R"(op {"op":"desc_req"})"}));
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
  f.shared->on_track(RemoteTrack{"T2", "r1", std::nullopt, std::nullopt, true});
  EXPECT_EQ(f.watcher->controls().size(), 1u);
}

// A keyframe request goes to the transport by track id and also queues an operator event carrying
// the reason and the optional label.
TEST(LeaderSink, KeyframeRequestQueuesItsEventEvenWithoutTransport) {
  Fixture f;
  f.shared->request_keyframe("T1", "wrist", "subscribe");
  EXPECT_EQ(f.net->keyframe_requests(), (std::vector<std::string>{"T1"}));
  // An empty weak pointer leaves this instance with no transport at all.
  auto shared = std::make_shared<LeaderShared>(f.cfg, make_core(f.cfg), f.clock, std::weak_ptr<Transport>{});
  shared->request_keyframe("T1", std::nullopt, "recovery");
  shared->request_descriptor();  // nothing to publish through: nothing happens
  auto q = shared->queue().lock().value();
  ASSERT_EQ(q->operator_events.size(), 1u);
  EXPECT_EQ(q->operator_events[0], (OperatorEvent{OperatorEvent::Keyframe{"recovery", std::nullopt}}));
}

// Removing an id that was never added is a no-op; removing a known id forgets that track.
TEST(LeaderSink, TrackRemovalOfAnUnknownIdChangesNothing) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  f.shared->on_track_removed("T2");
  EXPECT_TRUE(f.shared->track("T1"));
  f.shared->on_track_removed("T1");
  EXPECT_FALSE(f.shared->track("T1"));
}

// Each list drops its oldest entries past its capacity: 70 links keep 64 (codes 6..69, 6 dropped),
// and 5000 records or core events keep 4096 (904 dropped each), 1814 dropped in all.
TEST(LeaderQueueBounds, ListsKeepTheirNewest) {
  Fixture f;
  for (std::uint32_t i = 0; i < 70; ++i) f.shared->on_link(i, "x");
  for (int i = 0; i < 5000; ++i) f.shared->on_record("r1", {{"n", i}});
  {
    auto q = f.shared->queue().lock().value();
    // Pushes straight into the queue to exercise the core-event bound without running the core.
    for (int i = 0; i < 5000; ++i) q->push(q->core_events, LeaderEvent{LeaderEvent::Reordered{}});
  }
  EXPECT_EQ(f.shared->queue_dropped(), 6u + 904u + 904u);
  const LeaderQueue q = f.drain();
  ASSERT_EQ(q.links.size(), 64u);
  EXPECT_EQ(q.links.front().code, 6u);
  EXPECT_EQ(q.links.back().code, 69u);
  ASSERT_EQ(q.records.size(), 4096u);
  EXPECT_EQ(q.records.front()["n"], 904);
  EXPECT_EQ(q.core_events.size(), 4096u);
}

// Invalid UTF-8 in ids and labels becomes U+FFFD (EF BF BD) in events and reports. The unnamed
// track, the label taken from metadata, and a frame without an NTP stamp give three events, in
// that order.
TEST(LeaderSink, NotUtf8TextsReachEventsAsReplacementCharacters) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T\xff", "r\xfe", std::nullopt, "p\xff", true});
  f.shared->on_track(RemoteTrack{"T2", "r1", "w\xff", std::nullopt, true});
  // No NTP stamp, so the frame cannot be synced.
  f.shared->on_video(frame("T2", std::nullopt));
  const LeaderQueue q = f.drain();
  const auto* unnamed = q.operator_events.at(0).get<OperatorEvent::TrackUnnamed>();
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->track.track_id, "T\xEF\xBF\xBD");
  EXPECT_EQ(unnamed->track.peer_id, "r\xEF\xBF\xBD");
  EXPECT_EQ(unnamed->track.producer_id, "p\xEF\xBF\xBD");
  EXPECT_EQ(q.operator_events.at(1), (OperatorEvent{OperatorEvent::TrackNamed{"meta_data", "w\xEF\xBF\xBD"}}));
  EXPECT_EQ(q.operator_events.at(2), (OperatorEvent{OperatorEvent::FrameUnsynced{"w\xEF\xBF\xBD"}}));
  for (const auto& r : f.shared->video_track_reports()) {
    EXPECT_NO_THROW((void)r.dump());  // nlohmann refuses invalid UTF-8 by throwing
  }
  for (const auto& r : f.shared->received_video_reports(1.0)) EXPECT_NO_THROW((void)r.dump());
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

using namespace leader_testing;

// The capture sink has no state of its own, so it appends through this pointer to the test's local
// vector.
std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view, util::log::Level, std::string_view line) { g_lines->emplace_back(line); }

// A lock broken by an earlier failure is named in the log and the transport
// thread carries on without it.
TEST(LeaderSink, BrokenLocksAreReportedByName) {
  std::vector<std::string> lines;
  g_lines = &lines;
  util::log::set_sink(capture);
  ASSERT_TRUE(util::log::set_filter("error"));
  {
    Fixture f;
    // Poisons the core lock: the frame and the control message that follow log the core by name
    // instead of throwing.
    f.shared->core().poison();
    f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
    f.shared->on_control("r1", {{"op", "grant"}, {"lease", "0000002a"}});
    // Then poisons the queue: the link and the record both log the queue by name.
    f.shared->queue().poison();
    f.shared->on_link(1, "joined");
    f.shared->on_record("r1", nlohmann::json::object());
  }
  // Removes the filter and the sink before the captured vector goes out of scope.
  util::log::clear_filter();
  util::log::set_sink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[tarnwick] error: leader core poisoned");
  EXPECT_EQ(lines.back(), "[tarnwick] error: leader queue poisoned");
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

using namespace leader_testing;

// A robot (or anyone) flooding big control messages and records between two
// periods: each list keeps within its byte bound, the loss counted.
TEST(LeaderQueueBounds, BigMessagesKeepEveryListWithinItsByteBound) {
  // 200 records and 200 core frames of about 60,000 bytes each overflow the byte bounds.
  Fixture f;
  const std::string pad(60'000, 'p');
  for (int i = 0; i < 200; ++i) f.shared->on_record("r1", {{"n", i}, {"pad", pad}});
  {
    auto q = f.shared->queue().lock().value();
    for (int i = 0; i < 200; ++i) q->push_frame(CoreOutput{pad, Lane::Control});
  }
  const LeaderQueue q = f.drain();
  EXPECT_LE(q.records_bytes, LeaderQueue::kBytesCapacity);
  EXPECT_LE(q.core_frames_bytes, LeaderQueue::kBytesCapacity);
  std::size_t held = 0;
  for (const auto& r : q.records) held += util::json::dump(r).size();
  for (const auto& fr : q.core_frames) held += fr.bytes.size();
  EXPECT_LE(held, 2 * LeaderQueue::kBytesCapacity);
  // The newest record survives, so dropping starts from the oldest.
  EXPECT_EQ(q.records.back()["n"], 199);
  // Every item is either still held or counted as dropped: 200 + 200 = 400.
  EXPECT_EQ(q.records.size() + q.core_frames.size() + q.queue_dropped, 400u);
}

// An rpc_reply at the RPC payload size and a deny at the message size limit are refused. With no
// robot adopted this applies to any peer, so all three are counted and none reaches the core.
TEST(LeaderSink, ControlMessagesOverTheirBoundsAreRefusedAndCounted) {
  Fixture f;
  const nlohmann::json big_reply = {{"op", "rpc_reply"}, {"id", 1}, {"ok", true},
                                    {"result", std::string(protocol::rpc::kMaxPayloadBytes, 'r')}};
  const nlohmann::json big_deny = {{"op", "deny"}, {"reason", std::string(control::kMaxMessageBytes, 'd')}};
  f.shared->on_control("r1", big_reply);
  f.shared->on_control("r1", big_deny);
  f.shared->on_control("r2", big_deny);
  EXPECT_EQ(f.shared->control_refused(), 3u);
  EXPECT_TRUE(f.drain().core_events.empty());
}

}  // namespace
}  // namespace teleop
