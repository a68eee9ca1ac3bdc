// What the recorder adopts from the robot's announce, what it fixes once and
// what every announce refreshes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"

using teleop::protocol::SafetyConfig;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderPeerCfg;
using teleop::recorder::RecorderState;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::PeerRig;

namespace {

TEST(RecorderPeer, StartsIdleWithDefaultsAndTouchesNothing) {
  const RecorderPeerCfg d;
  EXPECT_EQ(d.root, "./cloud-sessions");
  EXPECT_EQ(d.recording_id, std::nullopt);
  EXPECT_EQ(d.tol_ms, 50.0);
  EXPECT_EQ(d.max_wait_ms, 400.0);
  EXPECT_EQ(d.obs_hold_s, 1.0);
  EXPECT_EQ(d.status_period_s, 1.0);
  EXPECT_FALSE(d.record_shadow_commands);
  EXPECT_EQ(d.jpeg_quality, 85);

  PeerRig rig;
  RecorderPeer peer = rig.make();
  EXPECT_EQ(peer.state(), RecorderState::Idle);
  EXPECT_EQ(peer.dataset_fps(), 10u);
  EXPECT_EQ(peer.safety(), SafetyConfig{});
  EXPECT_EQ(peer.last_arrival(), 5.0);
  EXPECT_EQ(peer.last_status(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(peer.descriptor_json(), std::nullopt);
  EXPECT_EQ(peer.safety_json(), std::nullopt);
  EXPECT_EQ(peer.idle_seconds(), 0.0);
  rig.clock->advance(2.5);
  EXPECT_EQ(peer.idle_seconds(), 2.5);
  EXPECT_FALSE(std::filesystem::exists(rig.scratch.root));
  EXPECT_TRUE(rig.transport->control.empty());
  EXPECT_TRUE(rig.transport->records.empty());
  EXPECT_EQ(word(RecorderState::Failed), "failed");
}

// request_descriptor publishes a desc_req on the control lane for as long as vepoch_wall is
// unknown. Both calls appear in the control log, the first one made while the fake transport
// reports failure, and the peer carries on without throwing.
TEST(RecorderPeer, AsksForTheAnnounceOnlyWhileTheEpochIsUnknown) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  rig.transport->fail = true;
  peer.request_descriptor();  // a failed publish is ignored
  rig.transport->fail = false;
  peer.request_descriptor();
  EXPECT_EQ(rig.transport->control, (std::vector<std::string>{R"({"op":"desc_req"})", R"({"op":"desc_req"})"}));
  auto body = announce_body();
  body.erase("vepoch_wall");
  // This body has a complete descriptor but no vepoch_wall. The third desc_req that follows shows
  // that the epoch, not the descriptor, decides whether the peer keeps asking.
  peer.adopt_announce(body);
  peer.request_descriptor();
  EXPECT_EQ(rig.transport->control.size(), 3u);  // a descriptor alone is not enough
  // A body holding only vepoch_wall sets the epoch, with the integer 12 read as 12.0. No further
  // request goes out after that.
  peer.adopt_announce({{"vepoch_wall", 12}});
  peer.request_descriptor();
  EXPECT_EQ(rig.transport->control.size(), 3u);
  EXPECT_EQ(peer.vepoch_wall(), 12.0);
}

// Duplicating joint "j1" across two groups makes the descriptor invalid, so descriptor, wire
// schema and recorder stay empty and no folder is created. The epoch, safety block and lease
// holder are still taken from that same body.
TEST(RecorderPeer, AFaultyDescriptorStillYieldsTheRefreshedKeys) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto bad = announce_body();
  bad["groups"][1]["names"] = {"j1"};  // repeats a joint of the first group
  peer.adopt_announce(bad);
  EXPECT_EQ(peer.descriptor(), std::nullopt);
  EXPECT_EQ(peer.wire_schema(), std::nullopt);
  EXPECT_EQ(peer.vepoch_wall(), 1700000000000.5);
  EXPECT_TRUE(peer.safety_adopted());
  EXPECT_EQ(peer.safety().watchdog_timeout_s, 0.25);
  EXPECT_EQ(peer.lease_holder(), std::optional<std::string>("op-1"));
  EXPECT_FALSE(peer.recorder().has_value());
  EXPECT_FALSE(std::filesystem::exists(rig.scratch.root));

  // A later valid announce becomes the first adopted descriptor. It builds the recorder and its
  // session folder, and dataset_fps comes out as 30 rather than the default 10.
  peer.adopt_announce(announce_body());
  ASSERT_TRUE(peer.descriptor().has_value());
  EXPECT_EQ(peer.descriptor()->joint_count(), 6u);
  EXPECT_EQ(peer.wire_schema(), peer.descriptor()->wire_schema());
  ASSERT_TRUE(peer.recorder().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*peer.session_dir()));
  EXPECT_EQ(peer.recorder()->config().dataset_fps, 30u);
}

// Object bodies lacking caps, profile or control_hz are rejected, as are caps that is not a list
// and an empty groups array. A positional array is accepted only with exactly five elements in the
// order shown. Across all cases the recorder exists exactly when the descriptor does.
TEST(RecorderPeer, TheDescriptorNeedsAllFiveKeys) {
  const nlohmann::json groups = announce_body()["groups"];
  struct Case {
    const char* name;
    nlohmann::json body;
    bool adopted;
  };
  auto without = [](const char* key) {
    auto b = announce_body();
    b.erase(key);
    return b;
  };
  const Case cases[] = {
      {"complete", announce_body(), true},
      {"no caps", without("caps"), false},
      {"no profile", without("profile"), false},
      {"no control_hz", without("control_hz"), false},
      {"caps not a list", [] { auto b = announce_body(); b["caps"] = "torque"; return b; }(), false},
      {"array of five", nlohmann::json::array({"arm-7", "so100", groups, 100, nlohmann::json::array({"x"})}), true},
      {"array of four", nlohmann::json::array({"arm-7", "so100", groups, 100}), false},
      {"array of six", nlohmann::json::array({"arm-7", "so100", groups, 100, nlohmann::json::array({"x"}), 1}), false},
      {"no joints", [] { auto b = announce_body(); b["groups"] = nlohmann::json::array(); return b; }(), false},
      {"text", "arm-7", false},
  };
  // Each case gets a fresh rig, so no descriptor adopted in an earlier case can stay fixed into
  // the next one.
  for (const Case& c : cases) {
    PeerRig rig;
    RecorderPeer peer = rig.make();
    peer.adopt_announce(c.body);
    EXPECT_EQ(peer.descriptor().has_value(), c.adopted) << c.name;
    EXPECT_EQ(peer.recorder().has_value(), c.adopted) << c.name;
  }
}

// The first adopted descriptor is frozen, and a later profile or joint list does not replace it.
// Other keys refresh on every announce, each under its own rule: a missing lh keeps the old lease
// holder while a missing ao clears the active operator. Malformed safety, vepoch_wall and obs_hz
// values keep their earlier values.
TEST(RecorderPeer, TheFirstDescriptorIsFixedAndTheRestFollowsEveryAnnounce) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto first = announce_body();
  first["ao"] = "op-2";
  peer.adopt_announce(first);
  const auto fixed = peer.descriptor_json();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(peer.active_operator(), std::optional<std::string>("op-2"));

  nlohmann::json later = announce_body();
  later["profile"] = "other";
  later["groups"][0]["names"] = {"a", "b"};
  later.erase("lh");
  later.erase("ao");
  later["safety"] = "not a block";
  later["vepoch_wall"] = "soon";
  later["obs_hz"] = "60";
  peer.adopt_announce(later);
  EXPECT_EQ(peer.descriptor_json(), fixed);
  EXPECT_EQ(peer.lease_holder(), std::optional<std::string>("op-1"));  // kept
  EXPECT_EQ(peer.active_operator(), std::nullopt);                     // cleared
  EXPECT_EQ(peer.safety().watchdog_timeout_s, 0.25);
  EXPECT_EQ(peer.vepoch_wall(), 1700000000000.5);
  EXPECT_EQ(peer.dataset_fps(), 30u);

  // Numeric ao and lh act like absent keys: ao is cleared and lh is kept. A negative vepoch_wall
  // is still accepted as the epoch.
  peer.adopt_announce({{"ao", 7}, {"lh", 7}, {"vepoch_wall", -3}});
  EXPECT_EQ(peer.active_operator(), std::nullopt);
  EXPECT_EQ(peer.lease_holder(), std::optional<std::string>("op-1"));
  EXPECT_EQ(peer.vepoch_wall(), -3.0);
}

// obs_hz is truncated toward zero and clamped to the range 1 to 4294967295. So 29.97 gives 29,
// each of 0.5, 0 and -12 gives 1, and both 1e12 and 2^32 give 4294967295.
TEST(RecorderPeer, ObservationRateBecomesAWholeRateOfAtLeastOne) {
  const std::pair<nlohmann::json, std::uint32_t> cases[] = {
      {0.5, 1}, {29.97, 29}, {0, 1}, {-12, 1}, {1e12, 4294967295u}, {std::uint64_t{4294967296}, 4294967295u}, {60, 60}};
  for (const auto& [hz, fps] : cases) {
    PeerRig rig;
    RecorderPeer peer = rig.make();
    peer.adopt_announce({{"obs_hz", hz}});
    EXPECT_EQ(peer.dataset_fps(), fps) << hz;
  }
}

// camera_labels takes the string labels of vtracks in announce order and skips entries whose label
// is missing or not text. A string pid matching a known track gives that track the label, so t1
// becomes "wrist". "top" has a numeric pid and labels no track, yet it still counts as a camera
// label. Neither of t2's entries has a text label, so t2 stays unlabelled.
TEST(RecorderPeer, CameraLabelsComeFromElementsWithATextLabel) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto& sink = *peer.sink();
  sink.on_track(RemoteTrack{"t1", "robot", std::nullopt, "p1"});
  sink.on_track(RemoteTrack{"t2", "robot", std::nullopt, "p2"});
  peer.adopt_announce({{"vtracks", nlohmann::json::parse(R"([{"label":"wrist","pid":"p1"},{"pid":"p2"},
                                                              {"label":5,"pid":"p2"},{"label":"top","pid":3}])")}});
  EXPECT_EQ(peer.camera_labels(), (std::vector<std::string>{"wrist", "top"}));
  auto tracks = sink.tracks();
  ASSERT_TRUE(tracks);
  EXPECT_EQ(tracks->at("t1").label, std::optional<std::string>("wrist"));
  EXPECT_EQ(tracks->at("t2").label, std::nullopt);
  ASSERT_TRUE(peer.joiner().has_value());
  EXPECT_EQ(peer.joiner()->labels, (std::vector<std::string>{"wrist", "top"}));

  // Frames of the relabelled track are accepted from now on.
  RemoteFrame f;
  f.track_id = "t1";
  // Only t1's frame reaches drain, because t2 still carries no label.
  sink.on_video(f);
  f.track_id = "t2";
  sink.on_video(f);
  EXPECT_EQ(sink.drain()->video.size(), 1u);

  // A list that is not an array changes nothing; a new list extends the joiner.
  peer.adopt_announce({{"vtracks", "wrist"}});
  EXPECT_EQ(peer.camera_labels().size(), 2u);
  // A new array replaces camera_labels entirely. The joiner instead only appends labels it lacks,
  // so "side" is added after "wrist" and "top" while the repeated "wrist" is not.
  peer.adopt_announce({{"vtracks", nlohmann::json::parse(R"([{"label":"side"},{"label":"wrist"}])")}});
  EXPECT_EQ(peer.camera_labels(), (std::vector<std::string>{"side", "wrist"}));
  EXPECT_EQ(peer.joiner()->labels, (std::vector<std::string>{"wrist", "top", "side"}));
}

// With no vtracks announced, ensure_joiner takes its labels from tracks that carry one and gives
// one frame slot per label; unlabelled t5 is ignored. t1's "wrist" comes before t9's "top" even
// though t9 was seen first.
TEST(RecorderPeer, TheJoinerTakesTrackLabelsWhenTheAnnounceNamesNone) {
  struct Case {
    double tol_ms, max_wait_ms;
    std::uint64_t tol_us, max_wait_us;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tolerances are turned from ms into whole µs. 50 ms gives 50000, negative and NaN give 0,
  // 0.0015 ms (1.5 µs) truncates to 1, and 1e30 saturates at UINT64_MAX.
  for (Case c : {Case{50.0, 400.0, 50000, 400000}, Case{-1.0, nan, 0, 0}, Case{0.0015, 1e30, 1, UINT64_MAX}}) {
    PeerRig rig;
    RecorderPeerCfg cfg;
    cfg.tol_ms = c.tol_ms;
    cfg.max_wait_ms = c.max_wait_ms;
    RecorderPeer peer = rig.make(cfg);
    peer.sink()->on_track(RemoteTrack{"t9", "robot", "top", std::nullopt});
    peer.sink()->on_track(RemoteTrack{"t1", "robot", "wrist", std::nullopt});
    peer.sink()->on_track(RemoteTrack{"t5", "robot", std::nullopt, std::nullopt});
    peer.ensure_joiner();
    ASSERT_TRUE(peer.joiner().has_value());
    EXPECT_EQ(peer.joiner()->labels, (std::vector<std::string>{"wrist", "top"}));
    EXPECT_EQ(peer.joiner()->frames.size(), 2u);
    EXPECT_EQ(peer.joiner()->tol_us, c.tol_us);
    EXPECT_EQ(peer.joiner()->max_wait_us, c.max_wait_us);
  }
  // A joiner is created even when no track has been seen.
  PeerRig rig;
  RecorderPeer peer = rig.make();
  peer.ensure_joiner();
  ASSERT_TRUE(peer.joiner().has_value());  // even with no label at all
  EXPECT_TRUE(peer.joiner()->labels.empty());
}

// The first sid names the session folder directly under root and stays fixed. A later different
// sid neither changes session_id nor creates another folder.
TEST(RecorderPeer, TheRobotsSessionIdNamesTheFolderOnce) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto body = announce_body();
  body["sid"] = "sess-42";
  peer.adopt_announce(body);
  EXPECT_EQ(peer.session_id(), std::optional<std::string>("sess-42"));
  EXPECT_EQ(peer.session_dir(), (rig.scratch.root / "sess-42").string());
  body["sid"] = "sess-43";
  peer.adopt_announce(body);
  EXPECT_EQ(peer.session_id(), std::optional<std::string>("sess-42"));
  EXPECT_FALSE(std::filesystem::exists(rig.scratch.root / "sess-43"));
}

// An announce of session "s1" whose robot runs episode "ep-9".
nlohmann::json running_episode_announce() {
  auto body = announce_body();
  body["sid"] = "s1";
  body["eid"] = "ep-9";
  return body;
}

// An announce carrying eid opens that episode in the recorder with an empty task and creates
// episodes/ep-9 inside the session folder. Repeating the same announce leaves the episode as it
// is.
TEST(RecorderPeer, ARunningEpisodeIsAdoptedOnceUnlessAStartIsHeld) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  const auto body = running_episode_announce();
  peer.adopt_announce(body);
  ASSERT_TRUE(peer.recorder().has_value());
  EXPECT_EQ(peer.recorder()->episode_id(), std::optional<std::string>("ep-9"));
  EXPECT_EQ(peer.recorder()->task(), "");
  EXPECT_TRUE(std::filesystem::is_directory(rig.scratch.root / "s1" / "episodes" / "ep-9"));
  peer.adopt_announce(body);  // the same announce again
  EXPECT_EQ(peer.recorder()->episode_id(), std::optional<std::string>("ep-9"));

  // A held start wins over the announce.
  PeerRig rig2;
  RecorderPeer held = rig2.make();
  // An episode_start event is held before any descriptor arrives. The later announce then builds
  // the recorder but does not adopt the announced eid.
  held.on_record_event({{"op", "ev"}, {"kind", "episode_start"}, {"s", 10.0}, {"oid", 50}});
  ASSERT_EQ(held.pending_events().size(), 1u);
  held.adopt_announce(body);
  ASSERT_TRUE(held.recorder().has_value());
  EXPECT_EQ(held.recorder()->episode_id(), std::nullopt);

  // One "episode_adopted_late" line, once the writer has finished.
  const auto events = rig.scratch.root / "s1" / "events.jsonl";
  { RecorderPeer gone = std::move(peer); }
  const std::string text = teleop::testing::Scratch::read(events);
  std::size_t n = 0;
  // Each match advances the search by one character, counting non-overlapping occurrences. Two
  // adoptions of the same announce must still log only one line.
  for (std::size_t at = 0; (at = text.find("\"kind\":\"episode_adopted_late\"", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << text;
  EXPECT_NE(text.find(R"("episode_id":"ep-9")"), std::string::npos) << text;
}

}  // namespace

namespace {

// The data lanes may deliver an announce after the episode end it preceded:
// it must not reopen the ended episode's folder.
TEST(RecorderPeer, AnAnnounceNamingAnEndedEpisodeAdoptsNothing) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  const auto body = running_episode_announce();
  peer.adopt_announce(body);
  ASSERT_EQ(peer.recorder()->episode_id(), std::optional<std::string>("ep-9"));
  // An episode_end naming ep-9 closes the episode. Afterwards the same eid in a late announce is
  // ignored, while a different eid such as ep-10 is adopted.
  peer.on_record_event({{"op", "ev"}, {"kind", "episode_end"}, {"episode_id", "ep-9"}});
  ASSERT_EQ(peer.recorder()->episode_id(), std::nullopt);
  peer.adopt_announce(body);  // late
  EXPECT_EQ(peer.recorder()->episode_id(), std::nullopt);
  auto next = body;
  next["eid"] = "ep-10";
  peer.adopt_announce(next);
  EXPECT_EQ(peer.recorder()->episode_id(), std::optional<std::string>("ep-10"));
}

}  // namespace
