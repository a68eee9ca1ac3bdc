#pragma once
// A test fixture base for mini clients in a stand-in room in its media mode:
// one stand-in for the suite (with the ICE key the room client's join
// deciphers its server list with), and per test a room, a runtime and the
// clients that joined it, which leave before the runtime stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loopback_ice.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "rt/runtime.hpp"
#include "standin_suite.hpp"
#include "util/deployment.hpp"

namespace teleop::testsupport {

#ifdef TELEOP_GST_REGISTRY
// The build's own plugin registry, set before GStreamer first starts.
inline const bool kMiniRoomRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

class MiniRoomSuite : public StandinSuite {
 protected:
  // From SetUpTestSuite: the stand-in's media mode, with `extra` arguments.
  static void start_media_suite(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--media");
    start_suite(StandinOptions{
        .ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv), .extra_args = std::move(extra)});
  }
  static void SetUpTestSuite() { start_media_suite(); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    take_room();
    if (HasFatalFailure()) return;
    runtime_ = *rt::Runtime::start("mini-room", 3);
  }
  void TearDown() override {
    clients_.clear();
    if (runtime_) runtime_->shutdown();
  }

  // Joins this test's room as `peer`; a failed join fails the test and
  // throws, which ends it.
  MiniClient& join(const std::string& peer, MiniOptions options = {}) {
    auto c = MiniClient::join(runtime_, api_, server_->http_base(), room_, peer, std::move(options));
    if (!c) {
      ADD_FAILURE() << c.error() << "\n" << server_->stderr_tail();
      throw std::runtime_error("join failed");
    }
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<media::RtcApi> api_ = std::make_shared<media::WebRtcApi>();
  std::vector<std::unique_ptr<MiniClient>> clients_;
};

}  // namespace teleop::testsupport
