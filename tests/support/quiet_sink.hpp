#pragma once
// A transport sink that takes everything and keeps nothing. Test sinks derive
// from it and override only what they record.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"

namespace teleop::support {

class QuietSink : public transport::TransportSink {
 public:
  void on_frame(std::string_view, std::string_view, protocol::Lane) override {}
  void on_control(std::string_view, const nlohmann::json&) override {}
  void on_record(std::string_view, const nlohmann::json&) override {}
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const transport::RemoteTrack&) override { return false; }
  void on_track(transport::RemoteTrack) override {}
  void on_video(transport::RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
};

// Keeps every data-lane frame as "{from}:{bytes}", in arrival order.
class FrameInbox final : public QuietSink {
 public:
  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane) override {
    std::lock_guard g(mu_);
    frames_.push_back(std::string(from) + ":" + std::string(bytes));
  }
  std::vector<std::string> frames() {
    std::lock_guard g(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

}  // namespace teleop::support
