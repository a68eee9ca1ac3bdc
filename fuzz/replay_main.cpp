// Runs one fuzz target over every file of its corpus folders, so that seeds
// and the crash inputs kept there stay regression cases in ordinary test
// runs. Every target is linked into this one program, each file's entry point
// renamed after it, so that the layers are linked once rather than once a
// target: `fuzz_replay <target> <folder>...`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "replay_targets.hpp"

int main(int argc, char** argv) {
  const teleop_fuzz::ReplayTarget* target = nullptr;
  for (std::size_t i = 0; argc > 1 && i < teleop_fuzz::kReplayTargetCount; ++i) {
    if (std::strcmp(teleop_fuzz::kReplayTargets[i].name, argv[1]) == 0) target = &teleop_fuzz::kReplayTargets[i];
  }
  if (target == nullptr) {
    // A test that names no target, or one this build left out, must fail
    // rather than pass having replayed nothing.
    if (argc > 1) {
      std::fprintf(stderr, "fuzz_replay: no target named `%s`\n", argv[1]);
    }
    std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder>...; the targets are:\n");
    for (std::size_t i = 0; i < teleop_fuzz::kReplayTargetCount; ++i) {
      std::fprintf(stderr, "  %s\n", teleop_fuzz::kReplayTargets[i].name);
    }
    return 2;
  }
  std::size_t n = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    if (!std::filesystem::is_directory(dir)) {
      // Likewise a corpus folder that is not there.
      std::fprintf(stderr, "fuzz_replay: %s is not a folder\n", argv[i]);
      return 2;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++n;
    }
  }
  std::printf("%s: replayed %zu inputs\n", target->name, n);
  return 0;
}
