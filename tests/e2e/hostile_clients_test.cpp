// The built service against hostile and careless clients, each kind bounded in number and time:
// thousands of idle connections, headers trickled a byte at a time, oversized headers, garbage,
// long pipelines, and clients that leave in the middle of a large reply. Throughout each of them a
// probe asks GET /health on a fresh connection every few milliseconds: the service must stay up,
// answer every probe without stalling, and give back every descriptor once the clients are gone.
// The probe's latency percentiles are printed as figures; on a shared machine they measure the
// machine as much as the service, so they are reported, not asserted.
#include "support/service.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnreachableDatabase = "postgresql://velmor:hostile-pw@127.0.0.1:1/velmor";
constexpr const char* kHealthBody = R"({"status": "healthy", "service": "velmor-zarn-core"})";
// A probe that waits this long means the service stopped answering, whatever the machine's load.
constexpr double kStallLimitMs = 2000.0;
// How long a scenario's own client waits for its reply: the service's stalls are the probe's to
// judge, against kStallLimitMs; a client's wait only has to end.
constexpr auto kReplyWait = 30s;
// The service takes headers up to 1 MB and a little slack, as common servers do.
constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n";
}

int openDescriptors(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;  // "." and ".."
}

// GET /health on a fresh connection every few milliseconds until stopped; the latency of each,
// from before connect to the last byte of the reply.
class LatencyProbe {
 public:
  struct Summary {
    std::size_t count = 0;
    int failures = 0;
    double p50 = 0, p99 = 0, max = 0;
  };

  LatencyProbe() {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto start = Clock::now();
        HttpConnection c;
        std::optional<HttpResponse> r;
        if (c.connected() && c.send(get("/health"))) r = c.read(false, 2s);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (r && r->status == 200 && r->body == kHealthBody) {
          latencies_.push_back(ms);
          ++answered_;
        } else {
          ++failures_;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~LatencyProbe() { stop(); }
  int answered() const { return answered_; }

  Summary stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Summary s;
    s.count = latencies_.size();
    s.failures = failures_;
    if (latencies_.empty()) return s;
    std::vector<double> v = latencies_;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v[static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> latencies_;
  int failures_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Each test: a fresh service (its database unreachable, which no scenario needs), the probe
// running from before the hostile clients come until after they are gone, and the checks that
// every scenario shares.
class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = startOwnService(ServiceEnv{{"DATABASE_URL", kUnreachableDatabase}});
    ASSERT_TRUE(service_) << "the service did not start on port 5000";
    baselineFds_ = openDescriptors(service_->pid());
    // Half a second without clients, to tell the machine's own noise from the clients' effect.
    {
      LatencyProbe calm;
      std::this_thread::sleep_for(500ms);
      calm_ = calm.stop();
    }
    probe_ = std::make_unique<LatencyProbe>();
    std::this_thread::sleep_for(200ms);
  }

  // After the scenario's clients are gone: the probe's figures, the service still up, and its
  // descriptors back to where they started.
  void finish(const std::string& scenario) {
    std::this_thread::sleep_for(200ms);
    // Enough probes to judge, however slowly a loaded machine lets them through.
    waitUntil(
        kLongWait, [&] { return probe_->answered() >= 50; }, "50 answered health probes");
    LatencyProbe::Summary s = probe_->stop();
    EXPECT_TRUE(service_->running()) << "the service ended: " << service_->describeEnd();
    EXPECT_EQ(s.failures, 0) << "health probes that got no answer";
    EXPECT_GE(s.count, 50u) << "too few probes to judge";
    EXPECT_LE(s.max, kStallLimitMs) << "a health probe waited as if the service had stalled";
    int fds = -1;
    pollUntil(
        kLongWait,
        [&] {
          fds = openDescriptors(service_->pid());
          return fds <= baselineFds_ + 2;
        },
        50ms);
    EXPECT_LE(fds, baselineFds_ + 2) << "descriptors still open after the clients left";
    EXPECT_EQ(service_->stderrText().find("panic"), std::string::npos) << service_->stderrText();
    std::printf(
        "[ figures  ] %s: %zu probes, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed "
        "(without clients: p50 %.2f ms, p99 %.2f ms); descriptors %d before, %d after\n",
        scenario.c_str(), s.count, s.p50, s.p99, s.max, s.failures, calm_.p50, calm_.p99,
        baselineFds_, fds);
  }

  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<LatencyProbe> probe_;
  LatencyProbe::Summary calm_;
  int baselineFds_ = 0;
};

// Runs `work(i)` on `n` threads at once and waits for them.
void inParallel(int n, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
}

// `n` threads each call `work(thread, round)` for `rounds` rounds with `pause` between them, so
// that a bounded number of clients is spread over the probe's time.
void paced(int n, int rounds, std::chrono::milliseconds pause,
           const std::function<void(int, int)>& work) {
  inParallel(n, [&](int t) {
    for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
      if (round != 0) std::this_thread::sleep_for(pause);
      work(t, round);
    }
  });
}

TEST_F(HostileClients, TenThousandIdleConnections) {
  constexpr int kIdle = 10'000;
  // This process holds the client ends; the service raises its own limit to the same hard limit.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kIdle + 512) {
    GTEST_SKIP() << "the hard limit on open files is " << rl.rlim_max << "; " << kIdle
                 << " idle connections need about " << kIdle + 512;
  }
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  // They arrive at 5,000 a second and leave at the same pace: many idle clients, not a flood.
  constexpr int kBatch = 100;
  constexpr auto kPause = 20ms;
  std::vector<std::unique_ptr<HttpConnection>> idle;
  idle.reserve(kIdle);
  while (idle.size() < kIdle) {
    for (int i = 0; i < kBatch; ++i) {
      idle.push_back(std::make_unique<HttpConnection>());
      ASSERT_TRUE(idle.back()->connected()) << "connection " << idle.size() << " failed";
    }
    std::this_thread::sleep_for(kPause);
  }
  // All of them reached the service, not only the listen queue.
  pollUntil(
      kLongWait, [&] { return openDescriptors(service_->pid()) >= baselineFds_ + kIdle; }, 20ms);
  const int held = openDescriptors(service_->pid()) - baselineFds_;
  EXPECT_GE(held, kIdle);
  std::this_thread::sleep_for(1s);
  // Idle connections are not dropped: any of them can still ask.
  for (int i = 0; i < kIdle; i += 500) {
    ASSERT_TRUE(idle[i]->send(get("/health?idle=" + std::to_string(i))));
    auto r = idle[i]->read(false, kReplyWait);
    ASSERT_TRUE(r) << "idle connection " << i << " got no answer";
    EXPECT_EQ(r->status, 200);
  }
  while (!idle.empty()) {
    idle.resize(idle.size() - std::min<std::size_t>(kBatch, idle.size()));
    std::this_thread::sleep_for(kPause);
  }
  finish(std::to_string(kIdle) + " idle connections (" + std::to_string(held) +
         " held by the service at once)");
}

TEST_F(HostileClients, HeadersTrickledOneByteAtATime) {
  constexpr int kClients = 5;
  std::atomic<int> answered{0};
  inParallel(kClients, [&](int i) {
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    const std::string request = get("/health?slow=" + std::to_string(i));
    for (char byte : request) {
      ASSERT_TRUE(c.send(std::string(1, byte)));
      std::this_thread::sleep_for(40ms);
    }
    auto r = c.read(false, kReplyWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kHealthBody);
    ++answered;
  });
  EXPECT_EQ(answered, kClients);
  finish(std::to_string(kClients) + " clients sending headers one byte every 40 ms");
}

TEST_F(HostileClients, OversizedHeadersGet431AndAreClosed) {
  // One huge header line, and many ordinary lines that add up past the limit.
  const std::string oneLine = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nX-Big: " +
                              std::string(kMaxHeaderBytes + 65536, 'a') + "\r\n\r\n";
  std::string manyLines = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n";
  for (int i = 0; manyLines.size() < kMaxHeaderBytes + 65536; ++i) {
    manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
  }
  manyLines += "\r\n";
  constexpr int kThreads = 6, kRounds = 4;
  std::atomic<int> refused{0};
  paced(kThreads, kRounds, 500ms, [&](int t, int round) {
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    c.send((t + round) % 2 == 0 ? oneLine : manyLines);  // the server may stop reading early
    auto r = c.read(false, kReplyWait);
    ASSERT_TRUE(r) << "no reply to oversized headers";
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closedByPeer());
    ++refused;
  });
  EXPECT_EQ(refused, kThreads * kRounds);
  finish(std::to_string(kThreads * kRounds) + " clients with over 1 MB of headers");
}

TEST_F(HostileClients, GarbageGets400AndIsClosed) {
  std::mt19937 rng(20261215);
  std::string noise(512, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  noise[0] = '\0';  // no request starts with a NUL byte
  const std::vector<std::string> garbage = {
      std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(64, '\x5a'),
      "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
      noise,
      "GET /health\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: -5\r\n\r\n",
      "POST /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /\x01health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n",
  };
  constexpr int kThreads = 4, kRounds = 100;
  std::atomic<int> refused{0};
  paced(kThreads, kRounds, 20ms, [&](int t, int round) {
    const std::size_t which = static_cast<std::size_t>(t + round) % garbage.size();
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    c.send(garbage[which]);
    auto r = c.read(false, kReplyWait);
    ASSERT_TRUE(r) << "no reply to garbage #" << which;
    EXPECT_EQ(r->status, 400) << "garbage #" << which;
    EXPECT_TRUE(c.closedByPeer()) << "garbage #" << which;
    ++refused;
  });
  EXPECT_EQ(refused, kThreads * kRounds);
  finish(std::to_string(kThreads * kRounds) + " garbage clients");
}

TEST_F(HostileClients, LongPipelinesAreAnsweredInOrder) {
  struct Kind {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {get("/health"), 200, kHealthBody},
      {get("/nothing"), 404, "404 page not found\n"},
      {"POST /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: 3\r\n\r\nabc", 405, ""},
      {get("/matching/find?originLat=1"), 400, "{\"error\": \"Missing coordinates parameters\"}\n"},
  };
  constexpr int kThreads = 4, kRounds = 6, kRequests = 200;
  std::atomic<int> inOrder{0};
  paced(kThreads, kRounds, 300ms, [&](int t, int round) {
    std::string stream;
    std::vector<int> order;
    std::mt19937 rng(t * 1000 + round);
    for (int i = 0; i < kRequests; ++i) {
      order.push_back(static_cast<int>(rng() % kinds.size()));
      stream += kinds[order.back()].request;
    }
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    if (t % 2 == 0) {
      ASSERT_TRUE(c.send(stream));
    } else {
      // The same bytes in ragged pieces, split anywhere, even inside a request line.
      for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = std::min<std::size_t>(1 + rng() % 97, stream.size() - at);
        ASSERT_TRUE(c.send(stream.substr(at, n)));
        at += n;
      }
    }
    for (int i = 0; i < kRequests; ++i) {
      auto r = c.read(false, kReplyWait);
      ASSERT_TRUE(r) << "reply " << i << " missing";
      const Kind& k = kinds[order[i]];
      ASSERT_EQ(r->status, k.status) << "reply " << i << " out of order";
      ASSERT_EQ(r->body, k.body) << "reply " << i;
    }
    ++inOrder;
  });
  EXPECT_EQ(inOrder, kThreads * kRounds);
  finish(std::to_string(kThreads * kRounds) + " clients pipelining " + std::to_string(kRequests) +
         " requests each");
}

TEST_F(HostileClients, ClientsLeavingInTheMiddleOfALargeReply) {
  // 2,000 pipelined requests ask for about 600 kB of replies; the client reads the first one and
  // leaves, with its socket still full.
  std::string stream;
  for (int i = 0; i < 2000; ++i) stream += get("/health?large=" + std::to_string(i));
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> left{0};
  paced(kThreads, kRounds, 200ms, [&](int, int round) {
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(stream));
    auto first = c.read(false, kReplyWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    if (round % 2 == 1) {
      linger reset{1, 0};  // leave with a reset instead of an orderly close
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ++left;
  });
  EXPECT_EQ(left, kThreads * kRounds);
  finish(std::to_string(kThreads * kRounds) + " clients leaving in the middle of 2,000 replies");
}

}  // namespace
}  // namespace velmor::testing
