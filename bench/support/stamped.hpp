#pragma once
// Messages that carry their send instant in their first bytes, and the
// latencies of those received, for the benchmarks that time one lane.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace teleop_bench {

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 64 bytes, the first eight the steady clock's instant of the call.
inline std::vector<std::uint8_t> stamped_message() {
  std::vector<std::uint8_t> m(64, 0x2a);
  const auto t = steady_now_ns();
  std::memcpy(m.data(), &t, sizeof t);
  return m;
}

// Microseconds from each received message's stamp; noted from the
// receiving thread, read once the run is over.
struct StampedLatencies {
  std::mutex m;
  std::vector<double> us;
  void note(const std::uint8_t* p, std::size_t n) {
    if (n < sizeof(std::int64_t)) return;
    std::int64_t sent = 0;
    std::memcpy(&sent, p, sizeof sent);
    const double v = static_cast<double>(steady_now_ns() - sent) / 1000.0;
    std::lock_guard<std::mutex> lock(m);
    us.push_back(v);
  }
  void note(const std::vector<std::uint8_t>& d) { note(d.data(), d.size()); }
  std::vector<double> take() {
    std::lock_guard<std::mutex> lock(m);
    return us;
  }
  std::vector<double> sorted() {
    auto v = take();
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace teleop_bench
