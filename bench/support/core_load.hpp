#pragma once
// A busy machine for as long as it lives: one thread per core spinning on
// arithmetic at the ordinary priority, so that every thread a benchmark
// measures competes for a core as it does on a robot's computer that also
// runs its control stack, cameras and recorder. Stopped and joined on
// destruction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/thread.hpp"

namespace teleop_bench {

class CoreLoad {
 public:
  CoreLoad() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      auto t = teleop::util::NamedThread::spawn("bench-load-" + std::to_string(i), [this, i] {
        std::uint64_t x = i + 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          benchmark::DoNotOptimize(x);
        }
      });
      if (t.joinable()) spinners_.push_back(std::move(t));
    }
  }
  ~CoreLoad() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& t : spinners_) t.join();
  }
  CoreLoad(const CoreLoad&) = delete;
  CoreLoad& operator=(const CoreLoad&) = delete;

  // How many spinners started (the counter a benchmark reports beside its figures).
  std::size_t threads() const { return spinners_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<teleop::util::NamedThread> spinners_;
};

}  // namespace teleop_bench
