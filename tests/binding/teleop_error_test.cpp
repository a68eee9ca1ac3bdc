#include "binding/teleop_error.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "session_dir/files.hpp"

namespace teleop::binding {

using binding::InternalFailure;
namespace {

TEST(TeleopError, DisplayAndVariantIndices) {
  struct Case {
    TeleopError e;
    std::int32_t index;
    std::string_view shown;
  };
  const Case cases[] = {
      {TeleopError::transport("m"), 1, "transport: m"},
      {TeleopError::config("m"), 2, "config: m"},
      {TeleopError::driver("m"), 3, "driver: m"},
      {TeleopError::io("m"), 4, "io: m"},
      {TeleopError::state("m"), 5, "m"},
      {TeleopError::not_aligned("m"), 6, "m"},
      {TeleopError::api("m"), 7, "m"},
      {TeleopError::io(""), 4, "io: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.shown);
    EXPECT_EQ(static_cast<std::int32_t>(c.e.kind), c.index) << c.shown;
  }
  EXPECT_EQ(TeleopError::kVariants, 7);
}

// A disk failure reaches the host as Io with the system's text; a broken
// recorder lock is the process failing, not the disk, and must not be shown
// as a file-system error.
TEST(TeleopError, FromIo) {
  const session_dir::IoError disk = session_dir::IoError::from_errno(ENOSPC);
  const TeleopError e = TeleopError::from_io(disk);
  EXPECT_EQ(e, TeleopError::io(disk.message));
  EXPECT_EQ(e.message(), "io: " + disk.message);
  EXPECT_FALSE(disk.message.empty());
  EXPECT_EQ(TeleopError::from_io(session_dir::IoError::other(std::errc::invalid_argument, "bad id")).message(),
            "io: bad id");

  session_dir::IoError broken{std::make_error_code(std::errc::state_not_recoverable), "recorder queue poisoned", true};
  try {
    (void)TeleopError::from_io(broken);
    ADD_FAILURE() << "a broken lock became a TeleopError";
  } catch (const InternalFailure& f) {
    EXPECT_STREQ(f.what(), "recorder queue poisoned");
  }
}

}  // namespace
}  // namespace teleop::binding
