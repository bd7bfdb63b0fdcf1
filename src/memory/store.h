// The memory copy of what the candidate statement reads: the open rides, every user and every
// vehicle, kept current by the logical replication stream, and the search over it. A search feeds
// a MatchCollector exactly the candidate rows the statement would return for rides near both ends
// of the trip (and every ride the index cannot place), so the collector's test decides as it does
// for the database's rows.
//
// One writer (the replication thread: load, apply, purgeBefore) and any number of searchers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "matching/collect.h"
#include "matching/region.h"
#include "replication/pgoutput.h"
#include "replication/stream.h"
#include "util/result.h"

namespace velmor::memory {

struct Data;  // the copy itself (store.cpp)

class Store {
 public:
  static constexpr const char* kPublication = "velmor_memory";

  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the contents with the snapshot's, after checking the publication and the tables'
  // shape. Searches answer kNotReady from the start of the load until it succeeds.
  Result<bool> load(replication::SnapshotReader& reader);

  // One decoded change. An error means the copy can no longer follow the stream (a needed column
  // changed, a value it cannot resolve): load again.
  Result<bool> apply(const replication::Message& m);

  enum class Answer { kAnswered, kNotReady };
  // Feeds `out` the candidate rows of the rides near both ends of `trip` whose start time passes
  // the threshold as the server compares it. kNotReady: not loaded, or a transaction too large
  // to buffer is being applied.
  Answer search(const matching::Trip& trip, int64_t thresholdMicros,
                matching::MatchCollector& out) const;

  // Drops rides that started more than 48 h before the threshold: they cannot enter the window
  // again however the local wall clock or the system clock steps.
  void purgeBefore(int64_t thresholdMicros);

  struct Stats {
    uint64_t rides = 0;     // open rides held
    uint64_t users = 0;
    uint64_t vehicles = 0;
    uint64_t bytes = 0;     // the copy's own accounting of its heap use
  };
  Stats stats() const;

 private:
  // Writer-preferring: a writer takes the turnstile and then waits for the searchers inside;
  // new searchers queue at the turnstile meanwhile, so a steady stream of them cannot starve it.
  class ReadLock {
   public:
    explicit ReadLock(const Store& s);
   private:
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteLock {
   public:
    explicit WriteLock(Store& s) : turnstile_(s.turnstile_), lock_(s.mutex_) {}
   private:
    std::lock_guard<std::mutex> turnstile_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  mutable std::mutex turnstile_;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Data> data_;
  // Written under the write lock; read by searches under the read lock.
  bool loaded_ = false;
  bool midTransaction_ = false;
};

}  // namespace velmor::memory
