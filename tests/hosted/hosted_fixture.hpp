#pragma once
// The hosted transport's test fixture: one stand-in room in its media mode
// per suite, a room per test, and a helper that connects a TarnwickTransport
// with a role and a name; a recording sink that queues what a transport
// delivers, as the runtimes' sinks do, and waits for it with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosted/tarnwick_transport_internal.hpp"
#include "support/mini_room_suite.hpp"
#include "support/wait.hpp"

namespace teleop::hosted::testing {

using namespace std::chrono_literals;

// Everything a transport handed to it, in order per kind; answers
// wants_track with `want` (every track by default).
class RecordingSink final : public transport::TransportSink {
 public:
  struct Message {
    std::string from;
    nlohmann::json value;
  };
  struct Frame {
    std::string from;
    std::string bytes;
    protocol::Lane lane;
  };
  struct Link {
    std::uint32_t code;
    std::string text;
  };

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override {
    std::lock_guard g(m_);
    frames_.push_back({std::string(from), std::string(bytes), lane});
    events_.push_back("frame");
  }
  void on_control(std::string_view from, const nlohmann::json& message) override {
    std::lock_guard g(m_);
    controls_.push_back({std::string(from), message});
    events_.push_back("control");
  }
  void on_record(std::string_view from, const nlohmann::json& message) override {
    std::lock_guard g(m_);
    records_.push_back({std::string(from), message});
    events_.push_back("record");
  }
  void on_stats(std::string_view from, const nlohmann::json& message) override {
    std::lock_guard g(m_);
    stats_.push_back({std::string(from), message});
    events_.push_back("stats");
  }
  void on_link(std::uint32_t code, std::string_view text) override {
    std::lock_guard g(m_);
    links_.push_back({code, std::string(text)});
    events_.push_back("link:" + std::string(text));
  }
  bool wants_track(const transport::RemoteTrack& track) override {
    std::lock_guard g(m_);
    asked_.push_back(track);
    return !want_ || want_(track);
  }
  void on_track(transport::RemoteTrack track) override {
    std::lock_guard g(m_);
    events_.push_back("track:" + track.track_id);
    tracks_.push_back(std::move(track));
  }
  void on_video(transport::RemoteFrame frame) override {
    std::lock_guard g(m_);
    videos_.push_back(std::move(frame));
  }
  void on_track_removed(std::string_view track_id) override {
    std::lock_guard g(m_);
    removed_.emplace_back(track_id);
    events_.push_back("removed:" + std::string(track_id));
  }

  void set_want(std::function<bool(const transport::RemoteTrack&)> want) {
    std::lock_guard g(m_);
    want_ = std::move(want);
  }

  std::vector<Frame> frames() const { return copy(frames_); }
  std::vector<Message> controls() const { return copy(controls_); }
  std::vector<Message> records() const { return copy(records_); }
  std::vector<Message> stats() const { return copy(stats_); }
  std::vector<Link> links() const { return copy(links_); }
  std::vector<transport::RemoteTrack> asked() const { return copy(asked_); }
  std::vector<transport::RemoteTrack> tracks() const { return copy(tracks_); }
  std::vector<transport::RemoteFrame> videos() const { return copy(videos_); }
  std::vector<std::string> removed() const { return copy(removed_); }
  // "frame", "control", "record", "stats", "link:<text>", "track:<id>",
  // "removed:<id>" in arrival order (videos apart: too many).
  std::vector<std::string> events() const { return copy(events_); }

  // True once `done` holds on this sink; false after `limit`.
  bool wait(const std::function<bool(const RecordingSink&)>& done, std::chrono::milliseconds limit = 10s) const {
    return testsupport::wait_until([&] { return done(*this); }, limit);
  }

 private:
  template <class T>
  T copy(const T& v) const {
    std::lock_guard g(m_);
    return v;
  }

  mutable std::mutex m_;
  std::function<bool(const transport::RemoteTrack&)> want_;
  std::vector<Frame> frames_;
  std::vector<Message> controls_;
  std::vector<Message> records_;
  std::vector<Message> stats_;
  std::vector<Link> links_;
  std::vector<transport::RemoteTrack> asked_;
  std::vector<transport::RemoteTrack> tracks_;
  std::vector<transport::RemoteFrame> videos_;
  std::vector<std::string> removed_;
  std::vector<std::string> events_;
};

// One stand-in (media mode) per suite, a room per test. The suite's runtime
// and mini clients (MiniRoomSuite) stay available for a far peer that is
// not a hosted transport.
class HostedSuite : public testsupport::MiniRoomSuite {
 protected:
  static void SetUpTestSuite() { start_media_suite(); }
  static void TearDownTestSuite() { stop_suite(); }

  void TearDown() override {
    // Each transport leaves and goes before the suite's clients and runtime.
    for (auto& t : transports_) {
      if (t) t->leave();
    }
    transports_.clear();
    MiniRoomSuite::TearDown();
  }

  // The join parameters of this test's room at the suite's stand-in.
  JoinParams params(std::string role, std::string name, std::string robot_id = {}) const {
    JoinParams p;
    p.token = "test";
    p.meeting_id = room_;
    p.name = std::move(name);
    p.signaling_base_url = server_->http_base();
    p.role = std::move(role);
    p.robot_id = std::move(robot_id);
    return p;
  }

  // Connects as given; the transport is kept and left at the test's end.
  std::expected<std::shared_ptr<TarnwickTransport>, TransportError> try_connect(JoinParams p) {
    auto t = TarnwickTransport::connect(std::move(p));
    if (t) transports_.push_back(*t);
    return t;
  }
  // The same, failing the test (and returning null) when the join fails.
  std::shared_ptr<TarnwickTransport> connect(std::string role, std::string name, std::string robot_id = {}) {
    auto t = try_connect(params(std::move(role), std::move(name), std::move(robot_id)));
    if (!t) {
      ADD_FAILURE() << t.error().message() << "\n" << server_->stderr_tail();
      return nullptr;
    }
    return *t;
  }
  // Connects and attaches a new recording sink.
  std::pair<std::shared_ptr<TarnwickTransport>, std::shared_ptr<RecordingSink>> connect_attached(
      std::string role, std::string name, std::string robot_id = {}) {
    auto t = connect(std::move(role), std::move(name), std::move(robot_id));
    auto sink = std::make_shared<RecordingSink>();
    if (t) t->attach(sink);
    return {t, sink};
  }

  // Drops the fixture's reference to `t` (the test holds the last one).
  void forget(const std::shared_ptr<TarnwickTransport>& t) { std::erase(transports_, t); }

  // A stand-in command, failing the test when it is refused.
  nlohmann::json command(nlohmann::json cmd) {
    auto r = server_->command(std::move(cmd));
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? *r : nlohmann::json();
  }

  // The requests of `method` the stand-in received in this test's room, in
  // order: each the request message with the sender's id added as "peer".
  std::vector<nlohmann::json> requests(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : server_->events()) {
      if (e.value("event", "") != "frame" || e.value("room", "") != room_) continue;
      auto msg = nlohmann::json::parse(e.value("raw", ""), nullptr, false);
      if (!msg.is_object() || msg.value("request", false) != true || msg.value("method", "") != method) continue;
      msg["peer"] = e.value("peer", "");
      out.push_back(std::move(msg));
    }
    return out;
  }

  std::vector<std::shared_ptr<TarnwickTransport>> transports_;
};

}  // namespace teleop::hosted::testing
