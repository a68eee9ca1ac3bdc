/*
 * Every call on this Transport succeeds without effect except two: send rejects any lane that
 * is_data_lane refuses, and publish_camera always fails, so no CameraSink is ever handed out.
 * attach drops the sink, so nothing is ever delivered, and stats, producer_id and peer_id return
 * fixed values.
 */
#pragma once
// A transport that accepts everything and delivers nothing: what a runtime or
// a peer is built over when no room is needed. Tests derive from it to record
// what they care about.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/transport.hpp"

namespace teleop::sim {

class QuietTransport : public transport::Transport {
 public:
  // Defaults to 'robot' as its own peer id, which peer_id returns unchanged.
  explicit QuietTransport(std::string peer_id = "robot") : peer_id_(std::move(peer_id)) {}
  std::string peer_id() const override { return peer_id_; }
  void attach(std::shared_ptr<transport::TransportSink>) override {}
  transport::TransportResult send(protocol::Lane lane, std::string_view) override {
    // The payload is never read, so any text, even empty, succeeds on a data lane.
    if (!transport::is_data_lane(lane)) return std::unexpected(transport::TransportError::other("not a data lane"));
    return {};
  }
  transport::TransportResult publish_control(const nlohmann::json&, const std::optional<std::vector<std::string>>&) override {
    return {};
  }
  transport::TransportResult publish_record(const nlohmann::json&) override { return {}; }
  transport::TransportResult publish_stats(const nlohmann::json&) override { return {}; }
  std::expected<std::shared_ptr<transport::CameraSink>, transport::TransportError> publish_camera(std::string_view, std::uint32_t,
                                                                            std::uint32_t, std::uint32_t) override {
    return std::unexpected(transport::TransportError::other("no cameras here"));
  }
  transport::TransportResult set_bitrate(std::string_view, std::uint32_t) override { return {}; }
  // No producer exists for any label, because no camera is ever published.
  std::optional<std::string> producer_id(std::string_view) const override { return std::nullopt; }
  void request_keyframe(std::string_view) override {}
  transport::LinkStats stats() const override { return {}; }
  void leave() override {}

 private:
  std::string peer_id_;
};

}  // namespace teleop::sim
