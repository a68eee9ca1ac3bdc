#include "util/deployment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace teleop {
namespace {

bool printable_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The ICE cipher takes key and IV as their bytes stand, so a wrong length or
// a byte outside printable ASCII (which the service's own values never hold,
// and the stand-in's command line could not carry) would fail every join.
TEST(Deployment, IceKeyAndIvHaveTheCiphersLengthsInPrintableAscii) {
  EXPECT_EQ(util::kIceKey.size(), 32u);
  EXPECT_EQ(util::kIceIv.size(), 16u);
  EXPECT_TRUE(printable_ascii(util::kIceKey));
  EXPECT_TRUE(printable_ascii(util::kIceIv));
}

TEST(Deployment, SdkTypeIsOneShortLowerCaseWordAndTheHostIsBare) {
  EXPECT_FALSE(util::kSdkType.empty());
  EXPECT_LE(util::kSdkType.size(), 16u);
  EXPECT_TRUE(std::ranges::all_of(util::kSdkType, [](char c) { return c >= 'a' && c <= 'z'; })) << util::kSdkType;
  EXPECT_EQ(util::kDefaultHost.size(), 17u);
  EXPECT_EQ(util::kDefaultHost.find("://"), std::string_view::npos);
  EXPECT_TRUE(util::kDefaultApiBase.starts_with("https://"));
}

}  // namespace
}  // namespace teleop
