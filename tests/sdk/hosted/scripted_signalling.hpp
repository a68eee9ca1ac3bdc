#pragma once
// A room client's signalling at the suite's stand-in room in its scripted
// mode, handed to the client once the stand-in has seen the connection, so
// that whatever the test scripts or pushes next reaches that client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "standin.hpp"

namespace teleop::testsupport {

// Null, with the failure recorded, when the connection fails.
inline std::shared_ptr<sdk::SignalingClient> hand_signalling(rt::Runtime& runtime, StandinServer& server,
                                                             sdk::RoomClient& client, const std::string& room,
                                                             const std::string& peer) {
  auto connected = runtime.block_on(sdk::SignalingClient::connect(server.ws_url(room, peer)));
  if (!connected || !connected->has_value()) {
    ADD_FAILURE() << "no signalling connection for " << peer;
    return nullptr;
  }
  auto signaling = connected->value();
  *client.signaling.try_lock().value() = signaling;
  if (!server.wait_event([&](const nlohmann::json& e) {
        return e["event"] == "connection" && e["room"] == room && e["peer"] == peer;
      })) {
    ADD_FAILURE() << "the stand-in never saw " << peer << " connect";
    return nullptr;
  }
  return signaling;
}

}  // namespace teleop::testsupport
