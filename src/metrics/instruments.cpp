/*
 * Implements the sharded cells behind the counters, gauges and histograms: a thread adds to its
 * own shard, and a reader sums the shards without stopping the writers. A histogram series is a
 * run of bucket cells followed by one sum cell; an observation touches one bucket, and snapshot()
 * makes the counts cumulative.
 */
#include "metrics/instruments.h"

#include <algorithm>
#include <cmath>

namespace velmor::metrics {

std::size_t shardIndex() {
  static std::atomic<std::size_t> next{0};
  // Threads take shards in turn, so the seventeenth shares shard 0 with the first. Totals stay
  // exact, as the cells are atomic; only contention grows.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

CellBlock::CellBlock(std::size_t size) : size_(size), shards_(new Shard[kShards]) {
  // Each shard's cells are padded to whole cache lines, so no two shards share one.
  const std::size_t padded = (size + 7) / 8 * 8 + 8;
  for (std::size_t s = 0; s < kShards; ++s) {
    shards_[s].cells.reset(new std::atomic<uint64_t>[padded]);
    for (std::size_t i = 0; i < padded; ++i) {
      shards_[s].cells[i].store(0, std::memory_order_relaxed);
    }
  }
}

uint64_t CellBlock::sum(std::size_t cell) const {
  uint64_t total = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    total += shards_[s].cells[cell].load(std::memory_order_relaxed);
  }
  return total;
}

HistogramVec::HistogramVec(std::size_t series, std::vector<double> bounds, double resolution)
    : bounds_(std::move(bounds)),
      resolution_(resolution),
      stride_(bounds_.size() + 2),
      cells_(series * (bounds_.size() + 2)) {
  for (double b : bounds_)
    scaledBounds_.push_back(static_cast<uint64_t>(std::llround(b / resolution)));
}

void HistogramVec::observe(std::size_t series, uint64_t value) {
  // Prometheus buckets are "less than or equal to" their bound.
  auto bucket = static_cast<std::size_t>(
      std::lower_bound(scaledBounds_.begin(), scaledBounds_.end(), value) - scaledBounds_.begin());
  // With scaled bounds 100 and 500, the value 500 gives bucket 1 and 501 gives bucket 2, the +Inf
  // one; the sum then sits in cell 3 of the series.
  std::size_t base = series * stride_;
  cells_.add(base + bucket);
  cells_.add(base + stride_ - 1, value);
}

HistogramVec::Snapshot HistogramVec::snapshot(std::size_t series) const {
  Snapshot out;
  std::size_t base = series * stride_;
  uint64_t running = 0;
  for (std::size_t b = 0; b <= bounds_.size(); ++b) {
    running += cells_.sum(base + b);
    out.cumulative.push_back(running);
  }
  out.sum = static_cast<double>(cells_.sum(base + stride_ - 1)) * resolution_;
  return out;
}

}  // namespace velmor::metrics
