// The memory search mode's background side: keeps the in-memory copy (store.h) current by
// following the database's change stream, and says whether the copy may answer searches right now.
//
// One thread runs replication sessions one after another: connect, new temporary slot, copy in
// its snapshot, stream. A session that ends (lost stream, server restart, failover, missing setup)
// is followed by a new one after a growing wait. A second thread watches freshness: the copy
// answers only while the stream is connected and the server's keepalive answers show everything
// it had sent applied within the freshness bound; otherwise searches go to the database. Each
// switch between the two is one service-log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "matching/collect.h"
#include "matching/region.h"
#include "memory/store.h"
#include "pg/settings.h"
#include "util/result.h"

namespace velmor::memory {

// The replication connection's own URL; unset or empty: the database URL's settings.
inline constexpr const char* kReplicationUrlVariable = "VELMOR_REPLICATION_URL";

struct FollowerOptions {
  pg::ConnSettings settings;
  // How old the last proof of being current may be for the copy to answer.
  std::chrono::milliseconds freshness{1000};
  std::chrono::milliseconds probeInterval{100};
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds maxRetry{30000};
};

class Follower {
 public:
  explicit Follower(FollowerOptions options);
  ~Follower();  // stops and joins
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  void start();
  // Ends the session under way and joins the threads. Idempotent.
  void stop();

  // Runs the search on the copy when it may answer now; false when the caller must ask the
  // database instead (nothing was added to `out` then).
  bool search(const matching::Trip& trip, int64_t thresholdMicros,
              matching::MatchCollector& out) const;

  // Whether searches are answered from memory right now.
  bool current() const;
  Store::Stats stats() const { return store_.stats(); }
  // Seconds since the last proof of being current; infinite while the stream is down.
  double lagSeconds() const;

 private:
  class Handler;
  void runSessions();
  void watch();
  bool freshNow() const;
  void switchTo(bool current, const std::string& why);
  void sleepFor(std::chrono::milliseconds d);

  FollowerOptions options_;
  Store store_;

  std::atomic<bool> streaming_{false};
  std::atomic<int64_t> caughtUpAt_{0};  // steady-clock ns of the last proof of being current
  std::atomic<bool> answering_{false};  // what the watcher last decided (and logged)
  std::atomic<int64_t> copyStartedAt_{0};  // steady-clock ns
  std::atomic<bool> newCopy_{false};    // the next switch to memory follows a fresh copy

  std::mutex switchMu_;  // one switch (and its line) at a time
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  void* session_ = nullptr;  // the replication::Session running, under mu_
  std::thread sessions_;
  std::thread watcher_;
};

}  // namespace velmor::memory
