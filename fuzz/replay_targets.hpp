#pragma once
// The table of fuzz targets the replay program runs; the build generates it
// from the fuzz folder's files.
#include <cstddef>
#include <cstdint>

namespace teleop_fuzz {

struct ReplayTarget {
  const char* name;  // the file's name without its extension, e.g. "wire_fuzz"
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;

}  // namespace teleop_fuzz
