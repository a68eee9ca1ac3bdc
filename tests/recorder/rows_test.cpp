// The row pass: when an observation's row is ready, which frame it pairs,
// which episode it lands in, the image numbers and the exact rows written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"
#include "sim/moving_i420.hpp"

using teleop::protocol::LimitRule;
using teleop::recorder::ClosedEpisode;
using teleop::recorder::ImageNumbering;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderPeerCfg;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::announce_without_cameras;
using teleop::testing::PeerRig;
using teleop::testing::pump_until_handed;
using teleop::testing::RobotFeed;
using teleop::testing::Scratch;

namespace {

// Builds the bare record event the robot sends; tests add "s", "oid" and "episode_id" to it where
// the episode's bounds matter, as the window test does.
nlohmann::json row_event(std::string kind) { return {{"op", "ev"}, {"kind", std::move(kind)}}; }

// Starts from the shared announce body and declares one video track labelled "wrist", so rows of
// this robot wait to pair a frame from that camera.
nlohmann::json one_camera() {
  auto b = announce_body();
  b["vtracks"] = nlohmann::json::array({{{"label", "wrist"}, {"pid", "p-wrist"}}});
  return b;
}

// 16 by 16 I420 is 256 luma bytes plus two 8 by 8 chroma planes of 64 bytes, 384 in all, which is
// 16 * 16 * 3 / 2; every byte is 128, a flat mid gray that still encodes to a JPEG.
image::FramePixels gray_i420() {
  return image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(16 * 16 * 3 / 2, 128), 16, 16);
}

// A peer following a robot with one camera, "wrist", in an open episode.
struct CameraRig {
  // Owns the clock and transport the peer is made from, so it is declared first and outlives the
  // peer.
  PeerRig rig;
  // Optional only so the peer can be built in the constructor body from the rig.
  std::optional<RecorderPeer> peer;
  // Needs the peer's sink, so it is filled in the constructor after the peer.
  std::optional<RobotFeed> robot;
  // Every episode the peer hands over, in hand-over order, pushed by the sink the constructor
  // sets.
  std::vector<ClosedEpisode> closed;

  // The order matters: the episode sink is set before any traffic so no closed episode is missed,
  // the camera is named before the announce only when the body declares tracks, and episode_start
  // comes last so each test begins with rows landing in an open episode.
  explicit CameraRig(RecorderPeerCfg cfg = {}, nlohmann::json body = one_camera()) {
    peer.emplace(rig.make(cfg));
    peer->set_closed_episode_sink([this](ClosedEpisode e) { closed.push_back(std::move(e)); });
    robot.emplace(peer->sink(), body);
    if (body.contains("vtracks")) robot->camera("wrist");
    robot->announce(body);
    robot->event(row_event("episode_start"));
  }
  // Dereferences the session directory and the recorder's episode id, so it is taken while the
  // episode is open; tests that end the episode capture it first.
  std::filesystem::path dir() const {
    return std::filesystem::path(*peer->session_dir()) / "episodes" / *peer->recorder()->episode_id();
  }
  // Closes the peer and returns the episode's observation rows.
  std::vector<nlohmann::json> close_and_read(const std::filesystem::path& episode) {
    // The rows are read only after the peer is closed, so every row the peer wrote is in the file
    // when it is read.
    peer->close("closed");
    return Scratch::lines(episode / "observations.jsonl");
  }
};

// With no camera to wait for, rows at 1, 2 and 3 ms are all written by the first pump, and the
// quality block reports no interpolation and no skew.
TEST(RecorderRows, WithoutCamerasEveryRowIsReadyAtOnceAndPairsNothing) {
  CameraRig r({}, announce_without_cameras());
  for (std::uint64_t oid = 1; oid <= 3; ++oid) r.robot->state(oid, oid * 1000);
  r.peer->pump();
  EXPECT_EQ(r.peer->counters().observations_written, 3u);
  r.robot->event(row_event("episode_end"));
  const auto dir = r.dir();
  // Pumps until episode_end has closed the episode and the sink has received it.
  ASSERT_TRUE(pump_until_handed(*r.peer, r.closed, 1));
  const auto quality = nlohmann::json::parse(r.closed[0].meta_json)["quality"];
  EXPECT_EQ(quality["frames"], 3);
  EXPECT_EQ(quality["interp_ms_mean"], 0.0);
  EXPECT_EQ(quality["camera_skew_ms_max"], 0.0);
  // Uses the directory taken before the episode ended, since dir() needs an open episode.
  for (const auto& row : r.close_and_read(dir)) EXPECT_TRUE(row["frames"].empty()) << row;
}

TEST(RecorderRows, ARowWaitsForAStoppedCameraThenLeavesIncomplete) {
  CameraRig r;
  // Eleven frames, at 0, 10, ..., 100 ms.
  for (std::int64_t t = 0; t <= 100'000; t += 10'000) r.robot->video("wrist", t);
  // A frame lies exactly at 50 ms with later ones after it, so this row is ready at the first
  // pump.
  r.robot->state(1, 50'000);
  // No frame reaches 200 ms, so this row waits.
  r.robot->state(2, 200'000);
  r.peer->pump();
  EXPECT_EQ(r.peer->counters().observations_written, 1u);
  // The waiting row stays pending at 0.399 s of clock and is released, unpaired, once the clock
  // reaches 0.4 s.
  r.rig.clock->advance(0.399);
  r.peer->pump();
  EXPECT_EQ(r.peer->joiner()->pending.size(), 1u);
  r.rig.clock->advance(0.001);
  r.peer->pump();
  EXPECT_TRUE(r.peer->joiner()->pending.empty());
  EXPECT_EQ(r.peer->joiner()->emitted, 2u);
  // Both rows count as emitted; the late one also counts as incomplete.
  EXPECT_EQ(r.peer->joiner()->incomplete, 1u);
  const auto rows = r.close_and_read(r.dir());
  ASSERT_EQ(rows.size(), 2u);
  // An incomplete row is still written, with an empty frames object.
  EXPECT_TRUE(rows[1]["frames"].empty());
}

TEST(RecorderRows, ARowPairsTheNearerFrameWithinTheTolerance) {
  struct Case {
    std::vector<std::int64_t> frames;
    std::optional<double> paired_mono;  // of the frame paired with the row at 1 s
  };
  // Each case is a fresh rig with one row at 1 s: it pairs the nearest frame within 50 ms; on a
  // tie, 0.99 and 1.01 both 10 ms away, the earlier wins, while 0.985 is 15 ms away and loses to
  // 1.01.
  const Case cases[] = {
      {{1'050'000}, 1.05},          // exactly 50 ms away
      {{1'050'001}, std::nullopt},  // 50.001 ms away
      {{950'000}, 0.95},
      {{990'000, 1'010'000}, 0.99},  // a tie: the earlier
      {{985'000, 1'010'000}, 1.01},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    RecorderPeerCfg cfg;
    // A zero wait makes the row decide at its first pump with the frames already there, instead of
    // waiting for a frame at or after 1 s.
    cfg.max_wait_ms = 0.0;
    CameraRig r(cfg);
    for (std::int64_t t : c.frames) r.robot->video("wrist", t);
    r.robot->state(1, 1'000'000);
    r.peer->pump();
    const auto rows = r.close_and_read(r.dir());
    ASSERT_EQ(rows.size(), 1u);
    if (c.paired_mono) {
      EXPECT_EQ(rows[0]["frames"]["wrist"]["capture_mono"], *c.paired_mono) << rows[0];
    } else {
      EXPECT_TRUE(rows[0]["frames"].empty()) << rows[0];
    }
    // A row counts as incomplete exactly in the cases where it pairs no frame.
    EXPECT_EQ(r.peer->joiner()->incomplete, c.paired_mono ? 0u : 1u);
  }
}

TEST(RecorderRows, RowsOutsideTheEpisodeWindowAreCountedNotWritten) {
  RecorderPeerCfg cfg;
  PeerRig rig;
  RecorderPeer peer = rig.make(cfg);
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  RobotFeed robot(peer.sink(), announce_without_cameras());
  robot.announce(announce_without_cameras());
  auto start = row_event("episode_start");
  // The episode's "s" values of 1.0 and 1.1 lie before every row's time of about 2 s, yet rows 10
  // to 12 are written, so here the oids 10 and 12 bound the window.
  start["s"] = 1.0;
  start["oid"] = 10;
  start["episode_id"] = "ep";
  auto end = row_event("episode_end");
  end["s"] = 1.1;
  end["oid"] = 12;
  robot.event(start);
  robot.event(end);
  // Oids 8 to 14 at 2'000'008 to 2'000'014 us: 10, 11 and 12 land in the episode, and 8, 9, 13 and
  // 14, four rows, are counted as dropped between episodes.
  for (std::uint64_t oid = 8; oid <= 14; ++oid) robot.state(oid, 2'000'000 + oid);
  peer.pump();
  EXPECT_EQ(peer.counters().observations_written, 3u);
  EXPECT_EQ(peer.counters().obs_dropped_between_episodes, 4u);
  ASSERT_TRUE(pump_until_handed(peer, closed, 1));
  const auto quality = nlohmann::json::parse(closed[0].meta_json)["quality"];
  EXPECT_EQ(quality["start_oid"], 10);
  EXPECT_EQ(quality["end_oid"], 12);
  EXPECT_EQ(quality["frames"], 3);
  peer.close("closed");
  std::vector<std::uint64_t> oids;
  // With no CameraRig here, the rows are read from the closed episode's own directory.
  for (const auto& row : Scratch::lines(closed[0].dir / "observations.jsonl")) oids.push_back(row["oid"]);
  EXPECT_EQ(oids, (std::vector<std::uint64_t>{10, 11, 12}));
}

TEST(RecorderRows, AFrameNearestToTwoRowsHasOneImageNumber) {
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = 0.0;
  CameraRig r(cfg);
  // One frame at 100 ms; rows at 90 and 110 ms are each 10 ms from it, so both pair it.
  r.robot->video("wrist", 100'000, gray_i420());
  r.robot->state(1, 90'000);
  r.robot->state(2, 110'000);
  r.peer->pump();
  const auto dir = r.dir();
  const auto rows = r.close_and_read(dir);
  ASSERT_EQ(rows.size(), 2u);
  // Both rows name image number 1, and only one file is written for it.
  EXPECT_EQ(rows[0]["frames"]["wrist"]["frame_id"], 1);
  EXPECT_EQ(rows[1]["frames"]["wrist"]["frame_id"], 1);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "cam_wrist")) files.push_back(e.path().filename());
  // Files are named by image number, zero-padded to eight digits.
  EXPECT_EQ(files, std::vector<std::string>{"00000001.jpg"});
  const auto jpeg = Scratch::read(dir / "cam_wrist" / "00000001.jpg");
  ASSERT_GE(jpeg.size(), 2u);
  // A JPEG begins with the start-of-image marker, bytes FF D8.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
}

// A camera's frame index reaches further back than the frames whose pixels
// are still held. An observation that arrives after more than the held
// number of newer frames pairs a frame with no pixels left: its row keeps the
// reference, no file comes under it, and the lost image is counted once, so
// the loss is never silent. A row paired with a held frame references its
// written file.
TEST(RecorderRows, AnImageWhosePixelsWereReleasedIsCountedLost) {
  CameraRig r;
  // Eight more frames than the peer keeps pixels for, 33 ms apart, so by the time the rows come
  // the first frames are still indexed but their pixels are gone.
  const std::int64_t n = static_cast<std::int64_t>(RecorderPeer::kRetainedFrameBound) + 8;
  for (std::int64_t i = 0; i < n; ++i) {
    r.robot->video("wrist", i * 33'000, gray_i420());
    if (i % 16 == 15) r.peer->pump();  // the video inbox holds fewer frames than that
  }
  r.robot->state(1, 0);                                             // pairs the first frame, released
  r.robot->state(2, 33'000);                                        // the second, released as well
  r.robot->state(3, static_cast<std::uint64_t>((n - 1) * 33'000));  // the newest, held
  r.peer->pump();
  EXPECT_EQ(r.peer->counters().observations_written, 3u);
  // Two lost images and one written one, each counted once.
  EXPECT_EQ(r.peer->recorder()->dropped().at("images"), 2u);
  EXPECT_EQ(r.peer->recorder()->counts().at("images"), 1u);
  const auto dir = r.dir();
  const auto rows = r.close_and_read(dir);
  ASSERT_EQ(rows.size(), 3u);
  // Builds a row's image path the way the writer names files, from its frame_id padded to eight
  // digits.
  const auto file = [&](const nlohmann::json& row) {
    return dir / "cam_wrist" / fmt::format("{:08}.jpg", row["frames"]["wrist"]["frame_id"].get<std::uint32_t>());
  };
  EXPECT_FALSE(std::filesystem::exists(file(rows[0]))) << rows[0];
  EXPECT_FALSE(std::filesystem::exists(file(rows[1]))) << rows[1];
  EXPECT_TRUE(std::filesystem::exists(file(rows[2]))) << rows[2];
  const auto summary = nlohmann::json::parse(Scratch::read(dir / "episode.json"));
  // The episode summary carries the same loss count as the recorder's counters.
  EXPECT_EQ(summary["dropped"]["images"], 2) << summary;
}

// I420 frames go to the session writer's thread to be encoded: the files are
// the JPEGs an encoding in place made, at the peer's quality, odd sizes
// included; pixels too short for their planes lose their image alone, the
// row keeps its reference and no image is counted for it.
TEST(RecorderRows, RecordedI420FramesAreTheSameJpegFilesAsEncodedInPlace) {
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = 0.0;
  // The same quality is handed to the reference encoder below, so the files must match it byte for
  // byte.
  cfg.jpeg_quality = 70;
  CameraRig r(cfg);
  struct Size {
    std::uint32_t w, h;
  };
  // The list includes odd widths and heights, 33 by 17 and 3 by 3, so encoding on the writer's
  // thread is compared there too.
  const std::vector<Size> sizes = {{64, 48}, {33, 17}, {3, 3}};
  std::vector<std::vector<std::uint8_t>> expected;
  std::uint64_t oid = 0;
  for (const Size& size : sizes) {
    ++oid;
    // The pattern is seeded by the oid, so each frame's pixels differ.
    auto px = std::make_shared<const std::vector<std::uint8_t>>(
        sim::moving_i420(size.w, size.h, static_cast<std::uint32_t>(oid)));
    // The reference JPEG is made here on the test's thread; value() throws if that encoding fails.
    expected.push_back(image::i420_to_jpeg(*px, size.w, size.h, cfg.jpeg_quality).value());
    // Frames and rows at 100, 200 and 300 ms, each row exactly on its own frame.
    const auto t = static_cast<std::int64_t>(oid * 100'000);
    r.robot->video("wrist", t, image::FramePixels::i420(px, size.w, size.h));
    r.robot->state(oid, static_cast<std::uint64_t>(t));
  }
  // 10 bytes cannot hold a 64 by 48 frame, whose luma plane alone is 3072 bytes.
  r.robot->video("wrist", 400'000,
                 image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(10), 64, 48));
  r.robot->state(4, 400'000);
  r.peer->pump();
  EXPECT_EQ(r.peer->counters().observations_written, 4u);
  // Three images are counted, none for the short frame.
  EXPECT_EQ(r.peer->recorder()->counts().at("images"), 3u);
  const auto dir = r.dir();
  const auto rows = r.close_and_read(dir);
  ASSERT_EQ(rows.size(), 4u);
  // The fourth row still names image 4 though no file is written for it.
  EXPECT_EQ(rows[3]["frames"]["wrist"]["frame_id"], 4);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Files 1 to 3 hold exactly the reference encodings, in the order the frames arrived.
    const auto path = dir / "cam_wrist" / fmt::format("{:08}.jpg", i + 1);
    EXPECT_EQ(Scratch::read(path), std::string(expected[i].begin(), expected[i].end())) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cam_wrist" / "00000004.jpg"));
}

TEST(RecorderRows, ImageNumbersCountUpPerCameraAndForgetTheSmallestIds) {
  // Numbers are per camera and start at 1; a remembered id keeps its number, a new id takes the
  // next one.
  ImageNumbering n;
  EXPECT_EQ(n.number("a", 5), 1u);
  EXPECT_EQ(n.number("a", 5), 1u);
  EXPECT_EQ(n.number("a", 3), 2u);
  EXPECT_EQ(n.number("b", 5), 1u);
  // Camera "c" gets ids 1 to 4097 in order, each new, so each number equals its id; that is more
  // ids than the memo keeps, so it stops at kMemoBound.
  for (std::uint32_t id = 1; id <= 4097; ++id) ASSERT_EQ(n.number("c", id), id);
  EXPECT_EQ(n.remembered("c"), ImageNumbering::kMemoBound);
  // The largest id is still remembered, so its number is unchanged.
  EXPECT_EQ(n.number("c", 4097), 4097u);
  EXPECT_EQ(n.number("c", 1), 4098u);  // forgotten: a new number, still counting up
}

TEST(RecorderRows, RowsReadyTogetherAreWrittenInCaptureOrder) {
  CameraRig r;
  // Frames every 100 ms from 0 to 400 ms, so each row has a frame on both sides and all three are
  // ready at the one pump.
  for (std::int64_t t = 0; t <= 400'000; t += 100'000) r.robot->video("wrist", t);
  r.robot->state(1, 300'000);
  r.robot->state(2, 100'000);
  r.robot->state(3, 100'000);  // equal instants keep their arrival order
  r.peer->pump();
  std::vector<std::uint64_t> oids;
  for (const auto& row : r.close_and_read(r.dir())) oids.push_back(row["oid"]);
  // Sorted by capture time, 100, 100 and 300 ms, with the tie in arrival order, giving 2, 3, 1
  // rather than the arrival order 1, 2, 3.
  EXPECT_EQ(oids, (std::vector<std::uint64_t>{2, 3, 1}));
}

TEST(RecorderRows, AWaitingRowHoldsBackNoLaterReadyOne) {
  PeerRig rig;
  // No episode is started; the test reads only the joiner's state.
  RecorderPeer peer = rig.make();
  RobotFeed robot(peer.sink(), one_camera());
  robot.camera("wrist");
  robot.announce(one_camera());
  robot.state(1, 500'000);  // waits for a frame at or after 0.5 s
  peer.pump();
  // 0.3 s is short of the 0.4 s a row waited in the stopped-camera test, so row 1 is still
  // waiting.
  rig.clock->advance(0.3);
  robot.state(2, 100'000);
  // This frame at 200 ms lies after row 2's 100 ms, so row 2 is ready and emitted while row 1,
  // which arrived first, keeps waiting.
  robot.video("wrist", 200'000);
  peer.pump();
  EXPECT_EQ(peer.joiner()->emitted, 1u);
  ASSERT_EQ(peer.joiner()->pending.size(), 1u);
  EXPECT_EQ(peer.joiner()->pending.front().oid, 1u);
}

TEST(RecorderRows, FrameIndexesArePrunedOnlyBehindPendingRows) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot(peer.sink(), one_camera());
  robot.camera("wrist");
  robot.announce(one_camera());
  // 200 frames at 10 ms steps; pumps come at i = 0, 30, ..., 180, and the last 19 frames go in
  // with the pump after the state.
  for (std::int64_t i = 0; i < 200; ++i) {
    robot.video("wrist", i * 10'000);  // 0 .. 1.99 s
    if (i % 30 == 0) peer.pump();
  }
  robot.state(1, 5'000'000);  // waits; cutoff 4 s: every frame lies before it
  peer.pump();
  // The index keeps 64 entries: 200 - 64 = 136 frames go, so the earliest kept is frame 136 at
  // 1.36 s, keyed by its time in microseconds.
  EXPECT_EQ(peer.joiner()->frames.at("wrist").entries.size(), 64u);
  EXPECT_EQ(peer.joiner()->frames.at("wrist").entries.front().first, 1'360'000u);
}

TEST(RecorderRows, OneRowOfEachStreamExactly) {
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = 0.0;
  CameraRig r(cfg);
  // This frame is 5 ms from the camera stamp at 1.99 s, so the row pairs it.
  r.robot->video("wrist", 1'995'000, gray_i420());
  // The state frame the feed builds for oid 7 at 2.0 s, whose fields the test then overrides; its
  // joint values appear as 7.0 to 7.5 below.
  protocol::wire::StateFrame f = r.robot->observation(7, 2'000'000);
  f.applied_seq = 6;
  f.applied_command_id = 42;
  // The camera stamp's 1.99 s becomes the row's capture_mono, while the state's 2.0 s becomes
  // joint_s.
  f.cameras = std::vector<protocol::wire::CameraStamp>{{0, 1, 1'990'000}};
  // Six loads of 1.5 and six temperatures of 30.26, which states.jsonl shows rounded to 30.3.
  f.telemetry = protocol::wire::Telemetry{std::vector<float>(6, 1.5f), std::vector<float>(6, 30.26f)};
  protocol::wire::AppliedBlock block;
  block.command_id = 42;
  block.observation_id = 5;
  // 123 is written as obs_to_applied_ms 12.3.
  block.obs_to_applied = 123;
  // Indexes 0 to 4 are j1 to j5 and index 5 is g, so action 0.5 and requested 0.5 appear under
  // "g".
  block.action = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.5f};
  block.requested = {1.0f, 2.5f, 3.0f, 4.0f, 5.0f, 0.5f};
  // Joint 1 is j2, written with requested 2.5 and applied 2.0 taken from the two vectors; the
  // entry for joint 9, past the six joints, does not appear in applied.jsonl.
  block.limits = {protocol::wire::LimitEntry{1, 0.5f, LimitRule::Slew}, protocol::wire::LimitEntry{9, 1.0f, LimitRule::Position}};
  f.applied = block;
  r.robot->state(f);
  // An interpolated label for row 7 becomes actions.jsonl's "interp" row with dt_ms 1.25.
  r.robot->label(7, protocol::wire::kLabelInterpolated, 1.25f, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.25f});
  r.peer->pump();
  const auto dir = r.dir();
  r.peer->close("closed");
  // Whole files are compared as text, so field order, number formatting and the trailing newline
  // are all fixed by this test.
  EXPECT_EQ(Scratch::read(dir / "observations.jsonl"),
            R"({"oid":7,"capture_mono":1.99,"capture_ts":1700000001990.5,"state_seq":7,"video_pts":null,)"
            R"("joint_s":2.0,"skew_ms":0.0,"frames":{"wrist":{"frame_id":1,"capture_mono":1.995,)"
            R"("capture_ts":1700000001995.5}}})"
            "\n");
  EXPECT_EQ(Scratch::read(dir / "states.jsonl"),
            R"({"state_seq":7,"ts":1700000002000.5,"mono":2.0,"safe_state":"active","reason":null,)"
            R"("lease_holder":"op-1","applied_seq":6,"command_id":42,)"
            R"("joints":{"g":7.5,"j1":7.0,"j2":7.1,"j3":7.2,"j4":7.3,"j5":7.4},)"
            R"("load":{"g":1.5,"j1":1.5,"j2":1.5,"j3":1.5,"j4":1.5,"j5":1.5},)"
            R"("temp_c":{"g":30.3,"j1":30.3,"j2":30.3,"j3":30.3,"j4":30.3,"j5":30.3}})"
            "\n");
  EXPECT_EQ(Scratch::read(dir / "applied.jsonl"),
            R"({"applied_seq":6,"applied_mono":1.99,"applied_ts":1700000001990.5,"command_id":42,)"
            R"("observation_id":5,"observation_id_local":null,"obs_to_applied_ms":12.3,"staleness_ms":0.0,)"
            R"("write_ok":true,"action":{"g":0.5,"j1":1.0,"j2":2.0,"j3":3.0,"j4":4.0,"j5":5.0},)"
            R"("target":{"g":0.5,"j1":1.0,"j2":2.5,"j3":3.0,"j4":4.0,"j5":5.0},)"
            R"("limits":[{"joint":"j2","requested":2.5,"applied":2.0,"rule":"slew"}]})"
            "\n");
  EXPECT_EQ(Scratch::read(dir / "actions.jsonl"),
            R"({"oid":7,"kind":"interp","dt_ms":1.25,"action":{"g":0.25,"j1":1.0,"j2":2.0,"j3":3.0,"j4":4.0,"j5":5.0}})"
            "\n");
  // The paired frame's pixels are written as image 1.
  EXPECT_TRUE(std::filesystem::exists(dir / "cam_wrist" / "00000001.jpg"));
}

}  // namespace
