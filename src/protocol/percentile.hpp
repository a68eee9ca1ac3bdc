#pragma once
// Sample windows and the two percentile rules the statistics records use.
//
// Two rules exist on purpose and must not be merged: the truncating rule
// (`p95`) and the nearest-rank rule (`window_percentile`) pick different
// samples exactly when 0.95 x n is whole (n = 20: index 19 vs 18; n = 100:
// 95 vs 94). Each record key names which rule it uses.
//
// NaN samples sort after every number (util::NanLast), so a window that holds
// NaN keeps the sort's contract and a NaN only surfaces at the top ranks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace teleop::protocol::stats {

// A bounded list of the most recent samples. Adding to a full window
// overwrites the oldest one. Only the set of samples matters to the
// percentile rules, so `samples()` is storage order, not arrival order.
// The storage is reserved at construction, so adding never allocates.
class SampleWindow {
 public:
  explicit SampleWindow(std::size_t capacity) : capacity_(capacity) { buf_.reserve(capacity); }
  // Copies keep the full reservation (a plain vector copy would not).
  SampleWindow(const SampleWindow& o) : capacity_(o.capacity_), next_(o.next_) {
    buf_.reserve(capacity_);
    buf_.assign(o.buf_.begin(), o.buf_.end());
  }
  SampleWindow& operator=(const SampleWindow& o) {
    if (this != &o) {
      capacity_ = o.capacity_;
      next_ = o.next_;
      buf_.reserve(capacity_);
      buf_.assign(o.buf_.begin(), o.buf_.end());
    }
    return *this;
  }
  SampleWindow(SampleWindow&&) noexcept = default;
  SampleWindow& operator=(SampleWindow&&) noexcept = default;

  void push(double v) {
    if (capacity_ == 0) return;
    if (buf_.size() < capacity_) {
      buf_.push_back(v);
      return;
    }
    buf_[next_] = v;
    next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
  }

  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<const double> samples() const noexcept { return buf_; }

  // The samples oldest first (copies; for inspection and tests).
  std::vector<double> in_order() const;

 private:
  std::size_t capacity_;
  std::vector<double> buf_;
  std::size_t next_ = 0;  // slot of the oldest sample once full
};

// Index rules, exposed so integer-sample users (the round-trip prober) apply
// exactly the same arithmetic. Both require n > 0.
//   truncating:   min(n - 1, trunc(0.95 x n))
//   nearest rank: min(n - 1, max(k, 1) - 1), k = ceil(q x n) as unsigned
//                 (a negative or NaN product gives 0)
std::size_t p95_index(std::size_t n) noexcept;
std::size_t nearest_rank_index(std::size_t n, double q) noexcept;

// The truncating 95th percentile of samples already sorted ascending;
// 0.0 for no samples.
double p95(std::span<const double> sorted) noexcept;

// The truncating 95th percentile of unsorted samples (a copy is ordered; the
// input is left alone); 0.0 for no samples.
double p95_of(std::span<const double> samples);
inline double p95_of(const SampleWindow& w) { return p95_of(w.samples()); }

// The nearest-rank q-th percentile of unsorted samples (a copy is ordered;
// the window is left alone); 0.0 for no samples.
double window_percentile(std::span<const double> samples, double q);
inline double window_percentile(const SampleWindow& w, double q) { return window_percentile(w.samples(), q); }

}  // namespace teleop::protocol::stats
