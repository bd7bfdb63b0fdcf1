// Counters and histograms that requests update without sharing a lock or a cache line: each
// thread adds to its own shard with relaxed atomics, and a scrape sums the shards. A scrape may
// see an observation's bucket before its sum; Prometheus tolerates that, as its own clients do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmor::metrics {

// Threads are spread over this many shards; the I/O and database threads are far fewer.
inline constexpr std::size_t kShards = 16;

// The calling thread's shard, fixed at its first use.
std::size_t shardIndex();

// `size` 64-bit cells, one copy per shard. Signed changes wrap, so a gauge raised on one shard and
// lowered on another still sums right.
class CellBlock {
 public:
  explicit CellBlock(std::size_t size);
  void add(std::size_t cell, uint64_t n = 1) {
    shards_[shardIndex()].cells[cell].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t sum(std::size_t cell) const;
  std::size_t size() const { return size_; }

 private:
  struct alignas(64) Shard {
    std::unique_ptr<std::atomic<uint64_t>[]> cells;
  };
  std::size_t size_;
  std::unique_ptr<Shard[]> shards_;
};

// A labelled set of counters: `series` counters indexed by the caller's label combination.
class CounterVec {
 public:
  explicit CounterVec(std::size_t series) : cells_(series) {}
  void inc(std::size_t series, uint64_t n = 1) { cells_.add(series, n); }
  uint64_t value(std::size_t series) const { return cells_.sum(series); }
  std::size_t size() const { return cells_.size(); }

 private:
  CellBlock cells_;
};

// An up-down count summed over the shards (requests in progress).
class ShardedGauge {
 public:
  ShardedGauge() : cells_(1) {}
  void add(int64_t n) { cells_.add(0, static_cast<uint64_t>(n)); }
  int64_t value() const { return static_cast<int64_t>(cells_.sum(0)); }

 private:
  CellBlock cells_;
};

// A labelled set of histograms sharing one list of upper bounds. Sums are kept in units of
// `resolution` (1e-9 for seconds observed in nanoseconds, 1 for counts) as integers, so that
// adding never needs a compare-and-swap loop.
class HistogramVec {
 public:
  HistogramVec(std::size_t series, std::vector<double> bounds, double resolution);
  // `value` in the units of the bounds divided by the resolution: nanoseconds for seconds.
  void observe(std::size_t series, uint64_t value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot snapshot(std::size_t series) const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> scaledBounds_;  // bounds in resolution units
  double resolution_;
  std::size_t stride_;  // bounds + 1 buckets + 1 sum per series
  CellBlock cells_;
};

}  // namespace velmor::metrics
