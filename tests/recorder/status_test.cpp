// What the recorder tells the room and its host.
#include <gtest/gtest.h>

#include <string>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"
#include "util/json_write.hpp"

using teleop::protocol::Lane;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderPeerCfg;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::PeerRig;

namespace {

// Each send is one JSON line with op, recording_id and state; recording_id is null unless the
// config names one.
TEST(RecorderStatus, TheStatusMessageNamesRecordingAndState) {
  PeerRig rig;
  RecorderPeer plain = rig.make();
  plain.send_status();
  RecorderPeerCfg cfg;
  cfg.recording_id = "rec-1";
  RecorderPeer named = rig.make(cfg);
  named.send_status();
  // The rig's transport still records the send it is told to fail, so the third line shows
  // send_status attempts it and the test carries on without anything raised.
  rig.transport->fail = true;
  named.send_status();  // ignored
  EXPECT_EQ(rig.transport->records,
            (std::vector<std::string>{R"({"op":"status","recording_id":null,"state":"idle"})",
                                      R"({"op":"status","recording_id":"rec-1","state":"idle"})",
                                      R"({"op":"status","recording_id":"rec-1","state":"idle"})"}));
}

TEST(RecorderStatus, CountersBeforeAnything) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  // Keys are dumped in sorted order; before any announce the labels are empty and sessionId and
  // sync are null.
  EXPECT_EQ(util::json::dump(peer.stats_json()),
            R"({"boundariesLate":0,"eventsApplied":0,"eventsImmediate":0,"eventsPending":0,"framesLate":0,"framesLostIn":0,)"
            R"("framesRecvIn":0,"inbox":{"dropped":0,"frames":0,"held":0},"labels":[],"obsDroppedBehind":0,)"
            R"("obsDroppedBetweenEpisodes":0,)"
            R"("obsDroppedNoTime":0,"observationsWritten":0,"recDuplicates":0,"sessionId":null,"shadowRows":0,)"
            R"("shadowUndecodable":0,"shadowUnlabelled":0,"state":"idle","stateUndecodable":0,"sync":null})");
}

TEST(RecorderStatus, CountersIncludeDropsNotYetDrained) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto body = announce_body();
  body["sid"] = "s1";
  // Adopting the body sets sessionId from "sid"; the labels wrist, top and side also come out of
  // it.
  peer.adopt_announce(body);
  auto& sink = *peer.sink();
  // Nothing is pumped, so the inbox counts below are what the sink kept or refused on arrival: 40
  // video frames leave 32 held, and more messages arrive than are held, the excess showing as
  // dropped.
  sink.on_frame("robot", std::string(1, '\x04') + "{}", Lane::Reliable);
  for (int i = 0; i < 5000; ++i) sink.on_frame("robot", std::string(1, '\x02'), Lane::Unreliable);
  sink.on_track(RemoteTrack{"t0", "robot", "wrist", std::nullopt});
  for (int i = 0; i < 40; ++i) sink.on_video(RemoteFrame{std::nullopt, "t0", {}, 0, 0, false});
  sink.on_link(1, "joined");
  sink.on_record("", {{"op", "ev"}});
  peer.on_record_event({{"op", "ev"}, {"kind", "episode_start"}, {"s", 10.0}, {"oid", 5}});
  peer.on_record_event({{"op", "ev"}, {"kind", "estop"}});
  // A second, identical e-stop is counted as a duplicate, giving recDuplicates 1.
  peer.on_record_event({{"op", "ev"}, {"kind", "estop"}});
  EXPECT_EQ(util::json::dump(peer.stats_json()),
            R"({"boundariesLate":0,"eventsApplied":1,"eventsImmediate":1,"eventsPending":1,"framesLate":0,"framesLostIn":0,)"
            R"("framesRecvIn":0,"inbox":{"dropped":913,"frames":32,"held":4099},"labels":["wrist","top","side"],)"
            R"("obsDroppedBehind":0,"obsDroppedBetweenEpisodes":0,"obsDroppedNoTime":0,"observationsWritten":0,"recDuplicates":1,)"
            R"("sessionId":"s1","shadowRows":0,"shadowUndecodable":0,"shadowUnlabelled":0,"state":"idle",)"
            R"("stateUndecodable":0,"sync":{"emitted":0,"framesNoState":0,"framesSeen":0,"framesUnsynced":0,)"
            R"("held":0,"incomplete":0}})");
}

TEST(RecorderStatus, AdoptedDescriptorAndSafetyTexts) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  auto body = announce_body();
  body.erase("safety");
  peer.adopt_announce(body);
  // Without a "safety" key there is no safety text.
  EXPECT_EQ(peer.safety_json(), std::nullopt);  // no "safety" key
  ASSERT_TRUE(peer.descriptor_json());
  EXPECT_EQ(util::json::dump(*peer.descriptor_json()),
            R"({"caps":["torque"],"control_hz":200,"groups":[{"name":"arm","names":["j1","j2","j3","j4","j5"],)"
            R"("space":"position","units":"deg"},{"name":"grip","names":["g"],"space":"position","units":"norm"}],)"
            R"("profile":"so100","robot_id":"arm-7"})");
  // A body holding only a safety object replaces it: the two given fields appear as sent and the
  // rest of the policy comes out with default values.
  peer.adopt_announce({{"safety", {{"watchdog_timeout_s", 0.25}, {"slew", {{"j1", 1.5}}}}}});
  ASSERT_TRUE(peer.safety_json());
  EXPECT_EQ(util::json::dump(*peer.safety_json()),
            R"({"max_staleness_ms":100.0,"on_starvation":"hold","require_deadman":true,)"
            R"("resume_requires_reclaim":false,"slew":{"j1":1.5},"watchdog_timeout_s":0.25})");
}

}  // namespace
