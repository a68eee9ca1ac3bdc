/*
 * Tests the RPC layer end to end: RpcState numbers outgoing requests and remembers them as pending
 * per peer, rpc::reply and rpc::parse write and read the JSON messages, and RpcError formats
 * failure text. A request goes out through request(), its reply is matched with take_pending on
 * peer and id, and incoming requests pass through accept_request for deduplication. Counters from
 * those calls surface in stats_record. Both the pending and seen lists are bounded at 64 entries,
 * dropping the oldest.
 */
#include "protocol/rpc.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop {

using protocol::RpcError;
using protocol::RpcMessage;
using protocol::RpcOutcome;
using protocol::RpcState;
namespace {

// Parses JSON text and flags a test failure if it does not parse, returning an empty Map so the
// calling test keeps running.
util::json::Map parse_text(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : util::json::Map();
}

// Ids start at 1 and rise by one per request whatever the peer; dump writes keys sorted, and an
// empty Map payload is written as null.
TEST(Rpc, RequestsAreNumberedFromOneAndWrittenSorted) {
  RpcState s;
  auto [id1, m1] = s.request("robot-1", "home", util::json::Map{{"speed", 0.5}});
  auto [id2, m2] = s.request("robot-2", "ping", util::json::Map());
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);
  EXPECT_EQ(util::json::dump(m1), R"({"id":1,"method":"home","op":"rpc","participant":"robot-1","payload":{"speed":0.5}})");
  EXPECT_EQ(util::json::dump(m2), R"({"id":2,"method":"ping","op":"rpc","participant":"robot-2","payload":null})");
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0], (RpcState::Pending{1, "robot-1"}));
  EXPECT_EQ(s.pending[1], (RpcState::Pending{2, "robot-2"}));
}

// Success writes ok true and a result (null for an empty Map); failure writes the error text and
// omits result.
TEST(Rpc, ReplyTexts) {
  EXPECT_EQ(util::json::dump(protocol::rpc::reply(7, "op-a", RpcOutcome(util::json::Map{{"x", 1}}))),
            R"({"id":7,"ok":true,"op":"rpc_reply","participant":"op-a","result":{"x":1}})");
  EXPECT_EQ(util::json::dump(protocol::rpc::reply(7, "op-a", RpcOutcome(util::json::Map()))),
            R"({"id":7,"ok":true,"op":"rpc_reply","participant":"op-a","result":null})");
  EXPECT_EQ(util::json::dump(protocol::rpc::reply(8, "op-a", std::unexpected(std::string("no such method")))),
            R"({"error":"no such method","id":8,"ok":false,"op":"rpc_reply","participant":"op-a"})");
}

// A reply whose ok is not boolean true, or whose error is not a string, becomes the generic "rpc
// failed" error. The id must be a non-negative integer that fits in uint64: the maximum parses,
// one more is rejected. A request's participant field is not carried into the parsed Request.
TEST(Rpc, ParseTable) {
  using Outcome = std::optional<RpcMessage>;
  const protocol::rpc::Reply failed3{3, std::unexpected(std::string("rpc failed"))};
  const struct {
    const char* text;
    Outcome expected;
  } cases[] = {
      {R"({"op":"rpc_reply","id":3,"ok":true})", protocol::rpc::Reply{3, RpcOutcome(util::json::Map())}},
      {R"({"op":"rpc_reply","id":3,"ok":true,"result":[1,"a"]})",
       protocol::rpc::Reply{3, RpcOutcome(util::json::Map::array({1, "a"}))}},
      {R"({"op":"rpc_reply","id":3,"ok":1})", failed3},
      {R"({"op":"rpc_reply","id":3,"ok":false,"error":7})", failed3},
      {R"({"op":"rpc_reply","id":3})", failed3},
      {R"({"op":"rpc_reply","id":3,"ok":false,"error":"busy","result":1})",
       protocol::rpc::Reply{3, std::unexpected(std::string("busy"))}},
      {R"({"op":"rpc_reply","id":18446744073709551615,"ok":true,"result":2})",
       protocol::rpc::Reply{std::numeric_limits<std::uint64_t>::max(), RpcOutcome(util::json::Map(2))}},
      {R"({"op":"rpc","id":2,"method":"home"})", protocol::rpc::Request{2, "home", util::json::Map()}},
      {R"({"op":"rpc","id":2,"method":"home","payload":{"a":[true]},"participant":"zz"})",
       protocol::rpc::Request{2, "home", parse_text(R"({"a":[true]})")}},
      // Not RPC messages.
      {R"({"op":"rpc","id":-1,"method":"x"})", std::nullopt},
      {R"({"op":"rpc","id":2,"method":5})", std::nullopt},
      {R"({"op":"rpc","id":2})", std::nullopt},
      {R"({"op":"rpc","id":2.5,"method":"x"})", std::nullopt},
      {R"({"op":"rpc","id":"2","method":"x"})", std::nullopt},
      {R"({"op":"rpc","method":"x"})", std::nullopt},
      {R"({"op":"rpc_reply","id":18446744073709551616,"ok":true})", std::nullopt},
      {R"({"op":5,"id":1,"method":"x"})", std::nullopt},
      {R"({"op":"claim","id":1})", std::nullopt},
      {R"({"id":1,"method":"x"})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"("rpc")", std::nullopt},
  };
  // SCOPED_TRACE labels each failure with the input text that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(protocol::rpc::parse(parse_text(c.text)), c.expected);
  }
}

// Messages built by request() and reply() parse back to the same id, method, payload or error.
TEST(Rpc, BuiltMessagesParseBack) {
  RpcState s;
  auto [id, m] = s.request("robot", "move", util::json::Map{{"j", {1.5, 2.0}}});
  const auto back = protocol::rpc::parse(m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, RpcMessage(protocol::rpc::Request{id, "move", util::json::Map{{"j", {1.5, 2.0}}}}));
  const auto r = protocol::rpc::parse(protocol::rpc::reply(id, "op", std::unexpected(std::string("x"))));
  EXPECT_EQ(*r, RpcMessage(protocol::rpc::Reply{id, std::unexpected(std::string("x"))}));
}

// A reply from a different peer is counted as wrong-peer and leaves the request pending; an
// unknown id is counted as ignored; a match removes the entry.
TEST(Rpc, PendingMatchingAndWrongPeer) {
  RpcState s;
  const auto id = s.request("robot", "m", util::json::Map()).first;
  EXPECT_FALSE(s.take_pending("intruder", id));
  EXPECT_EQ(s.replies_wrong_peer, 1u);
  EXPECT_EQ(s.pending.size(), 1u);
  EXPECT_FALSE(s.take_pending("robot", id + 1));
  EXPECT_EQ(s.replies_ignored, 1u);
  EXPECT_TRUE(s.take_pending("robot", id));
  EXPECT_TRUE(s.pending.empty());
  // Answered once; a repeat of the reply matches nothing.
  EXPECT_FALSE(s.take_pending("robot", id));
  EXPECT_EQ(s.replies_ignored, 2u);
  // Peer ids compare byte for byte.
  const auto id2 = s.request("Robot", "m", util::json::Map()).first;
  EXPECT_FALSE(s.take_pending("robot", id2));
  EXPECT_EQ(s.replies_wrong_peer, 2u);
}

// The 65th request evicts id 1, so the front becomes 2, and a later reply to id 1 counts as
// ignored.
TEST(Rpc, PendingKeepsThe64Newest) {
  RpcState s;
  for (int i = 0; i < 65; ++i) s.request("robot", "m", util::json::Map());
  ASSERT_EQ(s.pending.size(), 64u);
  EXPECT_EQ(s.pending.front().id, 2u);
  EXPECT_FALSE(s.take_pending("robot", 1));
  EXPECT_EQ(s.replies_ignored, 1u);
  EXPECT_TRUE(s.take_pending("robot", 2));
  EXPECT_TRUE(s.take_pending("robot", 65));
}

// The dedupe key is the (peer, id) pair, so the same id from another peer is new.
TEST(Rpc, SeenRequestsAreRefusedOnce) {
  RpcState s;
  EXPECT_TRUE(s.accept_request("a", 5));
  EXPECT_FALSE(s.accept_request("a", 5));
  EXPECT_TRUE(s.accept_request("b", 5));
  EXPECT_TRUE(s.accept_request("a", 6));
  EXPECT_EQ(s.requests_deduped, 1u);
  // 64 newer distinct requests push ("a", 5) out; it is then new again.
  for (std::uint64_t i = 100; i < 164; ++i) EXPECT_TRUE(s.accept_request("c", i));
  // After ("a", 5) is accepted again, ("c", 100) is the oldest entry, while ("c", 163) is still
  // remembered and refused.
  EXPECT_EQ(s.seen.size(), 64u);
  EXPECT_TRUE(s.accept_request("a", 5));
  EXPECT_FALSE(s.accept_request("c", 163));
  EXPECT_EQ(s.requests_deduped, 2u);
}

// No record is produced while every counter is zero. One ignored reply and three identical
// requests, giving two dedupes, then yield a record. A NaN timestamp is written as null and a
// whole one as "5.0".
TEST(Rpc, StatsRecord) {
  RpcState s;
  EXPECT_FALSE(s.stats_record(1000.0).has_value());
  s.take_pending("x", 9);
  s.accept_request("a", 1);
  s.accept_request("a", 1);
  s.accept_request("a", 1);
  auto r = s.stats_record(1712345678901.25);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(util::json::dump(*r),
            R"({"id":"rpc","repliesIgnored":1,"repliesWrongPeer":0,"requestsDeduped":2,)"
            R"("timestamp":1712345678901.25,"type":"teleop-rpc"})");
  EXPECT_EQ(util::json::dump(s.stats_record(std::numeric_limits<double>::quiet_NaN())->at("timestamp")), "null");
  EXPECT_EQ(util::json::dump(s.stats_record(5.0)->at("timestamp")), "5.0");
}

// Method and peer are quoted with JSON-style escapes for quote, backslash, newline and tab, and
// seconds use shortest_decimal, so 2.0 prints as "2".
TEST(RpcErrorText, QuotesMethodAndPeerAndWritesShortestSeconds) {
  EXPECT_EQ(RpcError::timeout("move", "follower-7", 2.0).message(),
            R"(rpc "move" to "follower-7" timed out after 2s)");
  EXPECT_EQ(RpcError::timeout("m", "p", 0.5).message(), R"(rpc "m" to "p" timed out after 0.5s)");
  EXPECT_EQ(RpcError::timeout("a\"b", "p\\q", 1.25).message(), R"(rpc "a\"b" to "p\\q" timed out after 1.25s)");
  EXPECT_EQ(RpcError::timeout("a\nb\t", "p", 3).message(), R"(rpc "a\nb\t" to "p" timed out after 3s)");
  EXPECT_EQ(RpcError::failed("calibrate", "no such \"method\"").message(),
            R"(rpc "calibrate" failed: no such "method")");
}

// Large and tiny values are spelled out in full rather than in exponent form, so the largest
// double takes 309 characters.
TEST(RpcErrorText, SecondsNeverUseAnExponent) {
  EXPECT_EQ(util::shortest_decimal(2.0), "2");
  EXPECT_EQ(util::shortest_decimal(0.1), "0.1");
  EXPECT_EQ(util::shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(util::shortest_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(util::shortest_decimal(-0.0), "-0");
  EXPECT_EQ(util::shortest_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(util::shortest_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(util::shortest_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

}  // namespace
}  // namespace teleop
