#pragma once
// The whole-room tests' fixture over the stand-in room: one stand-in in its
// media mode per suite (real ICE, DTLS, SRTP and SCTP through its SFU, with
// the ICE key pair the room client's server-configuration call deciphers
// its list with), and a room of its own for each test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../rig.hpp"
#include "standin_suite.hpp"
#include "util/deployment.hpp"

namespace teleop::demo::rig {

#ifdef TELEOP_GST_REGISTRY
// The build's own plugin registry, set before GStreamer first starts.
inline const bool kRoomRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

class StandinRoom : public testsupport::StandinSuite {
 protected:
  static void start_media(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--media");
    start_suite(testsupport::StandinOptions{
        .ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv), .extra_args = std::move(extra)});
  }
  static void SetUpTestSuite() { start_media(); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override { take_room(); }

  // This test's room at the suite's stand-in.
  RoomPlace place() const { return {true, room_, server_->http_base()}; }

  // A stand-in command, failing the test when it is refused.
  nlohmann::json command(nlohmann::json cmd) {
    auto r = server_->command(std::move(cmd));
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? *r : nlohmann::json();
  }

  // The stand-in's event lines of this test's room with this "event" word.
  std::vector<nlohmann::json> room_events(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (auto& e : server_->events()) {
      if (e.value("event", "") == event && e.value("room", "") == room_) out.push_back(std::move(e));
    }
    return out;
  }
};

}  // namespace teleop::demo::rig
