/*
 * Tests the control-channel readers for both roles and the byte bounds a control message is
 * checked against. Each test is table-driven: JSON text goes through js into the function under
 * test, and the result is compared with the expected value, with the input printed on failure.
 * Leases are read from JSON unsigned integers or hex strings and written back as eight hex digits.
 * The size tests compare encoded_size_within with the compact dump, then check which bound
 * oversize names.
 */
#include "control/control_msg.hpp"

#include <gtest/gtest.h>

#include "util/json_read.hpp"
#include "util/json_size.hpp"
#include "util/json_write.hpp"

namespace teleop {

using control::FollowerControl;
using control::LeaderControl;
using control::Lease;
using protocol::RpcOutcome;
namespace {

// A parse failure is recorded as a test failure, and a null JSON value is returned so the rest of
// the table still runs.
nlohmann::json js(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

// A hex string may carry one leading plus sign and any number of leading zeros, so "+00…2A" reads
// as 42. "100000000" is 2^32 and is refused. A JSON number must be an integer without a fraction
// or exponent, so 42.0 and 4.2e1 are refused although they equal 42.
TEST(ControlMsgTest, LeaseTextRules) {
  struct Case {
    const char* json;
    std::optional<Lease> want;
  };
  const Case cases[] = {
      {"42", 42},
      {R"("2a")", 42},
      {R"("2A")", 42},
      {R"("+2a")", 42},
      {R"("000000000000000000002a")", 42},
      {R"("+00000000000000000000002A")", 42},
      {"4294967295", 4294967295u},
      {R"("ffffffff")", 4294967295u},
      {"0", 0},
      {R"("0")", 0},
      {R"("100000000")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("-2a")", std::nullopt},
      {R"("++2a")", std::nullopt},
      {R"("0x2a")", std::nullopt},
      {R"(" 2a")", std::nullopt},
      {R"("2a ")", std::nullopt},
      {R"("2g")", std::nullopt},
      {"-1", std::nullopt},
      {"42.0", std::nullopt},
      {"4.2e1", std::nullopt},
      {"4294967296", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[42]", std::nullopt},
      {R"({"lease":42})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(control::parse_lease(js(c.json)), c.want) << c.json;
  // lease_text zero-pads to eight lowercase hex digits: 42 becomes "0000002a". parse_lease reads
  // that text back to the same value.
  EXPECT_EQ(control::lease_text(1), "00000001");
  EXPECT_EQ(control::lease_text(42), "0000002a");
  EXPECT_EQ(control::lease_text(4294967295u), "ffffffff");
}

// The op string must match exactly, so case or a trailing space gives Unknown. Members the reader
// does not use, such as participant, are ignored. A release with a missing or unreadable lease is
// Unknown rather than a release of some default. An operator that is missing or not a string reads
// as the empty name. Ops that only a leader sends, such as grant, are Unknown here.
TEST(ControlMsgTest, FollowerReading) {
  using F = FollowerControl;
  struct Case {
    const char* json;
    FollowerControl want;
  };
  const Case cases[] = {
      {R"({"op":"claim"})", {F::Claim{}}},
      {R"({"op":"claim","participant":"someone-else"})", {F::Claim{}}},
      {R"({"op":"Claim"})", {F::Unknown{}}},
      {R"({"op":"claim "})", {F::Unknown{}}},
      {R"({"op":"_left"})", {F::Left{}}},
      {R"({"op":"estop","participant":"x"})", {F::Estop{}}},
      {R"({"op":"desc_req"})", {F::DescReq{}}},
      {R"({"op":"release","lease":"0000002a"})", {F::Release{42}}},
      {R"({"op":"release","lease":42})", {F::Release{42}}},
      {R"({"op":"release"})", {F::Unknown{}}},
      {R"({"op":"release","lease":"0x2a"})", {F::Unknown{}}},
      {R"({"op":"release","lease":42.0})", {F::Unknown{}}},
      {R"({"op":"set_active_operator","operator":"A"})", {F::SetActiveOperator{"A"}}},
      {R"({"op":"set_active_operator"})", {F::SetActiveOperator{""}}},
      {R"({"op":"set_active_operator","operator":7})", {F::SetActiveOperator{""}}},
      {R"({"op":"rpc","id":3,"method":"m","payload":{"k":1}})",
       {F::Rpc{protocol::rpc::Request{3, "m", nlohmann::json{{"k", 1}}}}}},
      {R"({"op":"rpc_reply","id":3,"ok":true,"result":5})", {F::Rpc{protocol::rpc::Reply{3, RpcOutcome(nlohmann::json(5))}}}},
      {R"({"op":"rpc","method":"m"})", {F::Unknown{}}},  // refused by the RPC reader: no id
      {R"({"op":"status"})", {F::Unknown{}}},
      {R"({"op":"ep_req"})", {F::Unknown{}}},
      {R"({"op":"grant","lease":"00000001"})", {F::Unknown{}}},
      {R"({"op":1})", {F::Unknown{}}},
      {R"({})", {F::Unknown{}}},
      {R"(["claim"])", {F::Unknown{}}},
      {R"("claim")", {F::Unknown{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(control::follower::parse_control(js(c.json)), c.want) << c.json;
}

// parse_control is given "me" as its own participant. A grant or rpc_reply naming another
// participant is Other, while a missing or non-string participant still counts as addressed here.
// A non-string schema is dropped. A deny reason falls back to "denied" only when absent or not a
// string; an empty reason is kept. An empty operator name becomes nullopt, and the flag is true
// only when the operator is "me".
TEST(ControlMsgTest, LeaderReading) {
  using L = LeaderControl;
  struct Case {
    const char* json;
    LeaderControl want;
  };
  const Case cases[] = {
      {R"({"op":"grant","lease":"0000002a","participant":"me","schema":"abcd0123","fp":7})",
       {L::Grant{42, std::string("abcd0123")}}},
      {R"({"op":"grant","lease":"0000002a"})", {L::Grant{42, std::nullopt}}},
      {R"({"op":"grant","lease":"0000002a","participant":5,"schema":1})", {L::Grant{42, std::nullopt}}},
      {R"({"op":"grant","lease":"0000002a","participant":"other"})", {L::Other{}}},
      {R"({"op":"grant"})", {L::Other{}}},
      {R"({"op":"grant","lease":-1})", {L::Other{}}},
      {R"({"op":"deny","participant":"me","reason":"held"})", {L::Deny{"held"}}},
      {R"({"op":"deny"})", {L::Deny{"denied"}}},
      {R"({"op":"deny","reason":""})", {L::Deny{""}}},
      {R"({"op":"deny","reason":3})", {L::Deny{"denied"}}},
      {R"({"op":"active_operator","operator":"me"})", {L::ActiveOperator{std::string("me"), true}}},
      {R"({"op":"active_operator","operator":"B"})", {L::ActiveOperator{std::string("B"), false}}},
      {R"({"op":"active_operator","operator":""})", {L::ActiveOperator{std::nullopt, false}}},
      {R"({"op":"active_operator"})", {L::ActiveOperator{std::nullopt, false}}},
      {R"({"op":"rpc_reply","id":9,"ok":false,"error":"no","participant":"me"})",
       {L::Rpc{protocol::rpc::Reply{9, std::unexpected(std::string("no"))}}}},
      {R"({"op":"rpc_reply","id":9,"ok":false,"error":"no","participant":"other"})", {L::Other{}}},
      {R"({"op":"claim"})", {L::Other{}}},
      {R"({"op":"status"})", {L::Other{}}},
      {R"({"participant":"me"})", {L::Other{}}},
      {R"(42)", {L::Other{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(control::leader::parse_control(js(c.json), "me"), c.want) << c.json;
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

// The measure a byte bound is checked against: the compact text's length for
// everything but doubles (counted at their longest) and non-ASCII bytes
// (counted as the U+FFFD they may become), and a stop past the limit.
TEST(ControlMsgTest, EncodedSizeMatchesTheCompactTextAndStopsPastTheLimit) {
  // These values must be measured at exactly their compact dump length, covering the extreme
  // 64-bit integers and escaped control characters.
  const nlohmann::json exact[] = {
      nullptr, true, false, 0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, "", "a\"b\\c\n\x01",
      nlohmann::json::array(), nlohmann::json::object(), {{"op", "claim"}}, {{"a", {1, 2, {{"b", nullptr}}}}, {"c", ""}},
  };
  for (const nlohmann::json& v : exact) {
    SCOPED_TRACE(util::json::dump(v));
    EXPECT_EQ(util::json::encoded_size_within(v, 1 << 20), util::json::dump(v).size());
  }
  // Doubles are counted at their longest form, so only a lower bound against the dump is checked.
  for (const double d : {0.0, 1.5, -1e300, 0.1}) {
    EXPECT_GE(util::json::encoded_size_within(nlohmann::json(d), 1 << 20), util::json::dump(nlohmann::json(d)).size());
  }
  const nlohmann::json huge = {{"pad", std::string(3'000'000, 'x')}};
  // A 3 MB string against a limit of 100 only has to come out above 100, since measuring stops
  // once past the limit.
  EXPECT_GT(util::json::encoded_size_within(huge, 100), 100u);
  nlohmann::json deep = nullptr;
  // One level deeper than kMaxMeasuredDepth must measure above the limit, so input nested too
  // deeply counts as oversize.
  for (std::size_t i = 0; i <= util::json::kMaxMeasuredDepth; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_GT(util::json::encoded_size_within(deep, 1 << 20), std::size_t{1} << 20);
}

TEST(ControlMsgTest, OversizeNamesTheBoundAMessageBreaks) {
  const std::size_t p = protocol::rpc::kMaxPayloadBytes;
  const std::size_t m = control::kMaxMessageBytes;
  // With p bytes the payload is exactly at the bound and passes; p + 1 breaks the "rpc payload"
  // bound. The same member under op claim is not held to the payload bound.
  auto rpc_with = [](const char* op, const char* key, std::size_t bytes) {
    // A string of n characters is n + 2 bytes of JSON.
    return nlohmann::json{{"op", op}, {"id", 1}, {"method", "set_task"}, {key, std::string(bytes - 2, 'x')}};
  };
  // The dump with an empty pad is measured first, and the pad is then filled with the difference,
  // so total must be at least that empty-pad size.
  auto estop_of = [](std::size_t total) {  // exactly `total` bytes of compact JSON
    nlohmann::json e = {{"op", "estop"}, {"pad", ""}};
    e["pad"] = std::string(total - util::json::dump(e).size(), 'x');
    return e;
  };
  struct Case {
    const char* name;
    nlohmann::json message;
    std::optional<control::Oversize> expected;
  };
  const Case cases[] = {
      {"a claim", {{"op", "claim"}}, std::nullopt},
      {"a payload at the bound", rpc_with("rpc", "payload", p), std::nullopt},
      {"a payload one over", rpc_with("rpc", "payload", p + 1), control::Oversize{"rpc payload", p}},
      {"a result one over", rpc_with("rpc_reply", "result", p + 1), control::Oversize{"rpc payload", p}},
      {"a payload member outside an rpc", rpc_with("claim", "payload", p + 1), std::nullopt},
      {"a message one over", estop_of(m + 1), control::Oversize{"control message", m}},
      {"a message at the bound", estop_of(m), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control::oversize(c.message), c.expected);
  }
}

}  // namespace
}  // namespace teleop
