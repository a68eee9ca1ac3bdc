/*
 * Holds the percentile arithmetic behind the header's two rules, plus the selection both
 * unsorted-sample entry points share. SampleWindow keeps a ring buffer: in_order rotates it at
 * next_, the slot the next push overwrites. p95_of and window_percentile each pick an index by
 * their rule, then call select. select orders a copy only as far as that index.
 */
#include "protocol/percentile.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/numeric.hpp"

namespace teleop::protocol::stats {

// Before the window fills, next_ is 0 and the first insert takes everything. For example, with
// capacity 3 after pushing 1, 2, 3, 4, buf_ is [4,2,3] with next_ 1, and the result is [2,3,4].
std::vector<double> SampleWindow::in_order() const {
  std::vector<double> out;
  out.reserve(buf_.size());
  out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(next_), buf_.end());
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

std::size_t p95_index(std::size_t n) noexcept {
  const auto i = util::saturating_cast<std::uint64_t>(0.95 * static_cast<double>(n));
  return static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, i));
}

// For n = 10 and q = 0.5, ceil(5) is 5, giving index 4.
std::size_t nearest_rank_index(std::size_t n, double q) noexcept {
  const auto k = util::saturating_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n)));
  return static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, std::max<std::uint64_t>(k, 1) - 1));
}

double p95(std::span<const double> sorted) noexcept {
  // Returning here matters: with n = 0, n - 1 in p95_index would wrap.
  if (sorted.empty()) return 0.0;
  return sorted[p95_index(sorted.size())];
}

namespace {

// The value the index-th place of an ascending (NaN last) order of `samples`
// holds. Selection gives the same value a full sort would, without sorting
// everything; windows up to 512 samples are copied onto the stack.
double select(std::span<const double> samples, std::size_t index) {
  constexpr std::size_t kStack = 512;
  auto pick = [index](double* first, double* last) {
    // nth_element reorders its range, so it works on a copy and the caller's samples are left
    // unchanged.
    std::nth_element(first, first + index, last, util::NanLast{});
    return first[index];
  };
  if (samples.size() <= kStack) {
    std::array<double, kStack> buf{};
    std::copy(samples.begin(), samples.end(), buf.begin());
    return pick(buf.data(), buf.data() + samples.size());
  }
  std::vector<double> buf(samples.begin(), samples.end());
  return pick(buf.data(), buf.data() + buf.size());
}

}  // namespace

double p95_of(std::span<const double> samples) {
  if (samples.empty()) return 0.0;
  return select(samples, p95_index(samples.size()));
}

double window_percentile(std::span<const double> samples, double q) {
  if (samples.empty()) return 0.0;
  return select(samples, nearest_rank_index(samples.size(), q));
}

}  // namespace teleop::protocol::stats
