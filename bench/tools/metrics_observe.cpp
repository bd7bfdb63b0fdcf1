// What one histogram observation costs with several threads observing at once: prometheus-cpp
// 1.0's Histogram (a mutex per observation) against the service's sharded instruments.
//   metrics-observe [threads...]   (default: 1 2 4)
#include "metrics/instruments.h"

#include <prometheus/histogram.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kObservations = 5'000'000;

template <class Observe>
double nsPerObservation(int threads, Observe observe) {
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&observe, t] {
      for (uint64_t i = 0; i < kObservations; ++i)
        observe((i * 7919 + static_cast<uint64_t>(t)) % 20000000);
    });
  }
  for (auto& th : pool) th.join();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / kObservations;  // wall time per observation of one thread
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 4};
  const std::vector<double> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                      0.25,   0.5,   1,      2.5,   5,    10,    15};
  std::printf(
      "threads  prometheus-cpp Histogram::Observe  sharded HistogramVec::observe  (ns per "
      "observation, wall)\n");
  for (int threads : counts) {
    prometheus::Histogram library(bounds);
    velmor::metrics::HistogramVec ours(1, bounds, 1e-9);
    double a = nsPerObservation(threads, [&](uint64_t ns) { library.Observe(ns * 1e-9); });
    double b = nsPerObservation(threads, [&](uint64_t ns) { ours.observe(0, ns); });
    std::printf("%7d  %33.1f  %29.1f\n", threads, a, b);
  }
}
