// The service's own measurements and the calls that record them: HTTP requests, the database
// pool, searches and readiness. Each call is a few relaxed atomic additions on the caller's
// shard, cheap enough for every request. Nothing here knows the HTTP, database or search code;
// they call in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Collectable;
}

namespace velmor::metrics {

// ---- HTTP requests of the public listener.
enum class Route : uint8_t { kHealth, kFind, kOther };
Route routeOf(std::string_view path);
void requestStarted();
void requestFinished(Route route, int status, std::chrono::nanoseconds elapsed);

// ---- The database pool.
enum class CloseReason : uint8_t { kLifetime, kIdle, kFailedCheck, kError, kShutdown };
void borrowWaited(std::chrono::nanoseconds waited);
void connectionOpened();
void connectionClosed(CloseReason reason, uint64_t count = 1);
void connectFailed();

// The pool's connections right now, read at scrape time from whoever owns the pool.
struct PoolGauges {
  int64_t idle = 0, inUse = 0, opening = 0, max = 0, waiting = 0;
};
void setPoolGauges(std::function<PoolGauges()> read);

// ---- Searches.
enum class SearchMode : uint8_t { kFull, kNearby, kMemory };
enum class SearchOutcome : uint8_t { kAnswered, kDatabaseError, kEncodingError };
void searchFinished(SearchMode mode, SearchOutcome outcome);
void searchRead(uint64_t rows, uint64_t matches);
void scanError();
// A nearby search that ran without the ride index.
void searchFellBack();
// The memory mode's copy, read at scrape time.
struct MemoryGauges {
  bool current = false;
  uint64_t openRides = 0;
  double lagSeconds = 0;
};
void setMemoryGauges(std::function<MemoryGauges()> read);

// ---- Readiness: 1 while the database answers the probe, 0 otherwise.
void setReady(bool ready);

// Everything above, the process's own figures and the build, for a Prometheus text serializer.
std::shared_ptr<prometheus::Collectable> collectable();
// The exposition text (format 0.0.4) of everything above.
std::string exposition();

}  // namespace velmor::metrics
