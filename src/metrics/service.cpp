/*
 * Records what the service does and turns it into Prometheus metric families on demand. The
 * functions called as requests, connections and searches proceed only update atomics in one
 * process-wide Instruments. A scrape, through collectable() or exposition(), runs Collect(), which
 * reads those cells, calls the registered pool and memory readers and appends the process
 * families. Enum values serve as array indexes, so the name arrays, the cell layout and the enums
 * must keep the same order. Nothing is frozen during a scrape, so its families may differ by
 * updates that land between their reads.
 */
#include "metrics/service.h"

#include "metrics/instruments.h"
#include "metrics/process.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "unknown"
#endif
#ifndef VELMOR_REVISION
#define VELMOR_REVISION "unknown"
#endif

namespace velmor::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Indexed by Route's numeric value, both when a request is recorded and when labels are written,
// so the order must follow the enum and a new route needs a name here.
constexpr std::array<const char*, 3> kRouteNames = {"health", "find", "other"};
// Status codes 0 to 599; anything else is counted as 0, which no handler writes.
constexpr std::size_t kCodes = 600;
// Position i names the CloseReason whose value is i; a reordered entry would relabel the counts
// without any error.
constexpr std::array<const char*, 5> kCloseReasons = {"lifetime", "idle", "failed_check", "error",
                                                      "shutdown"};
// The memory mode must stay last: Collect() leaves it out by stopping one mode early, so a mode
// added after it would be hidden in its place.
constexpr std::array<const char*, 3> kModes = {"full", "nearby", "memory"};
constexpr std::array<const char*, 3> kOutcomes = {"answered", "database_error", "encoding_error"};

// Seconds, from half a millisecond to the request deadline of 15 s.
const std::vector<double> kRequestSeconds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    15};
const std::vector<double> kWaitSeconds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                          0.1,    0.5,    1,     5,     10};
// The bound 0 gives searches that read nothing a bucket of their own; a search reading 11 rows
// lands in the bucket up to 100.
const std::vector<double> kRowCounts = {0, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
const std::vector<double> kMatchCounts = {0, 1, 2, 5, 10, 20, 50, 100, 500, 1000};

// Two-label counters are flattened into one row of cells: requests has 3 * 600 = 1800, and route 1
// with code 404 sits at 1 * 600 + 404 = 1004. The resolution 1e-9 lets durations be observed as
// whole nanoseconds and exported as seconds; plain counts use 1.
struct Instruments {
  CounterVec requests{kRouteNames.size() * kCodes};
  HistogramVec requestSeconds{kRouteNames.size(), kRequestSeconds, 1e-9};
  ShardedGauge inProgress;

  HistogramVec borrowWaitSeconds{1, kWaitSeconds, 1e-9};
  CounterVec opened{1};
  CounterVec closed{kCloseReasons.size()};
  CounterVec connectFailures{1};

  CounterVec searches{kModes.size() * kOutcomes.size()};
  HistogramVec rows{1, kRowCounts, 1};
  HistogramVec matches{1, kMatchCounts, 1};
  CounterVec scanErrors{1};
  CounterVec fallbacks{1};

  std::atomic<int> ready{-1};  // -1 until the first probe: not exported
  std::mutex poolMu;           // scrape-time only
  std::function<PoolGauges()> pool;
  std::function<MemoryGauges()> memory;  // set only in the memory mode, under poolMu
};

// The first call builds the instruments, and threads racing to make it are held until one has
// finished. It copies the bound lists above, so it must come after this file's static
// initialisation.
Instruments& instruments() {
  static Instruments* i = new Instruments();  // never destroyed: threads may record at exit
  return *i;
}

ClientMetric::Label label(std::string name, std::string value) {
  return ClientMetric::Label{std::move(name), std::move(value)};
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void addCounter(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

void addGauge(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

// The count and the +Inf bucket both come from the last cumulative value, so they agree even while
// other threads observe. The sum is read after the buckets and may already include an observation
// they miss.
void addHistogram(MetricFamily& f, const HistogramVec& h, std::size_t series,
                  std::vector<ClientMetric::Label> labels = {}) {
  auto snap = h.snapshot(series);
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = snap.cumulative.back();
  m.histogram.sample_sum = snap.sum;
  for (std::size_t b = 0; b < h.bounds().size(); ++b) {
    m.histogram.bucket.push_back({snap.cumulative[b], h.bounds()[b]});
  }
  m.histogram.bucket.push_back({snap.cumulative.back(), std::numeric_limits<double>::infinity()});
  f.metric.push_back(std::move(m));
}

// Series a dashboard expects from the start, exported at 0 before anything happened.
bool alwaysShown(std::size_t route, std::size_t code) {
  switch (static_cast<Route>(route)) {
    case Route::kHealth:
      return code == 200;
    case Route::kFind:
      return code == 200 || code == 400 || code == 500;
    case Route::kOther:
      return code == 404;
  }
  return false;
}

class ServiceCollectable final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    Instruments& in = instruments();
    std::vector<MetricFamily> out;

    auto requests = family("velmor_http_requests_total",
                           "HTTP requests answered on the public port, by route and status code.",
                           MetricType::Counter);
    for (std::size_t r = 0; r < kRouteNames.size(); ++r) {
      for (std::size_t c = 0; c < kCodes; ++c) {
        uint64_t n = in.requests.value(r * kCodes + c);
        // Untouched combinations are skipped, which cuts the 1800 possible series down to those
        // used plus the five expected ones.
        if (n == 0 && !alwaysShown(r, c)) continue;
        addCounter(requests, static_cast<double>(n),
                   {label("code", std::to_string(c)), label("route", kRouteNames[r])});
      }
    }
    out.push_back(std::move(requests));

    auto seconds =
        family("velmor_http_request_duration_seconds",
               "Time from a request's head to its reply, by route.", MetricType::Histogram);
    for (std::size_t r = 0; r < kRouteNames.size(); ++r) {
      addHistogram(seconds, in.requestSeconds, r, {label("route", kRouteNames[r])});
    }
    out.push_back(std::move(seconds));

    auto inProgress = family("velmor_http_requests_in_progress",
                             "Requests on the public port being answered.", MetricType::Gauge);
    addGauge(inProgress, static_cast<double>(in.inProgress.value()));
    out.push_back(std::move(inProgress));

    PoolGauges pool;
    {
      // The pool reader runs with poolMu held, so setPoolGauges() waits for a running read: once
      // it returns, the previous reader is no longer in use. The reader must therefore not call
      // setPoolGauges() or setMemoryGauges(), which lock the same mutex. With no reader set, the
      // gauges show PoolGauges' initial values.
      std::lock_guard lock(in.poolMu);
      if (in.pool) pool = in.pool();
    }
    auto conns = family("velmor_db_pool_connections", "Database connections of the pool, by state.",
                        MetricType::Gauge);
    addGauge(conns, static_cast<double>(pool.idle), {label("state", "idle")});
    addGauge(conns, static_cast<double>(pool.inUse), {label("state", "in_use")});
    addGauge(conns, static_cast<double>(pool.opening), {label("state", "opening")});
    out.push_back(std::move(conns));
    auto max = family("velmor_db_pool_max_connections",
                      "The most database connections the pool opens.", MetricType::Gauge);
    addGauge(max, static_cast<double>(pool.max));
    out.push_back(std::move(max));
    auto waiting = family("velmor_db_pool_waiting_borrowers",
                          "Searches waiting for a database connection.", MetricType::Gauge);
    addGauge(waiting, static_cast<double>(pool.waiting));
    out.push_back(std::move(waiting));

    auto wait = family("velmor_db_pool_borrow_wait_seconds",
                       "Waits for a connection while all the pool's connections were lent.",
                       MetricType::Histogram);
    addHistogram(wait, in.borrowWaitSeconds, 0);
    out.push_back(std::move(wait));
    auto opened = family("velmor_db_pool_connections_opened_total", "Database connections opened.",
                         MetricType::Counter);
    addCounter(opened, static_cast<double>(in.opened.value(0)));
    out.push_back(std::move(opened));
    auto closed = family("velmor_db_pool_connections_closed_total",
                         "Database connections closed, by reason.", MetricType::Counter);
    for (std::size_t i = 0; i < kCloseReasons.size(); ++i) {
      addCounter(closed, static_cast<double>(in.closed.value(i)),
                 {label("reason", kCloseReasons[i])});
    }
    out.push_back(std::move(closed));
    auto failures =
        family("velmor_db_pool_connect_failures_total",
               "Attempts to open a database connection that failed.", MetricType::Counter);
    addCounter(failures, static_cast<double>(in.connectFailures.value(0)));
    out.push_back(std::move(failures));

    auto searches = family("velmor_searches_total", "Match searches, by mode and outcome.",
                           MetricType::Counter);
    std::function<MemoryGauges()> memory;
    {
      std::lock_guard lock(in.poolMu);
      // Copied under the lock and called below without it. This one copy decides both which modes
      // are listed and whether the memory families appear, so a change during the scrape cannot
      // show one without the other.
      memory = in.memory;
    }
    // The memory mode's series only where it runs, so that the other modes' exposition stays.
    const std::size_t modes = memory ? kModes.size() : kModes.size() - 1;
    for (std::size_t m = 0; m < modes; ++m) {
      for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
        // Cell 5 is mode 1, outcome 2: nearby with encoding_error. The pairs of a listed mode are
        // exported even at 0.
        addCounter(searches, static_cast<double>(in.searches.value(m * kOutcomes.size() + o)),
                   {label("mode", kModes[m]), label("outcome", kOutcomes[o])});
      }
    }
    out.push_back(std::move(searches));
    auto rows = family("velmor_search_rows", "Candidate rows a search read from the database.",
                       MetricType::Histogram);
    addHistogram(rows, in.rows, 0);
    out.push_back(std::move(rows));
    auto matches =
        family("velmor_search_matches", "Matches a search answered with.", MetricType::Histogram);
    addHistogram(matches, in.matches, 0);
    out.push_back(std::move(matches));
    auto scan = family("velmor_search_scan_errors_total",
                       "Candidate rows that could not be read (a Scan error line each).",
                       MetricType::Counter);
    addCounter(scan, static_cast<double>(in.scanErrors.value(0)));
    out.push_back(std::move(scan));
    auto fallbacks = family("velmor_search_index_fallbacks_total",
                            "Nearby searches that ran without the ride index (a table scan).",
                            MetricType::Counter);
    addCounter(fallbacks, static_cast<double>(in.fallbacks.value(0)));
    out.push_back(std::move(fallbacks));
    if (memory) {
      MemoryGauges g = memory();
      auto current = family("velmor_memory_current",
                            "1 while searches are answered from the in-memory copy, 0 while they "
                            "go to the database.",
                            MetricType::Gauge);
      addGauge(current, g.current ? 1 : 0);
      out.push_back(std::move(current));
      auto held = family("velmor_memory_open_rides", "Open rides held by the in-memory copy.",
                         MetricType::Gauge);
      addGauge(held, static_cast<double>(g.openRides));
      out.push_back(std::move(held));
      auto lag = family("velmor_memory_lag_seconds",
                        "Age of the last proof that the copy had applied everything the server "
                        "had sent (+Inf while the stream is down).",
                        MetricType::Gauge);
      addGauge(lag, g.lagSeconds);
      out.push_back(std::move(lag));
    }

    // Loaded once, so the value tested is the value exported even if setReady() runs in between.
    if (int ready = in.ready.load(std::memory_order_relaxed); ready >= 0) {
      auto f =
          family("velmor_ready", "1 while the database answers the readiness probe, 0 otherwise.",
                 MetricType::Gauge);
      addGauge(f, ready);
      out.push_back(std::move(f));
    }

    auto build = family("velmor_build_info", "The running build; always 1.", MetricType::Gauge);
    addGauge(build, 1, {label("revision", VELMOR_REVISION), label("version", VELMOR_VERSION)});
    out.push_back(std::move(build));

    appendProcessFamilies(out);
    return out;
  }
};

}  // namespace

// Compares the whole path, so "/health/" counts as other. Unknown paths share one label, so
// clients cannot add series by inventing them.
Route routeOf(std::string_view path) {
  if (path == "/health") return Route::kHealth;
  if (path == "/matching/find") return Route::kFind;
  return Route::kOther;
}

// Needs exactly one requestFinished() for each call, or the gauge drifts for good. The two may run
// on different threads, since the shards' wrapped values still add up to the true difference.
void requestStarted() { instruments().inProgress.add(1); }

void requestFinished(Route route, int status, std::chrono::nanoseconds elapsed) {
  Instruments& in = instruments();
  auto r = static_cast<std::size_t>(route);
  auto code = status >= 0 && static_cast<std::size_t>(status) < kCodes
                  ? static_cast<std::size_t>(status)
                  : 0;
  in.requests.inc(r * kCodes + code);
  // A negative time is raised to 0, because the unsigned cast would turn -1 ns into a number near
  // 2^64, which would land in the +Inf bucket and spoil the sum.
  in.requestSeconds.observe(r, static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())));
  in.inProgress.add(-1);
}

void borrowWaited(std::chrono::nanoseconds waited) {
  instruments().borrowWaitSeconds.observe(
      0, static_cast<uint64_t>(std::max<int64_t>(0, waited.count())));
}
void connectionOpened() { instruments().opened.inc(0); }
void connectionClosed(CloseReason reason, uint64_t count) {
  instruments().closed.inc(static_cast<std::size_t>(reason), count);
}
void connectFailed() { instruments().connectFailures.inc(0); }

void setPoolGauges(std::function<PoolGauges()> read) {
  Instruments& in = instruments();
  std::lock_guard lock(in.poolMu);
  in.pool = std::move(read);
}

// The index must match the one Collect() uses, mode first and then outcome. Memory searches are
// counted even while no memory reader is set, but are exported only once one is.
void searchFinished(SearchMode mode, SearchOutcome outcome) {
  instruments().searches.inc(static_cast<std::size_t>(mode) * kOutcomes.size() +
                             static_cast<std::size_t>(outcome));
}
void searchRead(uint64_t rows, uint64_t matches) {
  Instruments& in = instruments();
  in.rows.observe(0, rows);
  in.matches.observe(0, matches);
}
void scanError() { instruments().scanErrors.inc(0); }
// Setting a reader also brings the memory mode's search counters into the exposition; an empty
// function hides them again together with the memory gauges.
void setMemoryGauges(std::function<MemoryGauges()> read) {
  std::lock_guard lock(instruments().poolMu);
  instruments().memory = std::move(read);
}

void searchFellBack() { instruments().fallbacks.inc(0); }

// The first call makes velmor_ready appear at all. Relaxed order is enough, because no other data
// is published through this flag.
void setReady(bool ready) { instruments().ready.store(ready ? 1 : 0, std::memory_order_relaxed); }

// Callers share one object, built on first use; it holds no figures itself and reads the
// instruments afresh at each Collect().
std::shared_ptr<prometheus::Collectable> collectable() {
  static auto c = std::make_shared<ServiceCollectable>();
  return c;
}

std::string exposition() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, collectable()->Collect());
  return out.str();
}

}  // namespace velmor::metrics
