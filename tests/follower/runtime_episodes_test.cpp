// Local episodes: the id mint, the cloud gate's refusal, the end of
// recording, and the core's records as recorder rows.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "follower/recorder_rows.hpp"
#include "protocol/label.hpp"
#include "follower/runtime_fixture.hpp"

namespace teleop::testing {

using control::AppliedLimitRow;
using control::AppliedRow;
using control::CommandRecord;
using follower::CloudHook;
using follower::CloudRecordingState;
using protocol::FrameKind;
using protocol::JointMap;
using protocol::LabelRow;
using protocol::LimitRule;
namespace {

using follower::RuntimeEvent;

// Collects every message published on the record topic, checks that each is followed at once by a
// Reliable frame holding the same JSON as an Event, and consumes the send log.
std::vector<nlohmann::json> published(RuntimeFixture& f) {
  std::vector<nlohmann::json> out;
  std::vector<Sent> sent = f.transport->take();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].where != "rec") continue;
    out.push_back(sent[i].message);
    // Each goes out on the reliable lane too, right after.
    EXPECT_TRUE(i + 1 < sent.size() && sent[i + 1].where == "Reliable" &&
                sent[i + 1].bytes == protocol::wire::encode_json(FrameKind::Event, sent[i].message));
  }
  return out;
}

// episode_id is a function of the seed and a count that starts at 1, and start_episode mints its
// ids the same way, so the static function reproduces the ids a runtime with that seed hands out.
TEST(FollowerEpisodes, IdsComeFromTheSeedAndTheCount) {
  struct Case {
    std::uint64_t seed;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {0, {"7f4a7c15", "fe94f82a", "7ddf743f"}},
      {0xFFFFFFFF00000001ull, {"7f4a7c14", "fe94f82b", "7ddf743e"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RuntimeFixture f;
    f.open_recorder(dir.path);
    set_episode_seed(*f.rt, c.seed);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto id = f.rt->start_episode("t");
      // The outer check is for no error and the inner one for an episode that actually opened.
      ASSERT_TRUE(id && *id);
      ids.push_back(**id);
    }
    EXPECT_EQ(ids, c.ids);
    for (std::uint64_t n = 1; n <= c.ids.size(); ++n) EXPECT_EQ(follower::FollowerRuntime::episode_id(c.seed, n), c.ids[n - 1]);
  }
}

// Without a recorder, start_episode succeeds with no id and end_episode succeeds with nothing
// published, but the count still advances, so the first episode after the recorder opens gets seed
// 0's second id.
TEST(FollowerEpisodes, WithoutARecordingNothingIsPublishedButTheCountGrows) {
  TempDir dir;
  RuntimeFixture f;
  set_episode_seed(*f.rt, 0);
  auto id = f.rt->start_episode("t");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
  ASSERT_TRUE(f.rt->end_episode(true));
  EXPECT_TRUE(published(f).empty());
  f.open_recorder(dir.path);
  EXPECT_EQ(f.rt->start_episode("t").value(), "fe94f82a");  // the second id
}

// With cloud_recording on and the gate Starting after request_start, a local start is refused: no
// id is returned, EpisodeRefused is listed and published with the task, a warning is logged, and
// the recorder holds no episode.
TEST(FollowerEpisodes, AStartingCloudRecorderRefusesTheEpisode) {
  TempDir dir;
  follower::FollowerCfg cfg;
  cfg.cloud_recording = true;
  RuntimeFixture f(cfg);
  f.open_recorder(dir.path);
  f.rt->gate().set_hooks(std::make_shared<CloudHook>([] { return std::optional<std::string>{}; }), nullptr);
  std::vector<RuntimeEvent> gate_events;
  // The gate's own events go to the vector handed to cloud_event_sink, so they stay out of the
  // runtime's list checked below.
  f.rt->gate().request_start(1.0, f.rt->cloud_event_sink(gate_events));
  ASSERT_EQ(f.rt->gate().state(), CloudRecordingState::Starting);
  // The capture starts just before the start call, so the last warning line is the one that call
  // wrote.
  LogCapture logs;
  auto id = f.rt->start_episode("pick");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
  EXPECT_EQ(f.rt->events().back(),
            (RuntimeEvent{RuntimeEvent::EpisodeRefused{CloudRecordingState::Starting, std::nullopt}}));
  EXPECT_EQ(published(f), (std::vector<nlohmann::json>{
                              R"({"kind":"episode_refused","op":"ev","state":"starting","task":"pick"})"_json}));
  const auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the episode did not start: the cloud recorder is starting"), std::string::npos);
  EXPECT_FALSE(f.rt->recorder()->episode_id());
}

// A start while an episode is open first ends that one, listing "end" with the old id, an empty
// task and no success flag, and then "start" with the new id.
TEST(FollowerEpisodes, StartWhileOpenEndsTheOpenOneFirst) {
  TempDir dir;
  RuntimeFixture f;
  f.open_recorder(dir.path);
  set_episode_seed(*f.rt, 0);
  ASSERT_TRUE(f.rt->start_episode("first").value());
  // The advance makes the new start's session time 0.25 s after the origin of 10.0 s.
  f.clock->advance(0.25);
  (void)f.rt->take_events();
  (void)f.transport->take();
  ASSERT_EQ(f.rt->start_episode("second").value(), "fe94f82a");
  const auto events = f.rt->take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], RuntimeEvent{(RuntimeEvent::Episode{"end", "7f4a7c15", "", std::nullopt})});
  EXPECT_EQ(events[1], RuntimeEvent{(RuntimeEvent::Episode{"start", "fe94f82a", "second", std::nullopt})});
  const auto msgs = published(f);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["kind"], "episode_end");
  EXPECT_EQ(msgs[0]["success"], nullptr);
  EXPECT_EQ(msgs[0]["oid"], nullptr);  // no observation yet
  EXPECT_TRUE(msgs[0]["counts"].is_object());
  EXPECT_EQ(msgs[1], R"({"episode_id":"fe94f82a","kind":"episode_start","oid":1,"op":"ev","s":0.25,"task":"second"})"_json);
}

// The gate is driven to running through request_start and a "running" status; stop_recording then
// drops the recorder, moves the gate to Stopping, lists that change, and leaves episode.json under
// s1/episodes/<id>.
TEST(FollowerEpisodes, StopRecordingLeavesTheSummaryAndAClosedSession) {
  TempDir dir;
  follower::FollowerCfg cfg;
  cfg.cloud_recording = true;
  RuntimeFixture f(cfg);
  f.open_recorder(dir.path);
  std::vector<RuntimeEvent> ignored;
  f.rt->gate().request_start(1.0, f.rt->cloud_event_sink(ignored));
  f.rt->gate().on_status(std::string("running"), std::nullopt, std::nullopt, f.rt->cloud_event_sink(ignored));
  auto id = f.rt->start_episode("pick\xc3");  // not UTF-8: written as U+FFFD
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(f.rt->stop_recording());
  EXPECT_FALSE(f.rt->recorder());
  EXPECT_EQ(f.rt->gate().state(), CloudRecordingState::Stopping);
  EXPECT_EQ(f.rt->events().back(), RuntimeEvent{(RuntimeEvent::CloudRecording{CloudRecordingState::Stopping, std::nullopt})});
  const auto summary = dir.path / "s1" / "episodes" / **id / "episode.json";
  ASSERT_TRUE(std::filesystem::exists(summary));
  std::ifstream in(summary);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["task"], "pick\xef\xbf\xbd");
  ASSERT_TRUE(f.rt->stop_recording());  // a second stop does nothing
}

// A plain file put where the episodes folder belongs keeps the recorder from starting an episode;
// start_episode still succeeds, with no id, logs the reason and publishes nothing.
TEST(FollowerEpisodes, AnEpisodeTheRecorderCannotStartIsReported) {
  TempDir dir;
  RuntimeFixture f;
  f.open_recorder(dir.path);
  std::filesystem::remove_all(dir.path / "s1" / "episodes");
  std::ofstream(dir.path / "s1" / "episodes") << "in the way";
  LogCapture logs;
  auto id = f.rt->start_episode("t");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
  const auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the episode did not start: "), std::string::npos);
  EXPECT_TRUE(published(f).empty());
}

// applied_row puts the core's target into the row's action and the core's requested values into
// the row's target, and maps each limit's rule text to a LimitRule. chunk_row stays empty unless
// from_chunk is set, and a chunk row of 0 is kept, not taken as absent.
TEST(FollowerRows, CoreRecordsBecomeRecorderRows) {
  AppliedRow core;
  core.command_id = 4;
  core.observation_id = 9;
  core.applied_seq = 3;
  core.target = {{"a", 0.5}};
  core.requested = {{"a", 0.9}};
  core.limits = {AppliedLimitRow{"a", "slew", 0.9, 0.5}, AppliedLimitRow{"b", "position", 2.0, 1.0}};
  session_dir::AppliedRow row = follower::applied_row(core);
  EXPECT_EQ(row.action, core.target);
  EXPECT_EQ(row.target, core.requested);
  EXPECT_EQ(row.chunk_row, std::nullopt);
  ASSERT_EQ(row.limits.size(), 2u);
  EXPECT_EQ(row.limits[0].rule, LimitRule::Slew);
  EXPECT_EQ(row.limits[1].rule, LimitRule::Position);
  EXPECT_EQ(row.command_id, 4u);
  core.from_chunk = true;
  core.chunk_row = 0;
  EXPECT_EQ(follower::applied_row(core).chunk_row, 0u);

  // The fields are given in order: command id, observation id, lease, sent time, receive time,
  // staleness, one-way delay, then seq, as the checks below read them back.
  CommandRecord cmd{5, 6, std::string("0000abcd"), 1.5, 2.25, 3.125, 4.5, 77};
  session_dir::CommandRow c = follower::command_row(cmd);
  EXPECT_EQ(c.command_id, 5u);
  EXPECT_EQ(c.observation_id, 6u);
  EXPECT_EQ(c.lease, "0000abcd");
  EXPECT_EQ(c.seq, 77u);
  EXPECT_EQ(c.sent_ts, 1.5);
  EXPECT_EQ(c.recv_mono, 2.25);
  EXPECT_EQ(c.staleness_ms, 3.125);
  EXPECT_EQ(c.one_way_ms, 4.5);

  struct LabelCase {
    std::uint8_t kind;
    const char* word;
  };
  // Kinds 0, 1 and 2 become "none", "interp" and "hold"; dt_ms 1.23456 is rounded to 1.235 and a
  // joint value 0.123456 to 0.1235, and kind 0 carries no action.
  for (const LabelCase& lc : {LabelCase{0, "none"}, LabelCase{1, "interp"}, LabelCase{2, "hold"}}) {
    LabelRow label{12, lc.kind, 1.23456, lc.kind == 0 ? std::nullopt : std::optional<JointMap>{{{"a", 0.123456}}}};
    session_dir::ActionRow a = follower::action_row(label);
    EXPECT_EQ(a.kind, lc.word);
    EXPECT_EQ(a.oid, 12u);
    EXPECT_EQ(a.dt_ms, 1.235);
    if (lc.kind == 0) {
      EXPECT_EQ(a.action, std::nullopt);
    } else {
      EXPECT_EQ(a.action, (JointMap{{"a", 0.1235}}));
    }
  }
}

// A label is signed (observation minus sample, negative when the sample came
// later); its actions row keeps how far the observation lies from the
// target sample the label was taken from, on whichever side.
TEST(FollowerRows, ActionRowsKeepTheIntervalToTheLabelsSample) {
  protocol::ActionLabeler labeler(6);  // a tolerance of 0.5 s
  labeler.add_sample(JointMap{{"a", 0.0}}, 2.0);
  labeler.add_sample(JointMap{{"a", 2.0}}, 2.5);
  labeler.add_pending(1, 1.5);    // before every sample: the first one, 500 ms later
  labeler.add_pending(2, 2.25);   // between two: the later one, 250 ms away
  labeler.add_pending(3, 2.625);  // after the last: that one, 125 ms earlier
  struct Case {
    std::uint64_t oid;
    const char* kind;
    double signed_ms;
    double row_ms;
  };
  // Signed intervals are observation minus sample: 1.5 − 2.0 = −500 ms, 2.25 − 2.5 = −250 ms and
  // 2.625 − 2.5 = +125 ms, while the row keeps only the magnitude.
  const Case cases[] = {{1, "none", -500.0, 500.0}, {2, "interp", -250.0, 250.0}, {3, "hold", 125.0, 125.0}};
  // flush returns one label for each pending observation, in the order they were added.
  const std::vector<LabelRow> labels = labeler.flush();
  ASSERT_EQ(labels.size(), std::size(cases));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(labels[i].observation_id, cases[i].oid);
    EXPECT_DOUBLE_EQ(labels[i].dt_ms, cases[i].signed_ms);  // the label frame keeps its sign
    const session_dir::ActionRow row = follower::action_row(labels[i]);
    EXPECT_EQ(row.kind, cases[i].kind);
    // An exact comparison holds because 500, 250 and 125 are exact in binary floating point.
    EXPECT_EQ(row.dt_ms, cases[i].row_ms);
  }
  // Rounding to the row's 3 decimals happens after the sign is gone.
  EXPECT_EQ(follower::action_row(LabelRow{4, LabelRow::kInterpolated, -1.23456, JointMap{{"a", 1.0}}}).dt_ms, 1.235);
  EXPECT_EQ(follower::action_row(LabelRow{5, LabelRow::kNone, -0.0, std::nullopt}).dt_ms, 0.0);
  // EXPECT_EQ treats −0.0 and 0.0 as equal, so the sign bit is checked on its own to show the row
  // holds +0.0.
  EXPECT_FALSE(std::signbit(follower::action_row(LabelRow{5, LabelRow::kNone, -0.0, std::nullopt}).dt_ms));
}

}  // namespace
}  // namespace teleop::testing
