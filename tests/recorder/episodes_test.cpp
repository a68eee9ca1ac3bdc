// Replaying the robot's episode boundaries: when a held boundary is due, what
// applying an event writes, what a closed episode hands on, and ids from the
// network that cannot name a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"
#include "session_dir/failing_files.hpp"
#include "util/json_read.hpp"

using teleop::recorder::ClosedEpisode;
using teleop::recorder::RecentEvents;
using teleop::recorder::RecorderPeer;
using teleop::recorder::ReleaseBound;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::LogCapture;
using teleop::testing::PeerRig;
using teleop::testing::pump_until_handed;
using teleop::testing::Scratch;

namespace {

using teleop::testing::ev;

nlohmann::json with_sid(std::string sid) {
  auto b = announce_body();
  b["sid"] = std::move(sid);
  return b;
}

nlohmann::json at_oid(nlohmann::json event, std::uint64_t oid) {
  event["oid"] = oid;
  return event;
}

// The peer's writer flushes everything once the peer is gone.
void finish(std::optional<RecorderPeer>& peer) { peer.reset(); }

std::vector<nlohmann::json> lines_of(const std::filesystem::path& p) { return Scratch::lines(p); }

TEST(RecorderEvents, DueAgainstTheObservationAboutToBeWritten) {
  struct Case {
    nlohmann::json event;
    std::uint64_t n;
    bool due;
  };
  const Case cases[] = {
      {{{"kind", "episode_start"}, {"oid", 10}}, 9, false},
      {{{"kind", "episode_start"}, {"oid", 10}}, 10, true},
      {{{"kind", "episode_end"}, {"oid", 10}}, 10, false},
      {{{"kind", "episode_end"}, {"oid", 10}}, 11, true},
      {{{"kind", "estop"}, {"oid", 10}}, 0, true},
      {{{"kind", "episode_start"}, {"oid", -1}}, 0, true},
      {{{"kind", "episode_start"}, {"oid", 10.5}}, 0, true},
      {{{"kind", "episode_start"}}, 0, true},
      {{{"kind", 3}, {"oid", 10}}, 0, true},
      {nlohmann::json::array({1, 2}), 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder::event_due(c.event, c.n), c.due) << c.event.dump() << " at " << c.n;
}

TEST(RecorderEvents, EachBoundReleasesFromTheFrontOnly) {
  PeerRig rig;
  std::optional<RecorderPeer> peer(rig.make());
  peer->adopt_announce(with_sid("s1"));
  auto start = ev("episode_start");
  start["s"] = 10.0;
  start["oid"] = 5;
  start["episode_id"] = "e1";
  auto estop = ev("estop");
  estop["s"] = 11.0;
  auto early = ev("watchdog");
  early["s"] = 3.0;
  for (const auto& e : {start, estop, early}) peer->on_record_event(e);
  ASSERT_EQ(peer->pending_events().size(), 3u);
  EXPECT_EQ(peer->pending_events().front()["s"], 3.0);  // sorted by "s"

  peer->release_events(ReleaseBound::time(2.9));
  EXPECT_EQ(peer->pending_events().size(), 3u);
  peer->release_events(ReleaseBound::time(1e9));  // a time never releases a boundary with an "oid"
  EXPECT_EQ(peer->pending_events().size(), 2u);   // ...and the estop behind it waits
  EXPECT_EQ(peer->counters().events_applied, 1u);
  peer->release_events(ReleaseBound::observation(4, 1e9));
  EXPECT_EQ(peer->pending_events().size(), 2u);
  peer->release_events(ReleaseBound::observation(5, 10.5));
  EXPECT_EQ(peer->pending_events().size(), 1u);
  EXPECT_EQ(peer->recorder()->episode_id(), std::optional<std::string>("e1"));
  EXPECT_EQ(peer->start_oid(), 5u);
  peer->release_events(ReleaseBound::everything());
  EXPECT_TRUE(peer->pending_events().empty());
  EXPECT_EQ(peer->counters().events_applied, 3u);
  EXPECT_EQ(peer->counters().events_immediate, 0u);
}

TEST(RecorderEvents, RecordEventsAreFilteredDeduplicatedAndBounded) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  peer.adopt_announce(with_sid("s1"));
  rig.clock->set(9.0);
  peer.on_record_event({{"op", "status"}, {"kind", "estop"}});
  peer.on_record_event(ev("telemetry"));
  EXPECT_EQ(peer.last_arrival(), 9.0);  // an "ev" of any kind is a sign of life
  EXPECT_EQ(peer.counters().events_applied, 0u);
  peer.on_record_event(ev("estop"));
  peer.on_record_event(ev("estop"));
  EXPECT_EQ(peer.counters().events_immediate, 1u);
  EXPECT_EQ(peer.counters().rec_duplicates, 1u);

  for (int i = 0; i < 4097; ++i) {
    auto e = ev("safe_state");
    e["s"] = 100.0 + i;
    peer.on_record_event(e);
  }
  EXPECT_EQ(peer.pending_events().size(), RecorderPeer::kPendingEventBound);
  EXPECT_EQ(peer.pending_events().front()["s"], 101.0);
  EXPECT_EQ(peer.counters().dropped, 1u);
  // Only the last 64 are remembered: an old event is accepted again.
  auto first = ev("safe_state");
  first["s"] = 100.0;
  peer.on_record_event(first);
  EXPECT_EQ(peer.counters().rec_duplicates, 1u);
}

TEST(RecorderEvents, ARepeatIsAnEqualJsonValue) {
  struct Case {
    const char* a;
    const char* b;
    bool repeat;
  };
  const Case cases[] = {
      {R"({"s":1,"x":"a"})", R"({"x":"a","s":1.0})", true},
      {R"({"s":0})", R"({"s":-0.0})", true},
      {R"({"s":18446744073709551615})", R"({"s":18446744073709551615})", true},
      {R"({"s":1})", R"({"s":2})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":{"b":null}})", R"({"a":{"b":false}})", false},
      {R"({"a":"1"})", R"({"a":1})", false},
  };
  for (const Case& c : cases) {
    RecentEvents recent;
    recent.remember(nlohmann::json::parse(c.a));
    EXPECT_EQ(recent.contains(nlohmann::json::parse(c.b)), c.repeat) << c.a << " then " << c.b;
  }
  RecentEvents full;
  for (int i = 0; i < 65; ++i) full.remember({{"i", i}});
  EXPECT_EQ(full.size(), RecentEvents::kCapacity);
  EXPECT_FALSE(full.contains({{"i", 0}}));
  EXPECT_TRUE(full.contains({{"i", 1}}));
}

TEST(RecorderEvents, ABoundaryIsLateOnlyOnceTheStreamPassedIt) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  peer.adopt_announce(with_sid("s1"));
  auto start = ev("episode_start");
  start["oid"] = 3;
  peer.apply_event(start);  // before any row
  EXPECT_EQ(peer.counters().boundaries_late, 0u);
  peer.release_before_row(10, 1'000'000);
  EXPECT_EQ(peer.last_written_oid(), 10u);
  auto end = ev("episode_end");
  end["oid"] = 10;
  peer.apply_event(end);  // row 10 is the episode's last: on time
  EXPECT_EQ(peer.counters().boundaries_late, 0u);
  end["oid"] = 9;
  peer.apply_event(end);
  start["oid"] = 11;
  peer.apply_event(start);
  EXPECT_EQ(peer.counters().boundaries_late, 1u);
  start["oid"] = 10;
  peer.apply_event(start);
  peer.apply_event(ev("estop"));  // no "oid": never late
  EXPECT_EQ(peer.counters().boundaries_late, 2u);
  EXPECT_EQ(peer.counters().events_applied, 6u);
}

TEST(RecorderEpisodes, AClosedEpisodeHandsOnItsMeta) {
  PeerRig rig;
  std::optional<RecorderPeer> peer(rig.make());
  std::vector<ClosedEpisode> closed;
  // What an uploader taking the episode at once would find on disk.
  std::vector<nlohmann::json> summaries_at_hand_off;
  peer->set_closed_episode_sink([&](ClosedEpisode e) {
    const auto summary = e.dir / "episode.json";
    summaries_at_hand_off.push_back(std::filesystem::exists(summary) ? nlohmann::json::parse(Scratch::read(summary))
                                                                     : nlohmann::json());
    closed.push_back(std::move(e));
  });
  peer->adopt_announce(with_sid("s1"));
  auto start = ev("episode_start");
  start["task"] = "pick";
  start["episode_id"] = "ep1";
  start["oid"] = 3;
  peer->apply_event(start);
  auto end = ev("episode_end");
  end["success"] = true;
  end["oid"] = 9;
  end["counts"] = {{"obs", 5}};
  peer->apply_event(end);
  ASSERT_TRUE(pump_until_handed(*peer, closed, 1));
  EXPECT_EQ(closed[0].dir, rig.scratch.root / "s1" / "episodes" / "ep1");
  EXPECT_EQ(closed[0].meta_json,
            R"({"counts":{"actions":0,"applied":0,"commands":0,"images":0,"observations":0,"states":0},)"
            R"("dropped":{"actions":0,"applied":0,"commands":0,"images":0,"observations":0,"orphan_labels":0,)"
            R"("orphan_rows":0,"states":0,"structure":0,"unlabeled":0},"episode_id":"ep1",)"
            R"("quality":{"boundaries_late":0,"camera_skew_ms_max":0.0,"end_oid":9,"frames":0,)"
            R"("interp_ms_mean":0.0,"robot_counts":{"obs":5},"rows_before_open":0,"rows_dropped_behind":0,)"
            R"("rows_lost_in_transit":7,"start_oid":3},"success":true,"task":"pick"})");
  EXPECT_EQ(peer->start_oid(), std::nullopt);
  EXPECT_EQ(peer->end_oid(), 9u);

  // Without "success" and "counts"; and an end with no open episode.
  peer->apply_event(ev("episode_start"));
  peer->apply_event(ev("episode_end"));
  ASSERT_TRUE(pump_until_handed(*peer, closed, 2));
  const auto meta = nlohmann::json::parse(closed[1].meta_json);
  EXPECT_TRUE(meta["success"].is_null());
  EXPECT_TRUE(meta["quality"]["robot_counts"].is_null());
  EXPECT_TRUE(meta["quality"]["end_oid"].is_null());
  EXPECT_TRUE(meta["quality"]["start_oid"].is_null());
  auto lone_end = ev("episode_end");
  lone_end["oid"] = 7;
  peer->apply_event(lone_end);
  EXPECT_EQ(peer->end_oid(), 7u);
  peer->pump();
  EXPECT_EQ(closed.size(), 2u);
  ASSERT_EQ(summaries_at_hand_off.size(), 2u);
  EXPECT_EQ(summaries_at_hand_off[0]["episode_id"], "ep1");
  EXPECT_EQ(summaries_at_hand_off[0]["end_oid"], 9);
  EXPECT_EQ(summaries_at_hand_off[1]["episode_id"], meta["episode_id"]);

  finish(peer);
  const auto summary = nlohmann::json::parse(Scratch::read(closed[0].dir / "episode.json"));
  const auto first = nlohmann::json::parse(closed[0].meta_json);
  EXPECT_EQ(summary["counts"], first["counts"]);
  EXPECT_EQ(summary["dropped"], first["dropped"]);
  EXPECT_EQ(summary["end_oid"], 9);
  bool quality_line = false;
  for (const auto& line : lines_of(rig.scratch.root / "s1" / "events.jsonl")) {
    if (line["kind"] == "sync_quality" && line["end_oid"] == 9) {
      quality_line = true;
      EXPECT_EQ(line["robot_counts"], first["quality"]["robot_counts"]);
    }
  }
  EXPECT_TRUE(quality_line);
}

// An episode adopted from an announce after an earlier end: the old end must
// not mark its rows as between episodes, nor its figures carry the last one's.
TEST(RecorderEpisodes, AnEpisodeAdoptedAfterAnEndStartsClean) {
  PeerRig rig;
  std::optional<RecorderPeer> peer(rig.make());
  std::vector<ClosedEpisode> closed;
  peer->set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  peer->adopt_announce(with_sid("s1"));
  peer->apply_event(at_oid(ev("episode_start"), 3));
  peer->apply_event(at_oid(ev("episode_end"), 100));
  ASSERT_EQ(peer->end_oid(), 100u);

  auto body = with_sid("s1");
  body["eid"] = "ep2";
  peer->adopt_announce(body);
  ASSERT_EQ(peer->recorder()->episode_id(), std::optional<std::string>("ep2"));
  EXPECT_EQ(peer->end_oid(), std::nullopt);    // row 101 belongs to ep2
  EXPECT_EQ(peer->start_oid(), std::nullopt);  // joined mid-way

  peer->apply_event(at_oid(ev("episode_end"), 150));
  ASSERT_TRUE(pump_until_handed(*peer, closed, 2));
  const auto quality = nlohmann::json::parse(closed[1].meta_json)["quality"];
  EXPECT_EQ(quality["end_oid"], 150);
  EXPECT_TRUE(quality["start_oid"].is_null()) << quality.dump();
  EXPECT_EQ(quality["frames"], 0);
  EXPECT_EQ(quality["interp_ms_mean"], 0.0);
  EXPECT_EQ(quality["camera_skew_ms_max"], 0.0);
  EXPECT_EQ(peer->end_oid(), 150u);
}

TEST(RecorderEpisodes, OtherKindsBecomeEventLinesWithoutOpAndKind) {
  PeerRig rig;
  std::optional<RecorderPeer> peer(rig.make());
  peer->adopt_announce(with_sid("s1"));
  peer->apply_event(nlohmann::json::parse(R"({"op":"ev","kind":"estop","s":1.5})"));
  peer->apply_event(nlohmann::json::parse(R"({"op":"ev","s":2})"));  // no kind: counted only
  EXPECT_EQ(peer->counters().events_applied, 2u);
  finish(peer);
  std::vector<nlohmann::json> estops;
  for (const auto& line : lines_of(rig.scratch.root / "s1" / "events.jsonl")) {
    if (line["kind"] == "estop") estops.push_back(line);
    EXPECT_FALSE(line.contains("op")) << line.dump();
  }
  ASSERT_EQ(estops.size(), 1u);
  EXPECT_EQ(estops[0]["s"], 1.5);
  EXPECT_EQ(estops[0].size(), 3u) << estops[0].dump();  // kind, s, ts
}

// A hold for "lease_lost" follows every end of a lease; the recording keeps
// the grant and the release before it, so a release the holder asked for
// ("why" "released") reads apart from a lease taken away.
TEST(RecorderEvents, TheLeasesGrantAndReleaseAreRecordedBeforeTheHold) {
  PeerRig rig;
  std::optional<RecorderPeer> peer(rig.make());
  peer->adopt_announce(with_sid("s1"));
  for (const char* text : {R"({"op":"ev","kind":"lease_granted","holder":"operator-2","s":0.5})",
                           R"({"op":"ev","kind":"lease_released","why":"released","s":2.0})",
                           R"({"op":"ev","kind":"safe_state","state":"holding","reason":"lease_lost","s":2.0})",
                           R"({"op":"ev","kind":"lease_released","why":"holder_left","s":3.0})",
                           R"({"op":"ev","kind":"telemetry","s":3.5})"}) {
    peer->on_record_event(nlohmann::json::parse(text));
  }
  EXPECT_EQ(peer->pending_events().size(), 4u);  // timed: held until the stream passes them
  finish(peer);  // closing releases every held event
  std::vector<std::string> seen;
  for (const auto& line : lines_of(rig.scratch.root / "s1" / "events.jsonl")) {
    seen.push_back(line.value("kind", "") + " " + line.value("why", line.value("reason", line.value("holder", ""))));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lease_granted operator-2", "lease_released released",
                                            "safe_state lease_lost", "lease_released holder_left"}));
}

// Every event and row tries again, but the failure is logged and handed out
// once: not a line per attempt.
TEST(RecorderEpisodes, AnUnwritableRootLogsOnceAndStillCounts) {
  PeerRig rig;
  std::ofstream(rig.scratch.root) << "a file where the folder should be";
  LogCapture logs;
  RecorderPeer peer = rig.make();
  peer.adopt_announce(announce_body());
  peer.apply_event(ev("estop"));
  peer.on_record_event(ev("watchdog"));
  EXPECT_FALSE(peer.recorder().has_value());
  EXPECT_EQ(peer.session_dir(), std::nullopt);
  EXPECT_EQ(peer.counters().events_applied, 2u);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error: this session is not being recorded: its folder could not be created ("),
            std::string::npos)
      << lines[0];
  const auto failure = peer.take_root_failure();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("this session is not being recorded: its folder could not be created (")) << *failure;
  EXPECT_EQ(peer.take_root_failure(), std::nullopt);
  peer.apply_event(ev("later"));
  EXPECT_EQ(peer.take_root_failure(), std::nullopt);
  EXPECT_TRUE(logs.take().empty());

  // A root that becomes usable is recorded into from the next attempt on.
  std::filesystem::remove(rig.scratch.root);
  peer.apply_event(ev("after"));
  EXPECT_TRUE(peer.recorder().has_value());
  EXPECT_EQ(peer.take_root_failure(), std::nullopt);
}

// A full disk that keeps an episode's "episode.json" from being written: the
// folder is incomplete, so no uploader is handed it as a closed episode; a
// warning names it, and the episodes around it are handed on as usual,
// whether the robot ended the lost one or the peer's close did.
TEST(RecorderEpisodes, AnEpisodeWhoseSummaryWasNotWrittenIsNotHandedOn) {
  using Op = teleop::testing::FailingFiles::Op;
  struct Case {
    const char* name;
    std::uint64_t failing_summary;  // which summary the disk refuses, from 1
    bool close_ends_the_last;       // the last episode is still open when the peer closes
    const char* lost;
    const char* handed;
  } cases[] = {
      {"the robot ends it", 1, false, "ep1", "ep2"},
      {"the close ends it", 2, true, "ep2", "ep1"},
  };
  for (const Case& c : cases) {
    PeerRig rig;
    auto files = std::make_shared<teleop::testing::FailingFiles>();
    files->fail(Op::Open, "episode.json", c.failing_summary);
    recorder::RecorderPeerCfg cfg;
    cfg.files = files;
    LogCapture logs;
    std::optional<RecorderPeer> peer(rig.make(cfg));
    std::vector<ClosedEpisode> closed;
    peer->set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
    peer->adopt_announce(with_sid("s1"));
    for (const char* id : {"ep1", "ep2"}) {
      auto start = ev("episode_start");
      start["episode_id"] = id;
      peer->apply_event(start);
      if (c.close_ends_the_last && std::string_view(id) == "ep2") break;
      peer->apply_event(ev("episode_end"));
    }
    if (!c.close_ends_the_last) {
      ASSERT_TRUE(pump_until_handed(*peer, closed, 1)) << c.name;
    }
    finish(peer);

    const auto episodes = rig.scratch.root / "s1" / "episodes";
    ASSERT_EQ(closed.size(), 1u) << c.name;
    EXPECT_EQ(closed[0].dir, episodes / c.handed) << c.name;
    EXPECT_TRUE(std::filesystem::exists(closed[0].dir / "episode.json")) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(episodes / c.lost)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(episodes / c.lost / "episode.json")) << c.name;
    std::size_t named = 0;
    for (const auto& line : logs.take()) {
      if (line.find(std::string("episode ") + c.lost + " is not handed on: its episode.json could not be written") !=
          std::string::npos) {
        ++named;
      }
    }
    EXPECT_EQ(named, 1u) << c.name;
  }
}

// Ids and labels from the network that cannot be folder names: nothing is
// created outside the root and no episode is lost.
TEST(RecorderEpisodes, UnsafeIdsFromTheNetworkCostNoData) {
  const std::string ids[] = {"../../x", "a/b", ".", "", std::string("ep\x01", 3), std::string(300, 'e')};
  for (const std::string& bad : ids) {
    SCOPED_TRACE(bad.size() > 20 ? "300 bytes" : bad);
    PeerRig rig;
    LogCapture logs;
    std::optional<RecorderPeer> peer(rig.make());
    std::vector<ClosedEpisode> closed;
    peer->set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
    auto body = announce_body();
    body["sid"] = bad;
    body["eid"] = bad;
    peer->adopt_announce(body);
    peer->adopt_announce(body);
    ASSERT_TRUE(peer->recorder().has_value());
    EXPECT_NE(peer->session_id(), std::optional<std::string>(bad));
    EXPECT_EQ(std::filesystem::path(*peer->session_dir()).parent_path(), rig.scratch.root);
    EXPECT_EQ(peer->recorder()->episode_id(), std::nullopt);  // not adopted late

    auto start = ev("episode_start");
    start["episode_id"] = bad;
    start["task"] = "t";
    peer->apply_event(start);
    ASSERT_TRUE(peer->recorder()->episode_id().has_value());  // under an id of its own
    peer->adopt_announce(body);
    auto end = ev("episode_end");
    end["success"] = true;
    peer->apply_event(end);
    ASSERT_TRUE(pump_until_handed(*peer, closed, 1));
    EXPECT_EQ(closed[0].dir.parent_path().parent_path(), std::filesystem::path(*peer->session_dir()));

    const auto warnings = logs.take();
    EXPECT_EQ(warnings.size(), 3u);  // session id, running episode, started episode: once each
    for (const auto& w : warnings) EXPECT_NE(w.find("warning: "), std::string::npos) << w;
    finish(peer);
    EXPECT_TRUE(std::filesystem::exists(closed[0].dir / "episode.json"));
    EXPECT_TRUE(rig.scratch.outside_root().empty());
  }
}

}  // namespace
