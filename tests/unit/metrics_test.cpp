// The metrics instruments and the operations address: histogram buckets are "less than or equal",
// counts from many threads add up, the exposition is Prometheus text, VELMOR_OPS_ADDR parses as
// host:port and nothing else.
#include "metrics/instruments.h"
#include "metrics/service.h"
#include "ops/address.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmor {
namespace {

TEST(MetricsInstruments, HistogramBucketsHoldValuesUpToTheirBound) {
  // Two series with bounds in seconds; observations are in nanoseconds and the factor 1e-9
  // converts them.
  metrics::HistogramVec h(2, {0.001, 0.01, 0.1}, 1e-9);
  for (uint64_t ns : {0ull, 1000000ull, 1000001ull, 10000000ull, 100000001ull, 5000000000ull}) {
    h.observe(1, ns);
  }
  auto s = h.snapshot(1);
  // Cumulative counts: 0 and exactly 1 ms fall under the first bound, 1 ms plus 1 ns and exactly
  // 10 ms under the second, nothing more by 0.1 s, and the last two only in the unbounded bucket.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 4, 6}));
  EXPECT_NEAR(s.sum, 5.112000002, 1e-9);
  // Observing series 1 must leave its neighbour untouched.
  EXPECT_EQ(h.snapshot(0).cumulative, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(MetricsInstruments, CountsFromManyThreadsAddUp) {
  metrics::CounterVec c(3);
  metrics::ShardedGauge g;
  metrics::HistogramVec h(1, {10}, 1);
  constexpr int kThreads = 24, kEach = 20000;  // more threads than shards
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.inc(static_cast<std::size_t>(t % 3));
        g.add(1);
        h.observe(0, static_cast<uint64_t>(i % 20));
        g.add(-1);
      }
      // Twelve threads end at +1 and twelve at -1, so the total is 0 although single threads do
      // not balance.
      g.add(t % 2 == 0 ? 1 : -1);  // raised on some threads, lowered on others
    });
  }
  // Totals are read only after all threads have finished, which makes exact equality a fair
  // demand.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(0) + c.value(1) + c.value(2), uint64_t{kThreads} * kEach);
  // Eight of the 24 threads have t % 3 == 0, which gives 160000.
  EXPECT_EQ(c.value(0), uint64_t{kThreads / 3} * kEach);
  EXPECT_EQ(g.value(), 0);
  auto s = h.snapshot(0);
  EXPECT_EQ(s.cumulative.back(), uint64_t{kThreads} * kEach);
  // Values run from 0 to 19 and the bound 10 is inclusive, so 11 of every 20 land in the first
  // bucket: 264000 of 480000.
  EXPECT_EQ(s.cumulative[0], uint64_t{kThreads} * kEach * 11 / 20);
}

TEST(MetricsExposition, RecordedEventsShowInTheirSeries) {
  // Matches a whole line, newline to newline, so a value of 1 is not found inside 10.
  auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  std::string before = metrics::exposition();
  EXPECT_TRUE(has(before, "# TYPE velmor_http_requests_total counter")) << before;
  EXPECT_TRUE(has(before, "# TYPE velmor_http_request_duration_seconds histogram"));
  // The series is listed before this test records anything. Its value is left open because the
  // counters belong to the process.
  EXPECT_NE(before.find(R"(velmor_http_requests_total{code="200",route="health"} )"),
            std::string::npos);
  EXPECT_EQ(before.find("velmor_ready"), std::string::npos) << "no verdict before a probe";

  // Other tests in this process may have left requests counted: compared with the count before.
  auto inProgress = [](const std::string& text) {
    // The leading newline and trailing space tie the match to the sample line, not to a HELP or
    // TYPE line. A missing series reads as -1.
    const std::string key = "\nvelmor_http_requests_in_progress ";
    auto at = text.find(key);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
  };
  // Two starts and one finish leave one request in progress, hence the + 1 below.
  metrics::requestStarted();
  // 7 ms lies between the bounds 0.005 and 0.01, so the first bucket stays at 0 and the second
  // counts 1.
  metrics::requestFinished(metrics::routeOf("/matching/find"), 503, std::chrono::milliseconds(7));
  metrics::requestStarted();
  metrics::connectionClosed(metrics::CloseReason::kIdle, 2);
  metrics::searchFinished(metrics::SearchMode::kNearby, metrics::SearchOutcome::kEncodingError);
  metrics::setReady(true);
  std::string after = metrics::exposition();
  EXPECT_TRUE(has(after, R"(velmor_http_requests_total{code="503",route="find"} 1)")) << after;
  EXPECT_TRUE(
      has(after, R"(velmor_http_request_duration_seconds_bucket{route="find",le="0.01"} 1)"));
  EXPECT_TRUE(
      has(after, R"(velmor_http_request_duration_seconds_bucket{route="find",le="0.005"} 0)"));
  EXPECT_EQ(inProgress(after), inProgress(before) + 1);
  EXPECT_TRUE(has(after, R"(velmor_db_pool_connections_closed_total{reason="idle"} 2)"));
  EXPECT_TRUE(has(after, R"(velmor_searches_total{mode="nearby",outcome="encoding_error"} 1)"));
  EXPECT_TRUE(has(after, "velmor_ready 1"));
  EXPECT_NE(after.find("\nprocess_open_fds "), std::string::npos);
}

TEST(OpsAddress, HostPortOrNothing) {
  struct Case {
    const char* value;
    bool valid;
    std::string host;
    uint16_t port;
  };
  // An empty host is accepted and brackets are stripped from an IPv6 host. Without brackets its
  // colons are refused, as are port 0, anything above 65535 and a sign.
  const Case cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100},
      {":9100", true, "", 9100},
      {"[::1]:65535", true, "::1", 65535},
      {"localhost:1", true, "localhost", 1},
      {"x", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"::1:9100", false, "", 0},
      {"[]:9100", false, "", 0},
      {"a b:80", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = ops::parseAddress(c.value);
    // Fatal, because the lines below read the error or the value depending on this outcome.
    ASSERT_EQ(got.ok(), c.valid) << c.value;
    if (!c.valid) {
      EXPECT_EQ(got.error(), std::string("Invalid VELMOR_OPS_ADDR \"") + c.value +
                                 "\": want host:port, for example 127.0.0.1:9100");
      continue;
    }
    ASSERT_TRUE(got.value().has_value()) << c.value;
    EXPECT_EQ(got.value()->host, c.host) << c.value;
    EXPECT_EQ(got.value()->port, c.port) << c.value;
  }
  // Unset and empty are not errors: parsing succeeds and yields no address.
  EXPECT_FALSE(ops::parseAddress(nullptr).value().has_value());
  EXPECT_FALSE(ops::parseAddress("").value().has_value());
}

}  // namespace
}  // namespace velmor
