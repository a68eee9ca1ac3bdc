/*
 * RecordingTransport stands in for the network: the calls that carry or change something (attach,
 * send, the publishes, keyframe requests, leave) append to public fields under one mutex, and
 * stats() adds the send tallies to a preset LinkStats. Rig builds a real LeaderRuntime through
 * LeaderRuntime::create over that transport, a ManualClock and a CountingOperator. The test keeps
 * shared handles to the transport, clock and read counter, so it can drive the runtime and then
 * read back what was sent and how often the operator was read. DrivenClock is a separate clock
 * that moves only forward, and only through advance_to.
 */
#pragma once
// Doubles for the leader runtime's host-thread tests: a transport that
// records every call (and can make routing take time on a manual clock), an
// operator whose reads are counted, and a clock whose reads are counted.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "leader/runtime.hpp"
#include "leader_fixture.hpp"
#include "sim/arm.hpp"
#include "support/manual_clock.hpp"

namespace teleop::leader_testing {

class RecordingTransport final : public transport::Transport {
 public:
  std::string peer_id() const override { return "op"; }
  void attach(std::shared_ptr<transport::TransportSink> s) override {
    std::lock_guard g(mu_);
    sink = std::move(s);
    ++attaches;
  }
  transport::TransportResult send(protocol::Lane lane, std::string_view bytes) override {
    // The hook runs before mu_ is taken, so it may call back into this transport (stats(), another
    // send) without locking the non-recursive mutex twice.
    if (on_send) on_send();
    std::lock_guard g(mu_);
    // Slot 0 counts unreliable sends and slot 1 reliable ones: a reliable send bumps sent[1].
    ++sent[static_cast<std::size_t>(lane == protocol::Lane::Reliable)];
    frames.emplace_back(bytes);
    return {};
  }
  transport::TransportResult publish_control(const nlohmann::json& message,
                                  const std::optional<std::vector<std::string>>& /*targets*/) override {
    {
      std::lock_guard g(mu_);
      controls.push_back(message.dump());
    }
    // Called after the lock is released, for the same reason as on_send.
    if (on_control) on_control(message);
    return {};
  }
  transport::TransportResult publish_record(const nlohmann::json& message) override {
    std::lock_guard g(mu_);
    records.push_back(message.dump());
    return {};
  }
  transport::TransportResult publish_stats(const nlohmann::json& message) override {
    std::lock_guard g(mu_);
    stats_published.push_back(message);
    return {};
  }
  std::expected<std::shared_ptr<transport::CameraSink>, transport::TransportError> publish_camera(std::string_view, std::uint32_t,
                                                                            std::uint32_t, std::uint32_t) override {
    // Every camera publish fails with a default-built error, so the leader never gets a camera
    // sink from this double.
    return std::unexpected(transport::TransportError{});
  }
  transport::TransportResult set_bitrate(std::string_view, std::uint32_t) override { return {}; }
  std::optional<std::string> producer_id(std::string_view) const override { return std::nullopt; }
  void request_keyframe(std::string_view track_id) override {
    std::lock_guard g(mu_);
    keyframes.emplace_back(track_id);
  }
  // The result is the preset figures plus what was actually sent: with link.sent_reliable at 5 and
  // two reliable sends, stats() reports 7.
  transport::LinkStats stats() const override {
    std::lock_guard g(mu_);
    transport::LinkStats s = link;
    s.sent_unreliable += sent[0];
    s.sent_reliable += sent[1];
    return s;
  }
  void leave() override {
    std::lock_guard g(mu_);
    ++leaves;
    // Dropping the sink means later deliveries need a fresh attach; leaves counts the calls.
    sink.reset();
  }

  // Mutable so that the const stats() can lock it.
  mutable std::mutex mu_;
  std::shared_ptr<transport::TransportSink> sink;
  int attaches = 0;
  int leaves = 0;
  std::uint64_t sent[2] = {0, 0};
  transport::LinkStats link;
  std::vector<std::string> frames;
  std::vector<std::string> controls;
  std::vector<std::string> records;
  std::vector<nlohmann::json> stats_published;
  std::vector<std::string> keyframes;
  std::function<void()> on_send;  // runs before a send is recorded
  std::function<void(const nlohmann::json&)> on_control;  // runs after a control message is recorded
};

// An operator holding the three-joint arm's pose; reads are counted and can fail.
class CountingOperator final : public leader::OperatorSource {
 public:
  explicit CountingOperator(std::shared_ptr<std::atomic<int>> reads, std::function<void()> during_read = {})
      : reads_(std::move(reads)), during_read_(std::move(during_read)) {}
  protocol::RobotDescriptor descriptor() const override {
    protocol::RobotDescriptor d = sim::three_joint_arm();
    d.robot_id = "operator";
    return d;
  }
  std::expected<protocol::JointMap, std::string> read_joints() override {
    // The count goes up before the failure check, so a failed read is still counted; during_read_
    // runs inside the read, before its result is chosen.
    ++*reads_;
    if (during_read_) during_read_();
    if (fail) return std::unexpected(std::string("device unplugged"));
    return protocol::JointMap{{"a", 0.1}, {"b", 0.2}, {"c", 0.3}};
  }
  bool fail = false;

 private:
  std::shared_ptr<std::atomic<int>> reads_;
  std::function<void()> during_read_;
};

// A manual clock that counts its readings.
class CountingClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "CountingClock"; }
  double mono_s() const override {
    // Both kinds of reading bump the same counter.
    ++reads;
    return inner.mono_s();
  }
  double wall_ms() const override {
    ++reads;
    return inner.wall_ms();
  }
  mutable std::atomic<int> reads{0};
  testing::ManualClock inner{10.0, 1'700'000'010'000.0};
};

// A leader runtime over a recording transport, on a manual clock.
struct Rig {
  // The member initializers (clock, transport, reads) run before this body, so the counter and
  // clock exist when the operator and runtime are built; value() throws if create failed.
  explicit Rig(leader::LeaderCfg cfg = default_cfg(), std::function<void()> during_read = {}) {
    auto o = std::make_unique<CountingOperator>(reads, std::move(during_read));
    // A raw observer kept before ownership moves into create, so a test can still set op->fail
    // afterwards.
    op = o.get();
    auto built = leader::LeaderRuntime::create(std::move(cfg), transport, std::move(o), clock);
    rt.emplace(std::move(built.value()));
  }
  leader::LeaderShared& shared() { return *rt->shared(); }
  void announce(std::vector<VTrack> tracks = {{std::nullopt, "left"}, {std::nullopt, "right"}}) {
    // Both default tracks carry no producer id; the announce goes out on the reliable lane with
    // kEpochMs as the epoch.
    shared().on_frame("r1", announce_frame("arm", kEpochMs, tracks), protocol::Lane::Reliable);
  }
  void grant(control::Lease lease = 0x2a) {
    // The core's output is discarded, so a grant routes nothing to the transport.
    auto out = shared().core().lock().value()->on_control("r1", support::grant(lease));
    (void)out;
  }
  std::uint64_t command_count() { return shared().core().lock().value()->counters().commands_sent; }

  // Wall time starts at kEpochMs + 10'000 ms while mono is 10 s, so wall equals epoch + mono ×
  // 1000 from the start.
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(10.0, kEpochMs + 10'000.0);
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  CountingOperator* op = nullptr;
  std::optional<leader::LeaderRuntime> rt;
};

}  // namespace teleop::leader_testing

namespace teleop::leader_testing {

// A host-driven clock: it moves only when fed, and keeps the larger value.
class DrivenClock final : public util::SessionClock {
 public:
  explicit DrivenClock(double mono_s) : mono_(mono_s) {}
  std::string debug_text() const override { return "DrivenClock"; }
  double mono_s() const override { return mono_.load(); }
  // Wall time is derived from mono: at mono 2.5 s this gives 1'700'000'002'500 ms.
  double wall_ms() const override { return 1'700'000'000'000.0 + mono_.load() * 1000.0; }
  void advance_to(double v) override {
    double cur = mono_.load();
    // On failure compare_exchange_weak reloads cur, so the loop ends once cur is at least v. With
    // cur at 5 and v at 3 nothing changes; with v at 7 the clock becomes 7.
    while (v > cur && !mono_.compare_exchange_weak(cur, v)) {
    }
  }

 private:
  std::atomic<double> mono_;
};

}  // namespace teleop::leader_testing
