// Steady searches from a few client threads, and a watcher that samples how many server
// connections the service holds: what the fault tests run while they stop, start and promote
// database servers under the service.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/rides.h"
#include "support/service.h"
#include "support/wait.h"

namespace velmor::testing {

struct Outcome {
  std::chrono::steady_clock::time_point sent, done;
  std::optional<HttpResponse> reply;  // nullopt: no complete reply
};

// A few clients that each search, on a fresh connection, again and again until stopped.
class SearchLoad {
 public:
  explicit SearchLoad(int clients, std::string target = kNearRidesSearch);
  ~SearchLoad() { stop(); }
  SearchLoad(const SearchLoad&) = delete;
  SearchLoad& operator=(const SearchLoad&) = delete;
  // Stops the clients and returns every outcome so far, in the order they finished.
  std::vector<Outcome> stop();
  // How many outcomes so far satisfy `pred`: lets a test wait for events rather than for time.
  template <class Pred>
  int count(Pred pred) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Outcome& o : outcomes_) n += pred(o) ? 1 : 0;
    return n;
  }

 private:
  std::string request_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

// Samples, every few milliseconds, the server connections that carry `appName` on each server
// (one connection string per server; a server that is down counts 0 until it is back).
class ConnectionCounter {
 public:
  ConnectionCounter(std::vector<std::string> serverUrls, std::string appName);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;
  int max() const { return max_; }  // the largest sum over all servers in one sample
  int current() const { return current_; }
  int current(std::size_t server) const { return perServer_[server]; }
  int samples() const { return samples_; }  // sweeps in which some server answered
  // Waits until `done` holds for a sample taken after the call (false when `limit` passes first).
  template <class Pred>
  bool waitFor(Pred done, std::chrono::milliseconds limit) const {
    int seen = sweeps_;
    return pollUntil(
        limit,
        [&] {
          if (sweeps_ == seen) return false;
          seen = sweeps_;
          return done(*this);
        },
        std::chrono::milliseconds(2));
  }

 private:
  void run();

  std::vector<std::string> urls_;
  std::string appName_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0}, current_{0}, samples_{0}, sweeps_{0};
  std::vector<std::atomic<int>> perServer_;
  std::thread thread_;
};

}  // namespace velmor::testing
