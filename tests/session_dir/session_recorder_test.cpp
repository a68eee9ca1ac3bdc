/*
 * Exercises the session recorder end to end against real temporary folders: opening a session
 * directory and its manifest, running episodes whose rows and camera images pass to a background
 * writer, and reading back the files, summaries, events and counters it leaves. Small helpers
 * build minimal rows and open recorders with a chosen root, id and config. Most tests call close()
 * or let the destructor run before reading files, because the writer works on its own thread; the
 * few that look while it runs poll with eventually(). Two tests drive take_next directly on a
 * QueueState to pin the order in which rows, images and episode summaries reach the writer.
 */
#include "session_dir/session_recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_dir/manifest.hpp"
#include "temp_files.hpp"
#include "util/json_read.hpp"

using teleop::protocol::Group;
using teleop::protocol::JointMap;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::session_dir::CountMap;
using teleop::session_dir::Manifest;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::RecorderSnapshot;
using teleop::session_dir::SessionRecorder;
using teleop::session_dir::ActionRow;
using teleop::session_dir::AppliedRow;
using teleop::session_dir::CommandRow;
using teleop::session_dir::ObservationRow;
using teleop::session_dir::ShadowRow;
using teleop::session_dir::StateRow;
using teleop::session_dir::kCountNames;
using teleop::session_dir::kDroppedNames;
using teleop::session_dir::line_of;
using teleop::session_dir::mint_episode_id;
using teleop::session_dir::zero_counts;

namespace fs = std::filesystem;
using namespace teleop;
using namespace teleop::session_dir;

namespace {

// Each call yields a fresh path for the running test, so two recorders opened in one test never
// share a root.
fs::path temp_root() { return teleop::testing::temp_path(); }
using teleop::testing::slurp;

using teleop::testing::file_lines;

using teleop::testing::descriptor;

// Keeps every setting from defaults() and only points the root at the test folder.
RecorderCfg cfg_at(const fs::path& root) {
  RecorderCfg c = RecorderCfg::defaults();
  c.root = root;
  return c;
}

// Opens at a clock of 1000.0 with the shared two-joint descriptor and a default safety config.
// Whatever root the passed config holds is overwritten, so callers set only capacities and
// switches. A failed open is reported with its error message.
SessionRecorder open_at(const fs::path& root, const std::string& id = "s1", RecorderCfg cfg = {}) {
  cfg.root = root;
  auto r = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, id, 1000.0);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

ObservationRow obs(std::uint64_t oid, double capture_ts, double skew = 0.0) {
  ObservationRow r;
  r.oid = oid;
  r.capture_ts = capture_ts;
  r.state_seq = static_cast<std::uint32_t>(oid);
  r.skew_ms = skew;
  return r;
}

StateRow state(std::uint32_t seq) {
  StateRow s;
  s.state_seq = seq;
  return s;
}

CommandRow cmd(std::uint32_t seq) {
  CommandRow c;
  c.seq = seq;
  return c;
}

// The tests only compare written files against these bytes, so four are enough.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

// Waits (bounded) for the writer to reach a state; for the few checks that
// must look at the directory while the writer is still running.
bool eventually(const std::function<bool()>& done) {
  // Polls up to 500 times, 10 ms apart, which is about five seconds. A state reached during the
  // final sleep still counts because done() gets one last look.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

// Pins every shipped default, so changing any of them makes this test fail.
TEST(RecorderCfg, Defaults) {
  const RecorderCfg c = RecorderCfg::defaults();
  EXPECT_EQ(c.root, fs::path("./sessions"));
  EXPECT_EQ(c.row_queue_capacity, 2048u);
  EXPECT_EQ(c.image_queue_capacity, 64u);
  EXPECT_EQ(c.dataset_fps, 30u);
  EXPECT_TRUE(c.record_images);
}

// With no id given and a clock of 0.0, the session is named after that time, which gives
// 19700101-000000. The manifest on disk must match byte for byte what Manifest::build produces for
// the same inputs at the default 30 fps.
TEST(SessionRecorderOpen, LayoutManifestAndReopen) {
  const fs::path root = temp_root();
  {
    auto r = SessionRecorder::open(cfg_at(root), descriptor(), SafetyConfig{}, std::nullopt, 0.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_id(), "19700101-000000");
    EXPECT_EQ(r->session_dir(), root / "19700101-000000");
    EXPECT_TRUE(fs::is_directory(root / "19700101-000000" / "episodes"));
    const std::string m = slurp(root / "19700101-000000" / "manifest.json");
    EXPECT_EQ(m, Manifest::build("19700101-000000", descriptor(), SafetyConfig{}, 30, 0.0).text());
    EXPECT_EQ(m.back(), '}');
    EXPECT_NE(m.find("\"created_at\": 0.0"), std::string::npos);
    // There is no close() here. Leaving the scope lets the destructor finish the recorder, and
    // this line must still reach events.jsonl.
    r->event("hello", util::json::Map(), 1.0);
  }
  // The same id again: one manifest with the second content, logs appended.
  {
    // Reopening the same id is accepted. The manifest is rewritten with the new fps, while
    // events.jsonl keeps the first run's line and gets the new one after it.
    RecorderCfg c = cfg_at(root);
    c.dataset_fps = 15;
    auto r = SessionRecorder::open(c, descriptor(), SafetyConfig{}, "19700101-000000", 5.0);
    ASSERT_TRUE(r);
    r->event("again", util::json::Map(), 2.0);
    r->close(3.0);
  }
  const std::string m = slurp(root / "19700101-000000" / "manifest.json");
  EXPECT_NE(m.find("\"dataset_fps\": 15"), std::string::npos);
  EXPECT_EQ(file_lines(root / "19700101-000000" / "events.jsonl"),
            (std::vector<std::string>{R"({"kind":"hello","ts":1.0})", R"({"kind":"again","ts":2.0})"}));
  // Opening creates metrics.jsonl even when no metric was ever logged.
  EXPECT_TRUE(fs::exists(root / "19700101-000000" / "metrics.jsonl"));
  fs::remove_all(root);
}

TEST(SessionRecorderOpen, FailuresAndUnsafeSessionIds) {
  const fs::path root = temp_root();
  fs::create_directories(root);
  { std::ofstream(root / "file") << "x"; }
  // A root below a regular file cannot be created, and the filesystem's ENOTDIR comes back as the
  // error code.
  auto bad_root = SessionRecorder::open(cfg_at(root / "file" / "below"), descriptor(), SafetyConfig{}, "s", 0.0);
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().code, std::error_code(ENOTDIR, std::generic_category()));

  // The ids cover the empty name, the dot names, both path separators, an embedded NUL (the
  // three-argument constructor keeps it), a carriage return and a 256-character name. Every one
  // must be refused with invalid_argument before anything is made on disk, which the two exists
  // checks confirm.
  const std::string unsafe[] = {"", ".", "..", "../escape", "a/b", "a\\b", std::string("a\0b", 3), "a\rb",
                                std::string(256, 'x')};
  for (const auto& id : unsafe) {
    auto r = SessionRecorder::open(cfg_at(root / "r"), descriptor(), SafetyConfig{}, id, 0.0);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  }
  EXPECT_FALSE(fs::exists(root / "r"));
  EXPECT_FALSE(fs::exists(root / "escape"));
  fs::remove_all(root);
}

TEST(SessionRecorderEpisode, FullEpisodeFilesSummaryAndEvents) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // No id is passed, so one is minted from the session id, the start count (1 here) and the start
  // time. The 100 is the episode's start oid.
  auto id = rec.start_episode("pick", std::nullopt, 100, 1000.0);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, mint_episode_id("s1", 1, 1000.0));
  EXPECT_EQ(rec.episode_id(), *id);

  // Capture times of 1000500 and 1001500 give started_at 1000.5 and ended_at 1001.5 in the
  // summary. Skews of 0.5 and 1.5 give a camera_skew_ms_max of 1.5.
  rec.observation(obs(100, 1000500.0, 0.5), state(1));
  rec.observation(obs(101, 1001500.0, 1.5), state(2));
  EXPECT_TRUE(rec.has_observation(101));
  // Labelling oid 100 removes it from the pending observations, while 101 stays pending. Because
  // 101 is never labelled, it ends the episode as the single unlabeled drop.
  rec.action(ActionRow{100, "next_obs", 33.0, JointMap{{"j1", 1.0}}});
  EXPECT_FALSE(rec.has_observation(100));
  rec.command(cmd(9));
  AppliedRow a;
  a.action = {{"j1", 1.0}};
  a.target = {{"j1", 2.0}};
  rec.applied(a);
  rec.shadow_command(ShadowRow{"op", 5, 9, std::nullopt, 1.0, 2.0, {1.0f}});
  rec.image("front", 1, kJpeg);
  // The repeat is skipped, so the summary counts two images.
  rec.image("front", 1, kJpeg);  // repeated id: skipped
  rec.image("front", 2, kJpeg);
  // The end oid set here appears as end_oid in the summary and as oid in the episode_end event.
  rec.set_end_oid(101);
  rec.end_episode(true, 1002.0);
  EXPECT_FALSE(rec.episode_id());
  EXPECT_EQ(rec.counts().at("observations"), 2u);  // still readable after the end
  rec.close(1003.0);

  const fs::path ep = root / "s1" / "episodes" / *id;
  // Each episode folder holds its own copy of the session manifest.
  EXPECT_EQ(slurp(ep / "manifest.json"), slurp(root / "s1" / "manifest.json"));
  EXPECT_EQ(file_lines(ep / "observations.jsonl").size(), 2u);
  EXPECT_EQ(file_lines(ep / "states.jsonl").size(), 2u);
  EXPECT_EQ(file_lines(ep / "commands.jsonl"), (std::vector<std::string>{line_of(cmd(9))}));
  EXPECT_EQ(file_lines(ep / "applied.jsonl"), (std::vector<std::string>{line_of(a)}));
  EXPECT_EQ(file_lines(ep / "actions.jsonl"),
            (std::vector<std::string>{R"({"oid":100,"kind":"next_obs","dt_ms":33.0,"action":{"j1":1.0}})"}));
  EXPECT_EQ(file_lines(ep / "shadow-commands.jsonl"),
            (std::vector<std::string>{
                R"({"sender":"op","command_id":5,"seq":9,"observation_id":null,"sent_ts":1.0,"recv_mono":2.0,"target":[1.0]})"}));
  EXPECT_EQ(slurp(ep / "cam_front" / "00000001.jpg"), std::string(kJpeg.begin(), kJpeg.end()));
  EXPECT_TRUE(fs::exists(ep / "cam_front" / "00000002.jpg"));

  // Keys inside counts and dropped come out in alphabetical order, and dropped lists its names
  // even when they are zero. The counts map has no shadow entry: commands is 1 although a shadow
  // command was also recorded.
  EXPECT_EQ(slurp(ep / "episode.json"), "{\n  \"episode_id\": \"" + *id + R"(",
  "task": "pick",
  "started_at": 1000.5,
  "ended_at": 1001.5,
  "start_oid": 100,
  "end_oid": 101,
  "first_oid": 100,
  "last_oid": 101,
  "success": true,
  "counts": {
    "actions": 1,
    "applied": 1,
    "commands": 1,
    "images": 2,
    "observations": 2,
    "states": 2
  },
  "dropped": {
    "actions": 0,
    "applied": 0,
    "commands": 0,
    "images": 0,
    "observations": 0,
    "orphan_labels": 0,
    "orphan_rows": 0,
    "states": 0,
    "structure": 0,
    "unlabeled": 1
  },
  "camera_skew_ms_max": 1.5,
  "images_per_label": {
    "front": 2
  }
})");
  // Event lines are written with sorted keys, so ts comes last. episode_end carries the
  // observation count and the oid set by set_end_oid.
  EXPECT_EQ(file_lines(root / "s1" / "events.jsonl"),
            (std::vector<std::string>{
                R"({"episode":")" + *id + R"(","kind":"episode_start","oid":100,"task":"pick","ts":1000.0})",
                R"({"episode":")" + *id + R"(","kind":"episode_end","observations":2,"oid":101,"success":true,"ts":1002.0})"}));

  // The snapshot stays readable after close() and reports the recorder as no longer recording.
  auto snap = rec.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rows_written, 7u);
  EXPECT_EQ(snap->write_errors, 0u);
  EXPECT_FALSE(snap->recording);
  fs::remove_all(root);
}

TEST(SessionRecorderEpisode, BoundariesAndDefaults) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // Ending with no open episode leaves both the counters and the files untouched.
  rec.end_episode(false, 1.0);  // nothing open: nothing happens
  // Nothing is counted or queued outside an episode.
  rec.observation(obs(1, 1.0), state(1));
  rec.command(cmd(1));
  rec.action(ActionRow{1, "k", 1.0, std::nullopt});
  rec.shadow_command(ShadowRow{});
  rec.image("front", 1, kJpeg);
  // Rows offered outside an episode are neither counted nor dropped, so both maps still equal
  // their all-zero forms.
  EXPECT_EQ(rec.counts(), zero_counts(kCountNames));
  EXPECT_EQ(rec.dropped(), zero_counts(kDroppedNames));

  // Episode A has no observations; starting B ends it with success unknown.
  ASSERT_EQ(rec.start_episode("a", "ep-a", std::nullopt, 10.0), "ep-a");
  rec.observation(obs(5, 1.0), state(5));  // never labelled
  // A label that arrives before its observation is kept. Oid 6 is matched as soon as it is
  // observed, so it is never pending, and it does not count as an orphan label.
  rec.action(ActionRow{6, "k", 1.0, std::nullopt});  // label before its observation
  rec.observation(obs(6, 2.0), state(6));
  EXPECT_FALSE(rec.has_observation(6));
  EXPECT_TRUE(rec.has_observation(5));
  // Starting B while A is still open ends A with success null and no end oid. B's counters start
  // from zero, so orphan_labels below counts only the action for oid 99.
  ASSERT_EQ(rec.start_episode("b", "ep-b", 100, 20.0), "ep-b");
  rec.action(ActionRow{99, "k", 1.0, std::nullopt});   // before start_oid
  rec.action(ActionRow{100, "k", 1.0, std::nullopt});  // kept
  EXPECT_EQ(rec.dropped().at("orphan_labels"), 1u);
  EXPECT_EQ(rec.counts().at("actions"), 1u);
  rec.close(30.0);

  const auto a = util::json::parse(slurp(root / "s1" / "episodes" / "ep-a" / "episode.json"));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["success"], nullptr);
  // Capture times of 1.0 and 2.0 become 0.001 and 0.002, the same thousandth scaling as above.
  EXPECT_EQ((*a)["started_at"], 0.001);
  EXPECT_EQ((*a)["ended_at"], 0.002);
  EXPECT_EQ((*a)["dropped"]["unlabeled"], 1);
  EXPECT_EQ((*a)["end_oid"], nullptr);
  const auto b = util::json::parse(slurp(root / "s1" / "episodes" / "ep-b" / "episode.json"));
  ASSERT_TRUE(b);
  // No observations: the start and end times given; closed by close().
  EXPECT_EQ((*b)["first_oid"], nullptr);
  EXPECT_EQ((*b)["last_oid"], nullptr);
  // B saw no observations, so its times fall back to the start time it was given and the time
  // passed to close().
  EXPECT_EQ((*b)["started_at"], 20.0);
  EXPECT_EQ((*b)["ended_at"], 30.0);
  EXPECT_EQ((*b)["start_oid"], 100);
  EXPECT_EQ((*b)["dropped"]["orphan_labels"], 1);
  fs::remove_all(root);
}

TEST(SessionRecorderEpisode, MintedIdsCountFailedStarts) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // Block the first episode's folder with a plain file.
  const std::string first = mint_episode_id("s1", 1, 5.0);
  { std::ofstream(root / "s1" / "episodes" / first) << "x"; }
  auto r1 = rec.start_episode("t", std::nullopt, std::nullopt, 5.0);
  ASSERT_FALSE(r1);
  EXPECT_FALSE(rec.episode_id());
  auto r2 = rec.start_episode("t", std::nullopt, std::nullopt, 5.0);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, mint_episode_id("s1", 2, 5.0));
  // The writer thread is still creating the episode's files; removing the
  // tree under it races.
  rec.close(6.0);
  fs::remove_all(root);
}

TEST(SessionRecorderEpisode, UnsafeEpisodeIdsAndLabels) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // A tab is refused like the separators and dot names, and a refused start leaves no episode
  // open.
  for (const std::string id : {"", ".", "..", "../../outside", "a/b", "a\\b", "x\ty"}) {
    auto r = rec.start_episode("t", id, std::nullopt, 1.0);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(rec.episode_id());
  }
  EXPECT_FALSE(fs::exists(root / "outside"));

  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
  // Bad camera labels are still offered and counted as images, but the writer refuses them. The
  // result is three image drops and one written file, with nothing created outside the session
  // folder.
  rec.image("../../../escape", 1, kJpeg);
  rec.image("a/b", 1, kJpeg);
  rec.image(std::string("nul\0", 4), 1, kJpeg);
  rec.image("ok", 1, kJpeg);
  rec.end_episode(std::nullopt, 2.0);
  rec.close(3.0);
  EXPECT_FALSE(fs::exists(root / "s1" / "escape"));
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_TRUE(fs::exists(root / "s1" / "episodes" / "ep" / "cam_ok" / "00000001.jpg"));
  const auto summary = util::json::parse(slurp(root / "s1" / "episodes" / "ep" / "episode.json"));
  ASSERT_TRUE(summary);
  // The summary is built before the writer met the images; the snapshot
  // shows the failures.
  auto snap = rec.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dropped.at("images"), 3u);
  EXPECT_EQ(snap->counts.at("images"), 4u);
  fs::remove_all(root);
}

TEST(SessionRecorderEpisode, WriterFailuresAreCountedPerEpisode) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // Streams that cannot be created turn their rows into orphans; a blocked
  // camera folder into image failures.
  fs::create_directories(root / "s1" / "episodes" / "ep" / "commands.jsonl");
  { std::ofstream(root / "s1" / "episodes" / "ep" / "cam_front") << "x"; }
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
  rec.command(cmd(1));
  rec.command(cmd(2));
  rec.image("front", 1, kJpeg);
  rec.observation(obs(1, 1.0), state(1));
  // The two rows written are the observation and its state. Both commands end up as orphan rows,
  // and the image as an image drop.
  ASSERT_TRUE(eventually([&] {
    auto s = rec.snapshot();
    return s && s->dropped.at("orphan_rows") == 2 && s->dropped.at("images") == 1 && s->rows_written == 2;
  }));
  auto snap = rec.snapshot();
  EXPECT_EQ(snap->write_errors, 1u);  // the stream file that could not be created

  // The next episode starts from the counters as they are: nothing carried.
  ASSERT_TRUE(rec.start_episode("t", "ep2", std::nullopt, 2.0));
  snap = rec.snapshot();
  EXPECT_EQ(snap->dropped.at("orphan_rows"), 0u);
  EXPECT_EQ(snap->dropped.at("images"), 0u);
  rec.end_episode(std::nullopt, 3.0);
  // A row after the streams were closed is an orphan of no episode.
  rec.enqueue(RowItem{Stream::Commands, "{}"});
  rec.close(4.0);
  const auto ep = util::json::parse(slurp(root / "s1" / "episodes" / "ep" / "episode.json"));
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)["dropped"]["orphan_rows"], 2);
  EXPECT_EQ((*ep)["dropped"]["images"], 1);
  fs::remove_all(root);
}

TEST(SessionRecorderWriter, EventAndMetricLines) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  // Payload fields are merged with kind and ts, and a payload key wins over the argument. Here
  // kind becomes y, and below the ts of own is kept.
  rec.event("x", util::json::Map{{"kind", "y"}, {"a", 1}}, 2.0);
  // A NaN time is written as null.
  rec.event("z", util::json::Map(), std::nan(""));
  rec.event("w", util::json::Map::array({1, 2}), 1.0);  // not an object: ignored
  // The invalid byte comes out as the UTF-8 replacement character.
  rec.event("u", util::json::Map{{"ts", "own"}, {"bad", "\xff"}}, 1.0);
  rec.metrics(util::json::Map{{"b", 1}}, 3.5);
  // As with events, a ts inside the payload replaces the one passed in.
  rec.metrics(util::json::Map{{"ts", 9}}, 3.5);
  rec.close(4.0);
  EXPECT_EQ(file_lines(root / "s1" / "events.jsonl"),
            (std::vector<std::string>{R"({"a":1,"kind":"y","ts":2.0})", R"({"kind":"z","ts":null})",
                                      R"({"kind":"w","ts":1.0})",
                                      "{\"bad\":\"\xEF\xBF\xBD\",\"kind\":\"u\",\"ts\":\"own\"}"}));
  EXPECT_EQ(file_lines(root / "s1" / "metrics.jsonl"),
            (std::vector<std::string>{R"({"b":1,"ts":3.5})", R"({"ts":9})"}));
  fs::remove_all(root);
}

TEST(SessionRecorderWriter, MissingEventsFileCountsWriteErrors) {
  const fs::path root = temp_root();
  // The folder makes both event lines into write errors. metrics.jsonl is unaffected and gets its
  // line, yet rows_written stays 0.
  fs::create_directories(root / "s1" / "events.jsonl");  // a folder where the file should be
  SessionRecorder rec = open_at(root);
  rec.event("a", util::json::Map(), 1.0);
  rec.event("b", util::json::Map(), 1.0);
  rec.metrics(util::json::Map(), 1.0);
  rec.close(2.0);
  auto snap = rec.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->write_errors, 2u);
  EXPECT_EQ(snap->rows_written, 0u);
  EXPECT_EQ(file_lines(root / "s1" / "metrics.jsonl").size(), 1u);
  fs::remove_all(root);
}

TEST(SessionRecorderWriter, TakeNextInterleavesRowsAndImages) {
  QueueState q;
  // With 33 rows and 2 images queued, take_next gives 32 rows, one image, the 33rd row, then the
  // last image. An image waiting is taken after each run of 32 rows.
  for (int i = 0; i < 33; ++i) q.rows.push_back(RowItem{Stream::Commands, std::to_string(i)});
  q.images.push_back(ImageItem{"d", "front", 7, {}, std::nullopt, nullptr});
  q.images.push_back(ImageItem{"d", "front", 8, {}, std::nullopt, nullptr});
  std::vector<std::string> order;
  while (auto item = take_next(q)) {
    if (auto* r = std::get_if<RowItem>(&*item)) order.push_back(r->line);
    if (auto* im = std::get_if<ImageItem>(&*item)) order.push_back("img" + std::to_string(im->frame_id));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back(std::to_string(i));
  expected.push_back("img7");
  expected.push_back("32");
  expected.push_back("img8");  // with no rows waiting, images go one after another
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(q.rows.empty() && q.images.empty());
}

TEST(SessionRecorderWriter, CloseDrainsEverythingQueued) {
  const fs::path root = temp_root();
  {
    SessionRecorder rec = open_at(root);
    // While paused, everything offered piles up in the queues, so their depths can be checked
    // exactly.
    rec.set_writer_paused(true);
    ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
    for (std::uint32_t i = 0; i < 1500; ++i) rec.command(cmd(i));
    for (std::uint32_t i = 0; i < 40; ++i) rec.image("front", i, kJpeg);
    auto snap = rec.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->row_queue_depth, 1502u);  // EpisodeOpen, the start event and the rows
    EXPECT_EQ(snap->image_queue_depth, 40u);
    // Dropped while running: the destructor closes at the episode's start time.
  }
  const fs::path ep = root / "s1" / "episodes" / "ep";
  EXPECT_EQ(file_lines(ep / "commands.jsonl").size(), 1500u);
  std::size_t images = 0;
  // Only regular files count, so a stray folder would not inflate the total.
  for (const auto& e : fs::directory_iterator(ep / "cam_front")) images += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(images, 40u);
  const auto summary = util::json::parse(slurp(ep / "episode.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["ended_at"], 1.0);
  EXPECT_EQ((*summary)["counts"]["commands"], 1500);
  fs::remove_all(root);
}

TEST(SessionRecorderWriter, FullQueuesDropAndCount) {
  const fs::path root = temp_root();
  RecorderCfg cfg;
  // A capacity of 4 is filled by the two items start_episode queues plus two commands. Every later
  // row is dropped.
  cfg.row_queue_capacity = 4;
  cfg.image_queue_capacity = 2;
  SessionRecorder rec = open_at(root, "s1", cfg);
  rec.set_writer_paused(true);
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));  // 2 items queued
  rec.command(cmd(1));
  rec.command(cmd(2));  // full now
  rec.command(cmd(3));
  rec.command(cmd(4));
  rec.event("e", util::json::Map(), 1.0);
  rec.metrics(util::json::Map(), 1.0);
  rec.shadow_command(ShadowRow{});
  rec.observation(obs(1, 1.0), state(1));
  // The image queue holds 2, so the third image is dropped.
  rec.image("front", 1, kJpeg);
  rec.image("front", 2, kJpeg);
  rec.image("front", 3, kJpeg);

  EXPECT_EQ(rec.counts().at("commands"), 4u);  // counted when offered
  EXPECT_EQ(rec.counts().at("images"), 3u);
  CountMap expected = zero_counts(kDroppedNames);
  expected["commands"] = 2;
  expected["events"] = 1;
  expected["metrics"] = 1;
  expected["observations"] = 1;
  expected["states"] = 1;
  expected["images"] = 1;
  EXPECT_EQ(rec.dropped(), expected);
  auto snap = rec.snapshot();
  ASSERT_TRUE(snap);
  const util::json::Map stats = SessionRecorder::stats(*snap, 5.0);
  // rowsDropped sums every dropped entry, images included: 2 commands + 1 event + 1 metric + 1
  // observation + 1 state + 1 image = 7.
  EXPECT_EQ(stats["rowsDropped"], 7);
  EXPECT_EQ(stats["queueDepthCurrent"], 4);
  EXPECT_EQ(stats["queueCapacityCurrent"], 4);
  EXPECT_EQ(stats["recordingCurrent"], true);
  EXPECT_EQ(stats["episodeIdCurrent"], "ep");
  rec.set_writer_paused(false);
  rec.close(2.0);
  EXPECT_EQ(file_lines(root / "s1" / "episodes" / "ep" / "commands.jsonl").size(), 2u);
  // The shadow command found no room, so its stream file is never created.
  EXPECT_FALSE(fs::exists(root / "s1" / "episodes" / "ep" / "shadow-commands.jsonl"));
  EXPECT_FALSE(fs::exists(root / "s1" / "episodes" / "ep" / "cam_front" / "00000003.jpg"));
  fs::remove_all(root);
}

// The one test that waits for real: a boundary waits at most 0.5 s for room.
TEST(SessionRecorderWriter, BoundaryWaitsForRoomThenDrops) {
  using Clock = std::chrono::steady_clock;
  const fs::path root = temp_root();
  RecorderCfg cfg;
  cfg.row_queue_capacity = 2;
  SessionRecorder rec = open_at(root, "s1", cfg);
  rec.set_writer_paused(true);
  rec.event("a", util::json::Map(), 1.0);
  rec.event("b", util::json::Map(), 1.0);

  auto t0 = Clock::now();
  // The row queue is full of the two events and the writer is paused. This summary waits the full
  // half second, is dropped under structure, and its file never appears.
  rec.enqueue(EpisodeClose{root / "s1" / "never.json", "x"});
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(480));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(rec.dropped().at("structure"), 1u);

  // When the writer makes room in time, the boundary is queued.
  // Soon enough that a late wake-up still falls within the 500 ms limit.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.set_writer_paused(false);
  });
  t0 = Clock::now();
  // Unpausing lets the writer drain the two events and make room, so this boundary is queued
  // without a new structure drop and its file is written with its content.
  rec.enqueue(EpisodeClose{root / "s1" / "made.json", "y"});
  waited = Clock::now() - t0;
  release.join();
  EXPECT_LT(waited, std::chrono::milliseconds(480));
  EXPECT_EQ(rec.dropped().at("structure"), 1u);
  rec.close(2.0);
  EXPECT_EQ(slurp(root / "s1" / "made.json"), "y");
  EXPECT_FALSE(fs::exists(root / "s1" / "never.json"));
  fs::remove_all(root);
}

TEST(SessionRecorderWriter, ImagesRepeatingTheLastFrameIdAreSkipped) {
  const fs::path root = temp_root();
  SessionRecorder rec = open_at(root);
  ASSERT_TRUE(rec.start_episode("t", "e1", std::nullopt, 1.0));
  rec.image("front", 1, kJpeg);
  rec.image("front", 1, kJpeg);
  rec.image("wrist", 1, kJpeg);  // per label
  rec.image("front", 2, kJpeg);
  rec.image("front", 1, kJpeg);  // only the last id counts as a repeat
  EXPECT_EQ(rec.counts().at("images"), 4u);
  // Counts restart with the new episode, so frame id 1 on front is accepted again.
  ASSERT_TRUE(rec.start_episode("t", "e2", std::nullopt, 2.0));
  rec.image("front", 1, kJpeg);  // a new episode takes the id again
  EXPECT_EQ(rec.counts().at("images"), 1u);
  rec.close(3.0);
  const auto e1 = util::json::parse(slurp(root / "s1" / "episodes" / "e1" / "episode.json"));
  ASSERT_TRUE(e1);
  // e1's summary keeps the per-label totals it had when it ended: 3 for front and 1 for wrist.
  EXPECT_EQ(util::json::dump((*e1)["images_per_label"]), R"({"front":3,"wrist":1})");

  // Images are not recorded at all when switched off.
  RecorderCfg off;
  off.record_images = false;
  // With record_images off, image() is neither counted nor queued, and no camera folder is made.
  SessionRecorder quiet = open_at(root, "s2", off);
  ASSERT_TRUE(quiet.start_episode("t", "e", std::nullopt, 1.0));
  quiet.image("front", 1, kJpeg);
  EXPECT_EQ(quiet.counts().at("images"), 0u);
  quiet.close(2.0);
  EXPECT_FALSE(fs::exists(root / "s2" / "episodes" / "e" / "cam_front"));
  fs::remove_all(root);
}

TEST(SessionRecorderStats, RecordFromSnapshot) {
  RecorderSnapshot s;
  s.row_queue_capacity = 2048;
  s.counts = zero_counts(kCountNames);
  s.counts["observations"] = 3;
  s.dropped = {{"commands", 3}, {"events", 1}, {"structure", 1}};
  // Keys are sorted, and rowsDropped sums the dropped map: 3 + 1 + 1 = 5. observationsRecorded
  // reads from counts.
  EXPECT_EQ(util::json::dump(SessionRecorder::stats(s, 12.5)),
            R"({"appliedRecorded":0,"commandsRecorded":0,"episodeIdCurrent":"","id":"recorder","imagesRecorded":0,)"
            R"("observationsRecorded":3,"queueCapacityCurrent":2048,"queueDepthCurrent":0,"recordingCurrent":false,)"
            R"("rowsDropped":5,"rowsWritten":0,"timestamp":12.5,"type":"teleop-recorder","writeErrors":0})");
  s.counts.clear();
  // A name missing from counts reads as 0, and a NaN timestamp is written as null.
  EXPECT_EQ(SessionRecorder::stats(s, NAN)["observationsRecorded"], 0);
  EXPECT_EQ(util::json::dump(SessionRecorder::stats(s, NAN)["timestamp"]), "null");
}

TEST(SessionRecorderStats, BumpAndZeroCounts) {
  // Repeated names collapse into one zero entry, so the map has two keys.
  CountMap m = zero_counts(std::vector<std::string_view>{"a", "b", "a"});
  EXPECT_EQ(m.size(), 2u);
  // bump_count adds a missing key at 1 and raises an existing one by 1.
  bump_count(m, "c");
  bump_count(m, "a");
  EXPECT_EQ(m, (CountMap{{"a", 1}, {"b", 0}, {"c", 1}}));
}

// An episode's summary comes after the images queued before it, even from
// the middle of a run of rows; images queued after it keep their turn.
TEST(SessionRecorderWriter, TakeNextWritesAnEpisodesImagesBeforeItsSummary) {
  QueueState q;
  q.rows.push_back(RowItem{Stream::Commands, "r0"});
  q.images.push_back(ImageItem{"d", "front", 1, {}, std::nullopt, nullptr});
  q.images.push_back(ImageItem{"d", "front", 2, {}, std::nullopt, nullptr});
  q.images_queued = 2;
  EpisodeClose close{"d/episode.json", "{}", nullptr};
  // images_before is the number of images queued when the summary was queued. take_next holds the
  // EpisodeClose until images_taken reaches 2, so img1 and img2 go out before close. img3, queued
  // afterwards, waits behind r1.
  close.images_before = 2;
  q.rows.push_back(std::move(close));
  q.rows.push_back(RowItem{Stream::Commands, "r1"});
  q.images.push_back(ImageItem{"e", "front", 3, {}, std::nullopt, nullptr});  // the next episode's
  q.images_queued = 3;
  std::vector<std::string> order;
  while (auto item = take_next(q)) {
    if (auto* r = std::get_if<RowItem>(&*item)) order.push_back(r->line);
    if (auto* im = std::get_if<ImageItem>(&*item)) order.push_back("img" + std::to_string(im->frame_id));
    if (std::holds_alternative<EpisodeClose>(*item)) order.push_back("close");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r0", "img1", "img2", "close", "r1", "img3"}));
  EXPECT_EQ(q.images_taken, 3u);
}

// A summary's ticket reads written only once the episode's folder is
// complete: its streams, its images and its "episode.json".
TEST(SessionRecorderEpisodes, ASummaryTicketIsWrittenOnceTheFolderIsComplete) {
  const fs::path root = temp_root();
  {
    SessionRecorder rec = open_at(root);
    // With no episode open, end_episode returns ticket 0, and that ticket already reads as
    // written.
    EXPECT_EQ(rec.end_episode(std::nullopt, 1.0), 0u);  // no episode open
    EXPECT_TRUE(rec.summary_written(0).value_or(false));
    rec.set_writer_paused(true);
    auto id = rec.start_episode("t", "ep", std::nullopt, 1.0);
    ASSERT_TRUE(id);
    for (std::uint64_t oid = 1; oid <= 40; ++oid) rec.observation(obs(oid, 1000.0 + static_cast<double>(oid)), state(static_cast<std::uint32_t>(oid)));
    rec.image("front", 7, kJpeg);
    // Tickets are numbered per end_episode call: 1 here and 2 for ep2.
    const std::uint64_t first = rec.end_episode(true, 2.0);
    EXPECT_EQ(first, 1u);
    ASSERT_TRUE(rec.start_episode("t", "ep2", std::nullopt, 2.0));
    const std::uint64_t second = rec.end_episode(true, 3.0);
    EXPECT_EQ(second, 2u);
    // The short sleep gives a paused writer a chance to act. The first ticket must still read
    // unwritten, and no summary file may exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(rec.summary_written(first).value_or(true));
    EXPECT_FALSE(fs::exists(root / "s1" / "episodes" / "ep" / "episode.json"));

    rec.set_writer_paused(false);
    // Waiting only on the second ticket is enough, because by then the first is written too, along
    // with its 40 observation lines and its image.
    ASSERT_TRUE(eventually([&] { return rec.summary_written(second).value_or(false); }));
    EXPECT_TRUE(rec.summary_written(first).value_or(false));
    const fs::path ep = root / "s1" / "episodes" / "ep";
    EXPECT_TRUE(fs::exists(ep / "episode.json"));
    EXPECT_EQ(file_lines(ep / "observations.jsonl").size(), 40u);
    EXPECT_TRUE(fs::exists(ep / "cam_front" / "00000007.jpg"));
    EXPECT_TRUE(fs::exists(root / "s1" / "episodes" / "ep2" / "episode.json"));
    rec.close(4.0);
  }
  fs::remove_all(root);
}
