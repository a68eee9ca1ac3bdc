/*
 * Checks the text each TransportError factory yields. not_connected, decode and join add a fixed
 * prefix, and no_producer puts the label inside a sentence. failed, other and poisoned show their
 * text unchanged, even when it is empty. It also checks which variant carries the internal flag,
 * and that an image error's message passes through decode intact.
 */
#include "transport/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/errors.hpp"

namespace teleop {

using transport::TransportError;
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
  // Of the two variants probed, poisoned is marked internal and other is not.
  EXPECT_TRUE(TransportError::poisoned("x").internal);
  EXPECT_FALSE(TransportError::other("x").internal);
}

TEST(TransportErrorText, CarriesAnImageErrorsText) {
  EXPECT_EQ(TransportError::decode(image::ImageError::decode_failed("eof").message()).message(), "decode: jpeg decode: eof");
}

}  // namespace
}  // namespace teleop
