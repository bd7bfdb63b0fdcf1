// The operations listener against the real consumers: Debian's Prometheus scrapes the service
// every second while a known mix of requests goes to the public port, and its query API must give
// back exactly what was sent; promtool accepts the exposition; /ready follows the database as it
// stops answering (frozen), comes back, goes away (stopped) and returns. Then the start-up paths
// of VELMOR_OPS_ADDR: bad values and a taken port.
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks the shell's own lookup and reads its exit status: zero when the program is found, anything
// else when not. The name goes into the shell line as it stands, so pass plain program names only.
bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The value of one series in an exposition text; 0 when absent (a counter never incremented).
std::string percentEncoded(const std::string& s) {
  // PromQL is full of braces, quotes and equals signs that a URL query cannot carry raw:
  // up{job="velmor"} becomes up%7Bjob%3D%22velmor%22%7D.
  std::string out;
  // Room for the percent sign, two hex digits and the terminating NUL.
  char hex[4];
  // Unsigned matters: std::isalnum is undefined for negative values, and a negative char would
  // also print as more than two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. The limit is checked only between tries, so a slow condition can overrun it.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Prometheus 2.x on a loopback port, scraping one target every second, with its storage in a
// directory of its own that goes with it.
class Prometheus {
 public:
  // Returns as soon as the child is forked, without waiting for the server; call waitReady()
  // before relying on query().
  explicit Prometheus(int targetPort) {
    dir_ = std::filesystem::temp_directory_path() / uniqueName("velmor_prom");
    std::filesystem::create_directories(dir_);
    port_ = freeLoopbackPort();
    // The temporary stream is flushed and closed at the end of this statement, so the
    // configuration is complete on disk before the child can read it.
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: velmor\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << targetPort << "']\n";
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout and stderr go to a file, which log() reads back for the failure
      // message.
      int log = open((dir_ + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      std::string config = "--config.file=" + dir_ + "/prometheus.yml";
      std::string storage = "--storage.tsdb.path=" + dir_ + "/data";
      std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      execlp("prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
             static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit keeps this copy of the test process from running the
      // parent's exit handlers or flushing its stdio buffers a second time.
      _exit(127);
    }
  }
  ~Prometheus() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Waiting for the end reaps the child and makes sure it has stopped writing before its
      // directory is removed.
      waitpid(pid_, &status, 0);
    }
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would stop the same process and remove the same directory twice.
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  bool waitReady() {
    return waitUntil(
        [&] {
          auto r = httpRequest("GET", "/-/ready", port_);
          return r && r->status == 200;
        },
        30s);
  }
  // The value of an instant query whose answer is one sample; nullopt when it has none yet.
  std::optional<double> query(const std::string& promql) {
    auto r = httpRequest("GET", "/api/v1/query?query=" + percentEncoded(promql), port_);
    if (!r || r->status != 200) return std::nullopt;
    // A query that matches no series yet still answers 200, with an empty result and no "value"
    // key.
    auto at = r->body.find("\"value\":[");
    if (at == std::string::npos) return std::nullopt;
    // A sample reads "value":[1700000000.5,"7"]. Searching from the comma skips the timestamp, and
    // the text between the next two quotes, here 7, is the figure. With several series in the
    // answer, the first one is read.
    auto open = r->body.find('"', r->body.find(',', at));
    auto close = r->body.find('"', open + 1);
    return std::stod(r->body.substr(open + 1, close - open - 1));
  }
  std::string log() const { return readTextFile(dir_ + "/prometheus.log"); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Stops every process of the test cluster in its tracks (SIGSTOP): connections stay open and
// nothing answers, as when the network drops a database's packets. Resumed on destruction.
class FrozenCluster {
 public:
  FrozenCluster() {
    std::ifstream pidFile(clusterDir() + "/data/postmaster.pid");
    // Stays zero when the pid file cannot be opened, which the check below takes as no running
    // cluster.
    pid_t postmaster = 0;
    pidFile >> postmaster;
    // Leaves pids_ empty, so frozen() is false and the test can tell. Going on with zero would
    // signal the test's own process group.
    if (postmaster <= 0) return;
    pids_.push_back(postmaster);
    // PostgreSQL's backends and background processes are direct children of the postmaster, so one
    // level of parentage finds them.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      // Entries that are not processes have no such file, and a process may end during the walk;
      // both are passed over.
      if (!std::getline(stat, text)) continue;
      // A line looks like "812 (postgres) S 790 ...". The name may itself hold spaces or
      // parentheses, so the fields are counted from the last closing one: two characters on, S is
      // the state and 790 the parent.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == postmaster) pids_.push_back(std::stoi(entry.path().filename().string()));
    }
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~FrozenCluster() {
    // Also runs when a failed assertion leaves the scope early; otherwise the cluster would stay
    // stopped for the tests that follow.
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  bool frozen() const { return !pids_.empty(); }

 private:
  std::vector<pid_t> pids_;
};

class OpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before the start because the service learns it from its environment, and the tests
    // need it to reach the listener.
    opsPort_ = freeLoopbackPort();
    service_ = startOwnService(
        ServiceEnv{{"DATABASE_URL", pgUrl(clusterPort(), db_.name(), uniqueName("velmor_ops"))},
                   {"VELMOR_OPS_ADDR", "127.0.0.1:" + std::to_string(opsPort_)},
                   {"TZ", "UTC"}});
    ASSERT_TRUE(service_) << "the service did not start on port 5000";
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and then there is no service to
    // examine.
    if (!service_) return;
    EXPECT_TRUE(service_->running()) << "the service ended: " << service_->describeEnd();
    // The operations listener's requests never reach the request log.
    EXPECT_EQ(service_->stdoutText().find(":" + std::to_string(opsPort_) + "/"), std::string::npos)
        << service_->stdoutText();
  }

  std::string scrape() {
    auto r = httpRequest("GET", "/metrics", opsPort_);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // missing reply is therefore handled separately below.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw : "no reply");
    if (!r) return {};
    EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r->body;
  }
  std::optional<HttpResponse> ready() { return httpRequest("GET", "/ready", opsPort_); }
  // Polls until status and body both match. The body is needed because a frozen and a stopped
  // database both give 503 and differ only in the text.
  bool readyAnswers(int status, const std::string& body, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          auto r = ready();
          return r && r->status == status && r->body == body;
        },
        limit);
  }

  // Declared before service_, so it is destroyed after it: the service object goes while its
  // database still exists.
  SeededDatabase db_{"velmor_ops"};
  int opsPort_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(OpsListener, PrometheusScrapesExactlyTheRequestsSent) {
  if (!onPath("prometheus") || !onPath("promtool")) {
    GTEST_SKIP() << "prometheus and promtool are not installed (scripts/install-deps.sh installs "
                    "Debian's prometheus package)";
  }
  Prometheus prometheus(opsPort_);
  ASSERT_TRUE(prometheus.waitReady()) << prometheus.log();

  struct Series {
    std::string exposed;  // as the exposition writes it
    std::string promql;
    int sent;  // what the mix below adds to it
    double before = 0;
  };
  // The figures follow from the mix: the duration count for find is 4 answered + 2 rejected + 1
  // failed = 7, while the row histogram counts only the 4 answered searches. Change the mix and
  // this table together.
  std::vector<Series> series = {
      {R"(velmor_http_requests_total{code="200",route="health"})",
       R"(velmor_http_requests_total{job="velmor",code="200",route="health"})", 7},
      {R"(velmor_http_requests_total{code="200",route="find"})",
       R"(velmor_http_requests_total{job="velmor",code="200",route="find"})", 4},
      {R"(velmor_http_requests_total{code="400",route="find"})",
       R"(velmor_http_requests_total{job="velmor",code="400",route="find"})", 2},
      {R"(velmor_http_requests_total{code="500",route="find"})",
       R"(velmor_http_requests_total{job="velmor",code="500",route="find"})", 1},
      {R"(velmor_http_requests_total{code="404",route="other"})",
       R"(velmor_http_requests_total{job="velmor",code="404",route="other"})", 3},
      {R"(velmor_http_request_duration_seconds_count{route="find"})",
       R"(velmor_http_request_duration_seconds_count{job="velmor",route="find"})", 7},
      {R"(velmor_searches_total{mode="full",outcome="answered"})",
       R"(velmor_searches_total{job="velmor",mode="full",outcome="answered"})", 4},
      {R"(velmor_searches_total{mode="full",outcome="database_error"})",
       R"(velmor_searches_total{job="velmor",mode="full",outcome="database_error"})", 1},
      {"velmor_search_rows_count", R"(velmor_search_rows_count{job="velmor"})", 4},
      // Four rides are open in the window of the seeded database, two of them match.
      {"velmor_search_rows_sum", R"(velmor_search_rows_sum{job="velmor"})", 4 * 3},
      {"velmor_search_matches_sum", R"(velmor_search_matches_sum{job="velmor"})", 4 * 2},
  };
  // Only differences from this scrape are compared, so requests counted earlier do not matter.
  const std::string before = scrape();
  for (auto& s : series) s.before = sampleValue(before, s.exposed);

  // The mix: health probes, answered searches, searches missing a coordinate, unknown paths, and
  // one search while the table is away (the database rejects the statement).
  for (int i = 0; i < 7; ++i) ASSERT_EQ(httpRequest("GET", "/health")->status, 200);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(httpRequest("GET", kNearRidesSearch)->status, 200);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(httpRequest("GET", "/matching/find?originLat=1&originLng=2&destLat=3")->status, 400);
  }
  // The operations paths must be unknown on the public port; the three requests make up the 3
  // expected under route "other".
  for (const char* path : {"/nope", "/metrics", "/ready"}) {
    ASSERT_EQ(httpRequest("GET", path)->status, 404) << "the public port serves " << path;
  }
  {
    auto admin = connectAdmin(db_.name());
    execSql(admin.get(), R"(ALTER TABLE "Ride" RENAME TO "Ride_away")");
    auto failed = httpRequest("GET", kNearRidesSearch);
    // Renamed back before the reply is checked, because a failed ASSERT leaves the test at once.
    execSql(admin.get(), R"(ALTER TABLE "Ride_away" RENAME TO "Ride")");
    ASSERT_TRUE(isDatabaseFailure(failed)) << (failed ? failed->raw : "no reply");
  }

  const std::string after = scrape();
  for (const auto& s : series) {
    EXPECT_EQ(sampleValue(after, s.exposed) - s.before, s.sent) << s.exposed;
  }
  // Prometheus has the same figures once it has scraped after the mix.
  for (const auto& s : series) {
    // Kept outside the lambda so that the failure message can show the last value Prometheus gave.
    std::optional<double> got;
    bool seen = waitUntil(
        [&] {
          got = prometheus.query(s.promql);
          return got && *got == s.before + s.sent;
        },
        20s);
    EXPECT_TRUE(seen) << s.promql << ": Prometheus has " << (got ? std::to_string(*got) : "none")
                      << ", sent " << s.before << " + " << s.sent;
  }
  // An empty optional never equals a number, so a missing series fails these checks too.
  // Prometheus writes "up" itself, as 1 when its last scrape succeeded.
  EXPECT_EQ(prometheus.query(R"(up{job="velmor"})"), 1.0);
  EXPECT_EQ(prometheus.query(R"(velmor_ready{job="velmor"})"), 1.0);
  EXPECT_EQ(prometheus.query(R"(velmor_db_pool_max_connections{job="velmor"})"), 30.0);
  EXPECT_GT(prometheus.query(R"(process_resident_memory_bytes{job="velmor"})").value_or(0), 0);
  EXPECT_EQ(prometheus.query(R"(velmor_http_requests_in_progress{job="velmor"})"), 0.0);

  // promtool's linter accepts the exposition as it is served.
  std::string file =
      std::filesystem::temp_directory_path() / (uniqueName("velmor_metrics") + ".txt");
  // Closed at the end of the statement, so promtool reads the whole text.
  std::ofstream(file) << scrape();
  std::string check = "promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
  // Zero only when promtool ran and exited with 0; its output is kept for the message.
  int status = std::system(check.c_str());
  EXPECT_EQ(status, 0) << readTextFile(file + ".out");
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".out");
}

TEST_F(OpsListener, ReadyFollowsTheDatabaseDownAndUp) {
  // Starting from ready ensures that the 503 below comes from the freeze.
  ASSERT_TRUE(readyAnswers(200, "ready\n", 10s));

  // Not answering: every cluster process frozen, connections open, nothing replies.
  {
    FrozenCluster frozen;
    ASSERT_TRUE(frozen.frozen());
    auto start = Clock::now();
    EXPECT_TRUE(readyAnswers(503, "not ready: database not answering\n", 30s))
        << (ready() ? ready()->raw : "no reply");
    std::printf("[ figures  ] not ready %.1f s after the database stopped answering\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    // The probe never holds up the listener.
    auto t = Clock::now();
    auto metrics = httpRequest("GET", "/metrics", opsPort_);
    EXPECT_TRUE(metrics && metrics->status == 200);
    EXPECT_LT(Clock::now() - t, 1s);
    EXPECT_EQ(sampleValue(metrics ? metrics->body : "", "velmor_ready"), 0);
  }
  // The closing brace above has already resumed the cluster, so this times the recovery alone.
  auto resumed = Clock::now();
  EXPECT_TRUE(readyAnswers(200, "ready\n", 10s));
  std::printf("[ figures  ] ready again %.1f s after the database answered again\n",
              std::chrono::duration<double>(Clock::now() - resumed).count());

  // Gone: the cluster stopped; a search then counts as a database failure.
  double failedBefore =
      sampleValue(scrape(), R"(velmor_searches_total{mode="full",outcome="database_error"})");
  // The failure count is read before the stop, so that the one search below must raise it by
  // exactly 1. A stopped cluster refuses connections where a frozen one leaves them hanging, hence
  // the different text.
  clusterCtl("stop");
  EXPECT_TRUE(readyAnswers(503, "not ready: database unreachable\n", 30s))
      << (ready() ? ready()->raw : "no reply");
  auto failed = httpRequest("GET", kNearRidesSearch);
  EXPECT_TRUE(isDatabaseFailure(failed)) << (failed ? failed->raw : "no reply");
  EXPECT_EQ(sampleValue(scrape(), R"(velmor_searches_total{mode="full",outcome="database_error"})"),
            failedBefore + 1);
  clusterCtl("start");
  auto started = Clock::now();
  EXPECT_TRUE(readyAnswers(200, "ready\n", 10s));
  std::printf("[ figures  ] ready again %.1f s after the cluster started\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  // The same service process must search again without a restart, not merely report that it is
  // ready.
  auto answered = httpRequest("GET", kNearRidesSearch);
  EXPECT_TRUE(answered && answered->status == 200) << (answered ? answered->raw : "no reply");
}

// Line ends are dropped, a last line without one is kept, and empty output gives no lines.
std::vector<std::string> stderrLines(const ServiceProcess& svc) {
  std::vector<std::string> out;
  std::istringstream in(svc.stderrText());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OpsListenerStartup, BadAddressIsTheOnlyLineAndExitsWithOne) {
  // In order: no port twice, an empty port, zero, a port above 65535, trailing letters, an IPv6
  // address without brackets, and empty brackets.
  for (const char* value : {"x", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000",
                            "127.0.0.1:91a", "::1:9100", "[]:9100"}) {
    ServiceProcess svc(ServiceEnv{{"DATABASE_URL", "postgresql://velmor@127.0.0.1:1/velmor"},
                                  {"VELMOR_OPS_ADDR", value}});
    auto status = svc.waitExit();
    ASSERT_TRUE(status.has_value()) << value;
    EXPECT_EQ(*status, 1) << value;
    auto got = stderrLines(svc);
    // Fatal, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << value << ": " << svc.stderrText();
    // The first 20 characters are a prefix that is not compared; substr throws if the line is
    // shorter than that.
    EXPECT_EQ(got[0].substr(20), std::string("Invalid VELMOR_OPS_ADDR \"") + value +
                                     "\": want host:port, for example 127.0.0.1:9100");
    EXPECT_EQ(svc.stdoutText(), "");
  }
}

TEST(OpsListenerStartup, TakenPortEndsWithTheBindError) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port, which getsockname reads back below.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // getsockname needs the buffer size on entry and overwrites it with the length used.
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto svc = std::make_unique<ServiceProcess>(ServiceEnv{
      {"DATABASE_URL", "postgresql://velmor@127.0.0.1:1/velmor"}, {"VELMOR_OPS_ADDR", address}});
  auto status = svc->waitExit();
  // Held until the service has ended; closed sooner, the port could be free by the time the
  // service binds it.
  close(blocker);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto got = stderrLines(*svc);
  ASSERT_FALSE(got.empty());
  // Compares the last line only, so earlier output on stderr is allowed here, unlike in the bad
  // address test.
  EXPECT_EQ(got.back().substr(20), "Error starting operations listener: listen tcp " + address +
                                       ": bind: Address already in use")
      << svc->stderrText();
}

}  // namespace
}  // namespace velmor::testing
