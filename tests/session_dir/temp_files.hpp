#pragma once
// Per-test scratch folders, file reading and the robot the session directory
// tests record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/descriptor.hpp"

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

inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One arm of two joints.
inline protocol::RobotDescriptor descriptor() {
  protocol::RobotDescriptor d;
  d.robot_id = "r1";
  d.groups = {protocol::Group{"arm", {"j1", "j2"}, protocol::Space::Position, protocol::Units::Rad}};
  return d;
}

}  // namespace teleop::testing
