#pragma once
// The nearest-rank percentile of a benchmark's samples (p in [0, 1]); 0 for
// none. Sorts the caller's copy, so a run's samples can be asked twice.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace teleop_bench {

inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(
      std::min<double>(static_cast<double>(v.size() - 1), std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

}  // namespace teleop_bench
