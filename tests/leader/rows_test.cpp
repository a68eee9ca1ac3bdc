// Synced rows on the host thread: the sync statistics, the local recording
// of the synced stream with its images (and the warning when it closes
// without an episode), pixels for the host, camera sizes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../session_dir/temp_files.hpp"
#include "image/image.hpp"
#include "runtime_doubles.hpp"
#include "sim/moving_i420.hpp"
#include "support/log_capture.hpp"

namespace teleop {

using control::CoreSyncedObservation;
using leader::LeaderShared;
using leader::PixelEntry;
using leader::SyncQuality;
using leader::SyncedObservation;
using protocol::CameraFrame;
using protocol::Lane;
using protocol::SafeState;
using protocol::SafetyConfig;
using protocol::SyncedRow;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
using transport::RemoteTrack;
namespace {

using namespace leader_testing;

image::SharedBytes picture(std::uint32_t w, std::uint32_t h) {
  return std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(w, h, 0));
}

SyncedRow row_of(std::uint64_t t_us, std::map<std::string, CameraFrame> frames, std::uint64_t skew_us = 0,
                 std::uint64_t gap_us = 0, std::vector<std::string> missing = {}) {
  SyncedRow r;
  r.t_us = t_us;
  r.joints = {{"a", 0.5}, {"b", -0.25}, {"c", 1.0}};
  r.observation_id = t_us / 1000;
  r.gap_us = gap_us;
  r.skew_us = skew_us;
  r.frames = std::move(frames);
  r.missing = std::move(missing);
  return r;
}

void store_pixels(LeaderShared& shared, const std::string& label, std::uint32_t id, image::FramePixels pixels) {
  auto g = shared.pixel_store().lock().value();
  (*g)[label].push_with([&](PixelEntry& e) {
    e.id = id;
    e.pixels = std::move(pixels);
  });
}

TEST(LeaderRows, StatisticsWindowAndCoverage) {
  Rig r;
  r.rt->connect();
  r.announce();  // two cameras
  const SyncQuality empty = r.rt->sync_quality();
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.rows_per_s, 0.0);  // over at least 1e-9 s: finite
  EXPECT_EQ(empty.coverage, 0.0);

  std::vector<SyncedRow> rows;
  rows.push_back(row_of(1000, {{"left", {1000, 1}}, {"right", {3000, 1}}}, 4000, 2000));  // complete
  rows.push_back(row_of(2000, {{"left", {2000, 2}}, {"right", {2000, 2}}}, 1000, 0, {"right"}));  // one missing
  rows.push_back(row_of(3000, {{"left", {3000, 3}}}, 3000, 6000));  // fewer cameras
  rows.push_back(row_of(4000, {{"left", {4000, 4}}, {"right", {4000, 3}}}, 2000, 1000));  // complete
  r.rt->deliver_rows(rows);
  r.clock->advance(2.0);
  const SyncQuality q = r.rt->sync_quality();
  EXPECT_EQ(q.rows, 4u);
  EXPECT_DOUBLE_EQ(q.rows_per_s, 2.0);
  EXPECT_EQ(q.skew_p50_ms, 3.0);  // sorted 1 2 3 4: index 2
  EXPECT_EQ(q.skew_max_ms, 4.0);
  EXPECT_DOUBLE_EQ(q.interp_mean_ms, 9.0 / 4.0);
  EXPECT_EQ(q.interp_max_ms, 6.0);
  EXPECT_DOUBLE_EQ(q.coverage, 0.5);

  std::vector<SyncedRow> many(4996, row_of(5000, {}, 7000));
  r.rt->deliver_rows(many);
  EXPECT_EQ(r.rt->sync_stats().skew_window_ms.size(), 2952u);  // 4097th value dropped the oldest 2048
  EXPECT_EQ(r.rt->sync_quality().rows, 5000u);
}

TEST(LeaderRows, RecordingWritesRowsFramesAndImages) {
  Rig r;
  r.rt->connect();
  // No epoch announced yet: wall times are the row's instant alone.
  r.shared().on_frame("r1", announce_frame("arm", std::nullopt, {{std::nullopt, "left"}, {std::nullopt, "right"}}),
                      Lane::Reliable);
  const auto root = testing::temp_path();
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  auto rec = SessionRecorder::open(rc, robot_arm(), SafetyConfig{}, "s1", 1.0);
  ASSERT_TRUE(rec);

  // Without an open episode rows only feed the statistics.
  r.rt->set_recorder(std::move(*rec));
  r.rt->deliver_rows({row_of(500, {{"left", {500, 1}}})});
  EXPECT_EQ(r.rt->sync_stats().recorded_rows, 0u);
  ASSERT_TRUE(r.rt->start_episode("pick", "ep1"));

  const auto i420 = picture(16, 16);
  store_pixels(r.shared(), "left", 1, image::FramePixels::i420(i420, 16, 16));
  store_pixels(r.shared(), "left", 3, image::FramePixels::i420(i420, 16, 16));
  store_pixels(r.shared(), "right", 1, image::FramePixels::jpeg(bytes_of(5, 0xAB)));  // JPEG bytes are written as received
  store_pixels(r.shared(), "../x", 1, image::FramePixels::jpeg(bytes_of(5, 0xCD)));

  r.rt->deliver_rows({row_of(1000, {{"left", {1000, 1}}, {"right", {2000, 1}}})});
  // The robot now reports torque off.
  r.shared().on_frame("r1", support::state_frame(robot_arm(), 1, 1, {{"a", 0}, {"b", 0}, {"c", 0}}, 1000,
                                                 SafeState::TorqueOff),
                      Lane::Unreliable);
  // left id 2 has left the store: no image, but its number still advances,
  // and the lost image is counted.
  r.rt->deliver_rows({row_of(34000, {{"left", {34000, 2}}, {"right", {35000, 1}}})});
  // A label that cannot be a folder loses its image, not the row.
  r.rt->deliver_rows({row_of(67000, {{"left", {67000, 3}}, {"../x", {67000, 1}}})});
  EXPECT_EQ(r.rt->sync_stats().recorded_rows, 3u);
  EXPECT_EQ(r.rt->sync_stats().recorded_frames,
            (std::map<std::string, std::uint32_t>{{"../x", 1}, {"left", 3}, {"right", 2}}));
  // The refused image is counted as lost once the writer has met it, beside
  // the one whose pixels had gone.
  std::uint64_t lost_images = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       lost_images < 2 && std::chrono::steady_clock::now() < until;) {
    lost_images = r.rt->recorder()->reported_dropped().value().at("images");
    if (lost_images < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lost_images, 2u);
  r.rt->stop_recording();
  EXPECT_FALSE(r.rt->recorder());

  const auto ep = root / "s1" / "episodes" / "ep1";
  const std::string obs = testing::slurp(ep / "observations.jsonl");
  const std::string states = testing::slurp(ep / "states.jsonl");
  SCOPED_TRACE(obs + states);
  EXPECT_NE(obs.find(R"("capture_ts":1.0,)"), std::string::npos);  // 1000 µs, no epoch
  EXPECT_NE(obs.find(R"("state_seq":1,)"), std::string::npos);
  EXPECT_NE(obs.find(R"("state_seq":3,)"), std::string::npos);
  EXPECT_NE(obs.find(R"("left":{"frame_id":2,"capture_mono":0.034,"capture_ts":34.0})"), std::string::npos);
  EXPECT_NE(obs.find(R"("right":{"frame_id":2,"capture_mono":0.035,"capture_ts":35.0})"), std::string::npos);
  EXPECT_EQ(std::count(states.begin(), states.end(), '\n'), 3);
  EXPECT_NE(states.find(R"("applied_seq":-1)"), std::string::npos);
  EXPECT_NE(states.find(R"("safe_state":"disconnected")"), std::string::npos);  // no state word yet
  EXPECT_NE(states.find(R"("safe_state":"torque_off")"), std::string::npos);

  EXPECT_TRUE(std::filesystem::exists(ep / "cam_left" / "00000001.jpg"));
  EXPECT_FALSE(std::filesystem::exists(ep / "cam_left" / "00000002.jpg"));
  EXPECT_TRUE(std::filesystem::exists(ep / "cam_left" / "00000003.jpg"));
  EXPECT_EQ(testing::slurp(ep / "cam_right" / "00000001.jpg"), std::string(5, '\xAB'));
  // The same received frame in a later row is recorded again under its new number.
  EXPECT_EQ(testing::slurp(ep / "cam_right" / "00000002.jpg"), std::string(5, '\xAB'));
  const auto jpeg = testing::slurp(ep / "cam_left" / "00000001.jpg");
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");  // I420 encoded to JPEG
  EXPECT_FALSE(std::filesystem::exists(root / "s1" / "episodes" / "x"));
  EXPECT_FALSE(std::filesystem::exists(ep / "cam_.."));
  // The leader records no action rows: its observations are no losses for
  // want of one, while what it did lose still counts.
  const auto summary = nlohmann::json::parse(testing::slurp(ep / "episode.json"));
  EXPECT_EQ(summary["counts"]["observations"], 3);
  EXPECT_EQ(summary["counts"]["actions"], 0);
  EXPECT_EQ(summary["dropped"]["unlabeled"], 0);
  EXPECT_EQ(summary["dropped"]["images"], 2);
  std::filesystem::remove_all(root);
}

// A recorded row hands its I420 frames to the recorder's writer as they are
// stored (shared, not copied, not encoded on the host's thread); the files
// are the JPEGs an encoding in place made, at the leader's quality, odd
// sizes included. Pixels too short for their planes lose their image alone,
// uncounted.
TEST(LeaderRows, RecordedI420FramesAreTheSameJpegFilesAsEncodedInPlace) {
  leader::LeaderCfg cfg = default_cfg();
  cfg.jpeg_quality = 70;
  Rig r(cfg);
  r.rt->connect();
  r.announce();
  const auto root = testing::temp_path();
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  auto rec = SessionRecorder::open(rc, robot_arm(), SafetyConfig{}, "s1", 1.0);
  ASSERT_TRUE(rec);
  rec->set_writer_paused(true);  // what the row handed over stays queued until the close
  r.rt->set_recorder(std::move(*rec));
  ASSERT_TRUE(r.rt->start_episode("pick", "ep1"));

  struct Camera {
    std::string label;
    std::uint32_t w, h;
  };
  const std::vector<Camera> cameras = {{"left", 64, 48}, {"right", 33, 17}};
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> expected;
  std::vector<image::SharedBytes> handed;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    std::map<std::string, CameraFrame> frames;
    for (const Camera& c : cameras) {
      auto px = std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(c.w, c.h, n));
      expected[c.label].push_back(image::i420_to_jpeg(*px, c.w, c.h, cfg.jpeg_quality).value());
      store_pixels(r.shared(), c.label, n, image::FramePixels::i420(px, c.w, c.h));
      frames.emplace(c.label, CameraFrame{n * 1000, n});
      handed.push_back(px);
    }
    r.rt->deliver_rows({row_of(n * 1000, std::move(frames))});
  }
  // The store, this test and the writer's queue hold each buffer.
  for (const auto& px : handed) EXPECT_EQ(px.use_count(), 3) << "handed over as it is stored";
  store_pixels(r.shared(), "left", 4, image::FramePixels::i420(bytes_of(10), 64, 48));
  r.rt->deliver_rows({row_of(4000, {{"left", {4000, 4}}})});
  EXPECT_EQ(r.rt->sync_stats().recorded_frames.at("left"), 4u);
  EXPECT_EQ(r.rt->recorder()->counts().at("images"), 6u);
  r.rt->stop_recording();  // closes the recording: everything queued is written

  const auto ep = root / "s1" / "episodes" / "ep1";
  for (const auto& [label, jpegs] : expected) {
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
      const auto path = ep / ("cam_" + label) / fmt::format("{:08}.jpg", i + 1);
      const std::string bytes = testing::slurp(path);
      EXPECT_EQ(bytes, std::string(jpegs[i].begin(), jpegs[i].end())) << path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(ep / "cam_left" / "00000004.jpg"));
  std::filesystem::remove_all(root);
}

// Episode requests only reach the robot: a local recording the host never
// opened an episode in says so when it closes, naming its folder; one that
// had an episode says nothing, and the next recording is judged afresh.
TEST(LeaderRows, ARecordingClosedWithoutAnEpisodeIsWarnedOf) {
  teleop::testing::LogLines logs("off,tarnwick_teleop=warn", util::log::kTeleop);
  Rig r;
  r.rt->connect();
  r.announce();
  const auto root = testing::temp_path();
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  const auto open = [&](const char* id) {
    auto rec = SessionRecorder::open(rc, robot_arm(), SafetyConfig{}, id, 1.0);
    ASSERT_TRUE(rec) << id;
    r.rt->set_recorder(std::move(*rec));
  };
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (auto& l : logs.take_lines()) {
      if (l.text.find("closed without an episode") == std::string::npos) continue;
      EXPECT_EQ(l.level, util::log::Level::Warn);
      out.push_back(std::move(l.text));
    }
    return out;
  };

  open("with");
  ASSERT_TRUE(r.rt->start_episode("pick", "ep1"));
  r.rt->end_episode(true);
  r.rt->stop_recording();
  EXPECT_TRUE(warnings().empty());

  open("asked");
  r.rt->request_episode("start", "pick", std::nullopt);
  r.rt->request_episode("end", "pick", true);
  r.rt->stop_recording();
  r.rt->stop_recording();  // nothing left to close
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("leader: the local recording " + (root / "asked").string() + " closed without an episode"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("only when its host calls start_episode"), std::string::npos) << lines[0];

  open("dropped");
  r.rt->disconnect();  // closes the recording too
  lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((root / "dropped").string()), std::string::npos) << lines[0];
  std::filesystem::remove_all(root);
}

TEST(LeaderRows, PixelsForTheHostAndCameraSizes) {
  Rig r;
  r.rt->connect();
  const auto i420 = picture(640, 480);
  store_pixels(r.shared(), "left", 1, image::FramePixels::i420(i420, 640, 480));
  store_pixels(r.shared(), "right", 1, image::FramePixels::jpeg(bytes_of(10, 1)));  // no readable header
  CoreSyncedObservation obs;
  obs.frames = {{"left", 1}, {"right", 1}, {"gone", 4}};
  const SyncedObservation with = r.rt->attach_pixels(obs);
  ASSERT_EQ(with.images.size(), 2u);
  EXPECT_EQ(with.images.at("left").bytes, i420);  // shared, not copied
  EXPECT_EQ(with.core, obs);
  EXPECT_EQ(r.rt->camera_sizes(), (std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>{
                                      {"left", {640, 480}}}));
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

using namespace leader_testing;

// The robot streams joint states every 10 ms and two cameras every 33 ms;
// rows come out of the sink, the tick and observation(), and every row the
// joiner emitted is delivered exactly once.
TEST(LeaderRows, EveryEmittedRowIsDelivered) {
  Rig r;
  r.rt->connect();
  r.announce({{std::nullopt, "left"}, {std::nullopt, "right"}});
  r.shared().on_track(RemoteTrack{"TL", "r1", "left", std::nullopt, true});
  r.shared().on_track(RemoteTrack{"TR", "r1", "right", std::nullopt, true});
  r.rt->tick();
  ASSERT_TRUE(r.rt->session().cameras_set);

  std::uint32_t seq = 0;
  std::uint64_t observed_echo = 0;
  for (std::uint64_t t_us = 0; t_us <= 2'000'000; t_us += 10'000) {
    r.clock->set(10.0 + static_cast<double>(t_us) / 1e6);
    ++seq;
    r.shared().on_frame("r1", state_at(seq, t_us), Lane::Unreliable);
    if (t_us % 30'000 == 0) {
      const auto rtp = static_cast<std::uint32_t>(t_us * 9 / 100);
      r.shared().on_video(frame("TL", ntp_at(t_us), rtp));
      r.shared().on_video(frame("TR", ntp_at(t_us + 1'000), rtp));
    }
    r.rt->tick();
    if (t_us % 200'000 == 0) {
      const SyncedObservation o = r.rt->observation();
      if (o.core.observation_id) observed_echo = *o.core.observation_id;
    }
  }
  const auto counters = r.rt->counters();
  const SyncQuality q = r.rt->sync_quality();
  EXPECT_GT(q.rows, 50u);
  EXPECT_EQ(q.rows, counters.at("frames_synced"));
  EXPECT_GT(q.coverage, 0.9);
  EXPECT_NEAR(q.skew_p50_ms, 1.0, 1e-9);
  ASSERT_NE(observed_echo, 0u);
  EXPECT_EQ(r.shared().core().lock().value()->armed_echo(), observed_echo);

  // peek arms nothing.
  const SyncedObservation newest = r.rt->peek();
  ASSERT_TRUE(newest.core.observation_id);
  EXPECT_EQ(newest.images.size(), 2u);
  EXPECT_EQ(r.shared().core().lock().value()->armed_echo(), observed_echo);
}

}  // namespace
}  // namespace teleop
