/*
 * Tests route_output, which dispatches each CoreOutput by its lane. Unreliable and Reliable
 * payloads go to send as raw bytes. Control payloads are parsed and passed to publish_control,
 * targeted only when a string "participant" field is present. Rec payloads go to publish_record.
 * Payloads that do not parse and failed calls are written as log lines, with no retry.
 * FakeTransport records every call and can be made to fail, while a captured log sink collects the
 * lines. A separate test covers push_capped_json's 4096-entry cap and its drop counter.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "transport/transport.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop {

using protocol::CoreOutput;
using protocol::Lane;
using transport::CameraSink;
using transport::LinkStats;
using transport::Transport;
using transport::TransportError;
using transport::TransportResult;
using transport::TransportSink;
using transport::push_capped_json;
namespace {

// Records what the router asks of it; each operation can be made to fail.
class FakeTransport final : public Transport {
 public:
  // Control calls do not record a lane, so theirs stays at the default Unreliable and is not
  // meaningful.
  struct Call {
    std::string op;
    std::string payload;
    std::optional<std::vector<std::string>> targets;
    Lane lane = Lane::Unreliable;
  };
  std::vector<Call> calls;
  // When set, each recording operation still appends its Call and then returns this error, so
  // failed attempts remain countable.
  std::optional<TransportError> fail;

  std::string peer_id() const override { return "me"; }
  void attach(std::shared_ptr<TransportSink>) override {}
  TransportResult send(Lane lane, std::string_view bytes) override {
    calls.push_back({"send", std::string(bytes), std::nullopt, lane});
    return result();
  }
  TransportResult publish_control(const nlohmann::json& m,
                                  const std::optional<std::vector<std::string>>& targets) override {
    calls.push_back({"control", util::json::dump(m), targets});
    return result();
  }
  TransportResult publish_record(const nlohmann::json& m) override {
    calls.push_back({"record", util::json::dump(m), std::nullopt, Lane::Rec});
    return result();
  }
  TransportResult publish_stats(const nlohmann::json& m) override {
    calls.push_back({"stats", util::json::dump(m), std::nullopt, Lane::Rec});
    return result();
  }
  // Camera publishing always fails, and the remaining overrides are inert because routing never
  // uses them.
  std::expected<std::shared_ptr<CameraSink>, TransportError> publish_camera(std::string_view, std::uint32_t,
                                                                            std::uint32_t, std::uint32_t) override {
    return std::unexpected(TransportError::no_producer("x"));
  }
  TransportResult set_bitrate(std::string_view, std::uint32_t) override { return {}; }
  std::optional<std::string> producer_id(std::string_view) const override { return std::nullopt; }
  void request_keyframe(std::string_view) override {}
  LinkStats stats() const override { return {}; }
  void leave() override {}

 private:
  TransportResult result() const {
    if (fail) return std::unexpected(*fail);
    return {};
  }
};

// The function-local static is shared by every test, so SetUp must clear it before each test runs.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines().clear();
    // The debug filter lets note lines through, and the sink keeps only the formatted line text.
    util::log::set_sink([](std::string_view, util::log::Level, std::string_view line) { log_lines().emplace_back(line); });
    util::log::set_filter("tarnwick_teleop=debug");
  }
  // Resets the sink and the filter so that later tests do not keep writing into the shared vector.
  void TearDown() override {
    util::log::clear_filter();
    util::log::set_sink(nullptr);
  }
  FakeTransport t;
};

TEST_F(Route, DataLanesGoToSendUnchanged) {
  // Built with an explicit length so both bytes are kept exactly as given.
  transport::route_output(t, CoreOutput{std::string("\x01\x02", 2), Lane::Unreliable});
  transport::route_output(t, CoreOutput{"\x06{}", Lane::Reliable});
  ASSERT_EQ(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[0].op, "send");
  EXPECT_EQ(t.calls[0].lane, Lane::Unreliable);
  EXPECT_EQ(t.calls[0].payload, std::string("\x01\x02", 2));
  EXPECT_EQ(t.calls[1].lane, Lane::Reliable);
  // Successful sends write nothing to the log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Route, ControlTargetsTheNamedParticipantOnly) {
  struct Case {
    const char* json;
    std::optional<std::vector<std::string>> targets;
  };
  // Only an object whose "participant" is a string yields targets; a numeric value, a missing
  // field or a top-level array gives nullopt.
  const std::vector<Case> cases = {
      {R"({"op":"grant","participant":"p1"})", std::vector<std::string>{"p1"}},
      {R"({"op":"grant","participant":7})", std::nullopt},
      {R"({"op":"estop"})", std::nullopt},
      {R"(["participant","p1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    t.calls.clear();
    transport::route_output(t, CoreOutput{c.json, Lane::Control});
    ASSERT_EQ(t.calls.size(), 1u) << c.json;
    EXPECT_EQ(t.calls[0].op, "control");
    EXPECT_EQ(t.calls[0].targets, c.targets) << c.json;
    // Published unchanged: "participant" stays in the message.
    EXPECT_EQ(*util::json::parse(t.calls[0].payload), *util::json::parse(c.json));
  }
}

TEST_F(Route, RecordLaneGoesToPublishRecord) {
  transport::route_output(t, CoreOutput{R"({"op":"ev","kind":"safe_state","participant":"x"})", Lane::Rec});
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].op, "record");
}

TEST_F(Route, UndecodableTopicPayloadPublishesNothingAndLogsOnce) {
  transport::route_output(t, CoreOutput{"{not json", Lane::Rec});
  // An empty Control payload also counts as undecodable.
  transport::route_output(t, CoreOutput{"", Lane::Control});
  EXPECT_TRUE(t.calls.empty());
  // Each bad payload produces exactly one note, naming its lane.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[tarnwick] note: undecodable Rec payload from the core",
                                                   "[tarnwick] note: undecodable Control payload from the core"}));
}

TEST_F(Route, FailuresAreDebugLinesAndNotRetried) {
  // The error is set before each call, so every route below fails on its first and only attempt.
  t.fail = TransportError::not_connected(TransportError::kLeftTheRoom);
  transport::route_output(t, CoreOutput{"\x03", Lane::Reliable});
  t.fail = TransportError::failed("room refused");
  transport::route_output(t, CoreOutput{R"({"op":"claim"})", Lane::Control});
  transport::route_output(t, CoreOutput{R"({"op":"ev"})", Lane::Rec});
  EXPECT_EQ(t.calls.size(), 3u);  // one attempt each
  // Data lanes are logged as "send" and topic lanes as "publish", each followed by the error text.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[tarnwick] note: send on Reliable failed: not connected: left the room",
                             "[tarnwick] note: publish on Control failed: room refused",
                             "[tarnwick] note: publish on Rec failed: room refused",
                         }));
}

TEST_F(Route, ProvidedOperations) {
  // These are not overridden by the fake, so the base class defaults are checked: no RTT and no
  // track stats.
  EXPECT_FALSE(t.rtt_ms().has_value());
  EXPECT_TRUE(t.track_stats().empty());
}

TEST(PushCappedJson, TrimsToOneBelowCapacityThenAppends) {
  std::deque<nlohmann::json> list;
  std::uint64_t dropped = 0;
  // 4095 pushes fill the list to one below the 4096 cap.
  for (int i = 0; i < 4095; ++i) push_capped_json(list, i, dropped);
  push_capped_json(list, 4095, dropped);  // 4095 entries: nothing removed
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(dropped, 0u);
  // At 4096 entries, the oldest entry (0) is removed before appending, so the front becomes 1.
  push_capped_json(list, 4096, dropped);  // full: the oldest goes
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(list.front(), 1);
  EXPECT_EQ(list.back(), 4096);

  // A list that grew past the cap elsewhere is cut back in one step.
  for (int i = 0; i < 10; ++i) list.push_back(-i);
  dropped = 5;
  // The list now holds 4106 entries; it is trimmed to 4095, removing 11, and the new entry brings
  // it back to 4096.
  push_capped_json(list, "new", dropped);
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(dropped, 5u + 11u);
  EXPECT_EQ(list.back(), "new");
}

}  // namespace
}  // namespace teleop
