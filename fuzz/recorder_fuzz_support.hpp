#pragma once
// What the recorder's fuzz targets share: the abort-on-violation check, a
// room that swallows the recorder's own calls, and the rule that nothing is
// ever written outside the recorder's root.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/quiet_transport.hpp"

namespace recorder_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class NullTransport final : public teleop::sim::QuietTransport {
 public:
  NullTransport() : QuietTransport("recorder") {}
};

// Whether `p` lies inside `root` once its links and dot components are
// resolved.
inline bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  const auto r = std::filesystem::weakly_canonical(root);
  const auto c = std::filesystem::weakly_canonical(p);
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end();
}

// `root` is the only entry of `base`, and everything under it stays inside it.
inline void check_files_stay_under(const std::filesystem::path& base, const std::filesystem::path& root) {
  for (const auto& e : std::filesystem::directory_iterator(base)) check(e.path() == root);
  if (std::filesystem::exists(root)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) check(inside(root, e.path()));
  }
}

// A fresh scratch folder per input, named for the target and the process.
template <class F>
void in_scratch(const std::string& name, F&& run) {
  static const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("teleop-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  run(base);
  std::filesystem::remove_all(base);
}

}  // namespace recorder_fuzz
