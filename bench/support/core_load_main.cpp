// The busy machine of core_load.hpp as a process of its own, for benchmarks
// that measure other processes (the roles of a hosted room): N spinning
// threads a core until its standard input closes, it is signalled, or its
// time is up, whichever comes first, so that it never outlives the script
// that started it by more than that time.
//
// usage: core_load PER_CORE MAX_SECONDS
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "support/core_load.hpp"

namespace {

bool number(std::string_view text, unsigned& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned per_core = 0;
  unsigned max_s = 0;
  if (argc != 3 || !number(argv[1], per_core) || !number(argv[2], max_s) || per_core > 16 || max_s == 0) {
    std::fprintf(stderr, "usage: core_load PER_CORE MAX_SECONDS (PER_CORE 0 to 16, MAX_SECONDS at least 1)\n");
    return 2;
  }
  std::vector<std::unique_ptr<teleop_bench::CoreLoad>> loads;
  std::size_t threads = 0;
  for (unsigned i = 0; i < per_core; ++i) {
    loads.push_back(std::make_unique<teleop_bench::CoreLoad>());
    threads += loads.back()->threads();
  }
  std::printf("core_load: %zu spinning threads\n", threads);
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r > 0) {
      // Anything readable is either the end of the input or bytes we drop.
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
