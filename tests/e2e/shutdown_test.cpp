// The built service stopping on SIGTERM and SIGINT while a search is held in the database: the
// listener goes at once, idle connections close, the held search still gets its whole answer and
// its log line, the database sees its connections end cleanly, and the process exits 0. A second
// signal ends it at once; a request still held when the grace runs out is abandoned, status 1.
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One service-log line: the date and time, then the message.
std::string logLine(const std::string& message) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message + "\n";
}
const std::string kThreeStartLines = "(" + logLine("[^\n]*") + "){3}";

// For what should happen but whose time is not what a test checks: generous.
template <class Pred>
bool eventually(Pred pred) {
  return pollUntil(kLongWait, pred, 20ms);
}

// A search that the service's backend cannot finish: the test holds "Ride" locked in an open
// transaction until release().
class HeldSearch {
 public:
  HeldSearch(const std::string& database, std::string appName)
      : appName_(std::move(appName)), locker_(connectAdmin(database)) {
    execSql(locker_.get(), "BEGIN; LOCK TABLE \"Ride\" IN ACCESS EXCLUSIVE MODE");
    sent_ = client_.connected() && client_.send(std::string("GET ") + kNearRidesSearch +
                                                " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n");
  }
  ~HeldSearch() { release(); }

  // True once the service's query waits on the server for the lock.
  bool waitHeld() {
    auto watcher = connectAdmin();
    return sent_ && eventually([&] {
             return queryValue(watcher.get(),
                               "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                   appName_ + "' AND wait_event_type = 'Lock'") == "1";
           });
  }
  void release() {
    if (locked_) execSql(locker_.get(), "COMMIT");
    locked_ = false;
  }
  HttpConnection& client() { return client_; }

 private:
  std::string appName_;
  PgConnPtr locker_;
  bool locked_ = true;
  HttpConnection client_;
  bool sent_ = false;
};

class StopOnSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    appName_ = uniqueName("velmor_stop");
    service_ = startOwnService(
        ServiceEnv{{"DATABASE_URL", pgUrl(clusterPort(), db_.name(), appName_)}, {"TZ", "UTC"}});
    ASSERT_TRUE(service_) << "the service did not start on port 5000";
    auto r = httpRequest("GET", kNearRidesSearch);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->raw : "no reply");
    ASSERT_TRUE(holdsBothNearRides(r->body)) << r->body;
    expected_ = r->body;
    // The pool's minimum connections are all open, so that each of them has to end cleanly.
    ASSERT_TRUE(eventually([&] { return serverConnections() >= 5; })) << serverConnections();
  }

  int serverConnections() { return velmor::testing::serverConnections(appName_); }
  int abandonedSessions() { return velmor::testing::abandonedSessions(db_.name()); }

  SeededDatabase db_{"velmor_stop"};
  std::string appName_;
  std::unique_ptr<ServiceProcess> service_;
  std::string expected_;
};

class StopOnEitherSignal : public StopOnSignal, public ::testing::WithParamInterface<int> {};

TEST_P(StopOnEitherSignal, HeldSearchIsAnsweredThenTheServiceClosesItsConnectionsAndExitsZero) {
  const int signo = GetParam();
  const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  HttpConnection idle;
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  HeldSearch search(db_.name(), appName_);
  ASSERT_TRUE(search.waitHeld());

  ASSERT_EQ(kill(service_->pid(), signo), 0);
  ASSERT_TRUE(service_->waitForStderr("shutting down")) << service_->stderrText();
  EXPECT_TRUE(idle.closedByPeer()) << "a keep-alive connection idle at the signal stays open";
  EXPECT_FALSE(HttpConnection(5000).connected()) << "a new connection was accepted";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service_->running())
      << "the service ended with a search in progress: " << service_->describeEnd();

  search.release();
  auto reply = search.client().read(false, 30s);
  ASSERT_TRUE(reply) << "the held search got no reply";
  EXPECT_EQ(reply->status, 200) << reply->raw;
  EXPECT_EQ(reply->body, expected_);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(search.client().closedByPeer());
  auto status = service_->waitExit(30s);
  ASSERT_TRUE(status) << "the service did not exit";
  EXPECT_EQ(*status, 0);

  EXPECT_NE(service_->stdoutText().find(std::string("\"GET http://127.0.0.1:5000") +
                                        kNearRidesSearch + " HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << service_->stdoutText();
  EXPECT_NE(service_->stdoutText().find(" - 200 " + std::to_string(expected_.size()) + "B in "),
            std::string::npos)
      << service_->stdoutText();
  const std::regex serviceLog(
      kThreeStartLines + logLine("Received " + name + ", shutting down: 1 request in progress") +
      logLine("Shutdown complete: database connections closed"));
  EXPECT_TRUE(std::regex_match(service_->stderrText(), serviceLog)) << service_->stderrText();

  EXPECT_TRUE(eventually([&] { return serverConnections() == 0; })) << serverConnections();
  EXPECT_EQ(abandonedSessions(), 0) << "connections ended without a Terminate message";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOnEitherSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST_F(StopOnSignal, SecondSignalEndsTheProcessAtOnce) {
  HeldSearch search(db_.name(), appName_);
  ASSERT_TRUE(search.waitHeld());
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  ASSERT_TRUE(service_->waitForStderr("shutting down")) << service_->stderrText();

  ASSERT_EQ(kill(service_->pid(), SIGINT), 0);
  // Well short of the 25 s grace, and of time enough for a slow machine to reap a killed process.
  auto status = service_->waitExit(10s);
  ASSERT_TRUE(status) << "the second signal did not end the service";
  EXPECT_EQ(*status, 128 + SIGINT) << "not killed by the second signal";
  EXPECT_FALSE(search.client().read(false, 1s)) << "a reply came from a killed service";
  const std::regex serviceLog(kThreeStartLines +
                              logLine("Received SIGTERM, shutting down: 1 request in progress"));
  EXPECT_TRUE(std::regex_match(service_->stderrText(), serviceLog)) << service_->stderrText();

  // The server saw the connections of the killed process drop: what the clean stop never shows.
  search.release();
  EXPECT_TRUE(eventually([&] { return serverConnections() == 0; })) << serverConnections();
  EXPECT_TRUE(eventually([&] { return abandonedSessions() > 0; }));
}

// The real grace, once: about 25 s.
TEST_F(StopOnSignal, RequestStillHeldAfterTheGraceIsAbandonedWithStatusOne) {
  HeldSearch search(db_.name(), appName_);
  ASSERT_TRUE(search.waitHeld());
  const auto signalled = Clock::now();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  auto status = service_->waitExit(40s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status) << "the service did not exit after the grace";
  EXPECT_EQ(*status, 1);
  EXPECT_GE(took, 24500ms);
  EXPECT_LE(took, 30s);
  EXPECT_FALSE(search.client().read(false, 1s)) << "the abandoned search got a reply";
  const std::regex serviceLog(
      kThreeStartLines + logLine("Received SIGTERM, shutting down: 1 request in progress") +
      logLine("Shutdown timed out after 25s: 1 request abandoned, idle database connections "
              "closed"));
  EXPECT_TRUE(std::regex_match(service_->stderrText(), serviceLog)) << service_->stderrText();
  search.release();
  EXPECT_TRUE(eventually([&] { return serverConnections() == 0; })) << serverConnections();
}

}  // namespace
}  // namespace velmor::testing
