// Random ids and the asynchronous-runtime mark of a thread.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "util/thread.hpp"
#include "util/uuid.hpp"

namespace teleop::util {
namespace {

// Each of the 1000 ids must match the lower-case version-4 form and differ from every id before
// it.
TEST(Uuid, VersionFourLowerCaseAndDistinct) {
  // The third group must start with 4 and the fourth with 8, 9, a or b; upper-case hex fails the
  // match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(AsyncRuntimeMark, MarksOnlyTheThreadThatHoldsIt) {
  EXPECT_FALSE(in_async_runtime());
  {
    AsyncRuntimeMark mark;
    EXPECT_TRUE(in_async_runtime());
    bool other = true;
    // A fresh thread reads its own mark, so it must see false while this thread holds one.
    std::thread([&] { other = in_async_runtime(); }).join();
    EXPECT_FALSE(other);
    {
      AsyncRuntimeMark nested;
      EXPECT_TRUE(in_async_runtime());
    }
    EXPECT_TRUE(in_async_runtime());
  }
  EXPECT_FALSE(in_async_runtime());
}

}  // namespace
}  // namespace teleop::util
