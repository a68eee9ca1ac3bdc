#pragma once
// Per-test scratch folders and file reading for the session directory tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace teleop::testing {

// A fresh path under the system's temporary folder, unique per process and
// test; removed first, not created.
inline std::filesystem::path temp_path() {
  static int n = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("teleop-" + std::to_string(::getpid()) + "-" + info->name() + "-" + std::to_string(++n));
  std::filesystem::remove_all(p);
  return p;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace teleop::testing
