#include "transport/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace teleop {
namespace {

TEST(TransportErrorText, EveryVariantDisplaysItsTemplate) {
  struct Case {
    TransportError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TransportError::not_connected(TransportError::kLeftTheRoom), "not connected: left the room"},
      {TransportError::not_connected(TransportError::kNotADataLane), "not connected: not a data lane"},
      {TransportError::failed("queue full"), "queue full"},
      {TransportError::failed(""), ""},
      {TransportError::decode("jpeg decode: bad marker"), "decode: jpeg decode: bad marker"},
      {TransportError::no_producer("wrist"), "publishing camera wrist produced no producer"},
      {TransportError::join("timed out"), "join failed: timed out"},
      {TransportError::other(""), ""},
      {TransportError::poisoned("loopback poisoned"), "loopback poisoned"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_TRUE(TransportError::poisoned("x").internal);
  EXPECT_FALSE(TransportError::other("x").internal);
  // The hosted room's names of two variants.
  EXPECT_EQ(TransportError::Kind::Room, TransportError::Kind::Failed);
  EXPECT_EQ(TransportError::Kind::JoinFailed, TransportError::Kind::Join);
}

TEST(RuntimeErrorText, NestsTheCarriedErrorsText) {
  EXPECT_EQ(RuntimeError::driver(DriverError::unsupported("telemetry")).message(),
            "arm driver: unsupported: telemetry");
  EXPECT_EQ(RuntimeError::driver(DriverError::failed("bus timeout")).message(), "arm driver: bus timeout");
  EXPECT_EQ(RuntimeError::transport(TransportError::not_connected(TransportError::kLeftTheRoom)).message(),
            "transport: not connected: left the room");
  EXPECT_EQ(RuntimeError::transport(TransportError::failed("refused")).message(), "transport: refused");
  EXPECT_EQ(RuntimeError::joint_read("missing joint elbow").message(), "joint read: missing joint elbow");
  EXPECT_EQ(RuntimeError::joint_read("x").kind(), RuntimeError::Kind::JointRead);
  EXPECT_EQ(RuntimeError::transport(TransportError::other("x")).kind(), RuntimeError::Kind::Transport);
}

TEST(RpcErrorText, QuotesMethodAndPeerAndWritesShortestSeconds) {
  EXPECT_EQ(RpcError::timeout("move", "follower-7", 2.0).message(),
            R"(rpc "move" to "follower-7" timed out after 2s)");
  EXPECT_EQ(RpcError::timeout("m", "p", 0.5).message(), R"(rpc "m" to "p" timed out after 0.5s)");
  EXPECT_EQ(RpcError::timeout("a\"b", "p\\q", 1.25).message(), R"(rpc "a\"b" to "p\\q" timed out after 1.25s)");
  EXPECT_EQ(RpcError::timeout("a\nb\t", "p", 3).message(), R"(rpc "a\nb\t" to "p" timed out after 3s)");
  EXPECT_EQ(RpcError::failed("calibrate", "no such \"method\"").message(),
            R"(rpc "calibrate" failed: no such "method")");
}

TEST(RpcErrorText, SecondsNeverUseAnExponent) {
  EXPECT_EQ(shortest_decimal(2.0), "2");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(ImageErrorText, EveryVariant) {
  EXPECT_EQ(ImageError::decode_failed("bad huffman").message(), "jpeg decode: bad huffman");
  EXPECT_EQ(ImageError::encode_failed("oom").message(), "jpeg encode: oom");
  EXPECT_EQ(ImageError::invalid("odd width").message(), "odd width");
  EXPECT_EQ(TransportError::decode(ImageError::decode_failed("eof").message()).message(), "decode: jpeg decode: eof");
}

}  // namespace
}  // namespace teleop
