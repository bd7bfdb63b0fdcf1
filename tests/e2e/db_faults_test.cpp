// The built service against database faults: the cluster stopped and started again under a steady
// load of searches, a database that is not there when the service starts and comes up later, a
// statement the server rejects until the table is put right, and the connection cap held through
// all of it. Then the database password, which must never reach standard output or standard
// error on any start-up or query failure.
#include "support/clusters.h"
#include "support/load.h"
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 30;
constexpr const char* kSearch = kNearRidesSearch;

// `clients` searches at once while "Ride" is locked, so that every query the service starts waits
// on the server: the pool must open exactly its 30 connections and no more, and once the lock
// goes every search gets its full answer.
void burstAgainstTheCap(const std::string& database, const std::string& appName,
                        const std::string& expectedBody, int clients) {
  ConnectionCounter counter({adminUrl()}, appName);
  auto locker = connectAdmin(database);
  execSql(locker.get(), "BEGIN; LOCK TABLE \"Ride\" IN ACCESS EXCLUSIVE MODE");

  std::vector<std::optional<HttpResponse>> replies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&replies, i] {
      HttpConnection c;
      if (c.connected() &&
          c.send(std::string("GET ") + kSearch + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n")) {
        // Answered once the lock goes, after the cap has been reached and watched.
        replies[i] = c.read(false, 2 * kLongWait);
      }
    });
  }
  pollUntil(kLongWait, [&] { return counter.current() >= kMaxConnections; });
  std::this_thread::sleep_for(500ms);  // time for any connection beyond the cap to show
  int heldWhileLocked = counter.current();
  execSql(locker.get(), "COMMIT");
  for (auto& t : threads) t.join();

  EXPECT_EQ(heldWhileLocked, kMaxConnections)
      << clients << " blocked searches should hold exactly the pool's maximum";
  EXPECT_LE(counter.max(), kMaxConnections);
  int answered = 0;
  for (const auto& r : replies) {
    if (r && r->status == 200 && r->body == expectedBody) ++answered;
  }
  EXPECT_EQ(answered, clients) << "every search waiting for a connection must get its answer";
  std::printf(
      "[ figures  ] burst: %d searches at once, %d connections held, peak %d, %d answered\n",
      clients, heldWhileLocked, counter.max(), answered);
}

class DatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    appName_ = uniqueName("velmor_svc");
    service_ = startOwnService(
        ServiceEnv{{"DATABASE_URL", pgUrl(clusterPort(), db_.name(), appName_)}, {"TZ", "UTC"}});
    ASSERT_TRUE(service_) << "the service did not start on port 5000";
  }
  void TearDown() override {
    if (!service_) return;
    EXPECT_TRUE(service_->running()) << "the service ended: " << service_->describeEnd();
    // Whatever failed on the way, the password never shows.
    EXPECT_EQ(service_->stderrText().find(kTestPassword), std::string::npos);
    EXPECT_EQ(service_->stdoutText().find(kTestPassword), std::string::npos);
  }

  std::string baselineBody() {
    auto r = httpRequest("GET", kSearch);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->raw : "no reply");
    if (!r) return {};
    EXPECT_TRUE(holdsBothNearRides(r->body)) << r->body;
    return r->body;
  }

  SeededDatabase db_{"velmor_faults"};
  std::string appName_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(DatabaseFaults, ClusterRestartsUnderSteadyLoad) {
  const std::string expected = baselineBody();
  ASSERT_FALSE(expected.empty());

  struct Window {
    Clock::time_point stopCalled, down, startCalled, up;
  };
  std::vector<Window> outages;
  std::vector<Outcome> outcomes;
  int peakConnections = 0;
  {
    ConnectionCounter counter({adminUrl()}, appName_);
    SearchLoad load(3);
    std::this_thread::sleep_for(1s);
    for (int cycle = 0; cycle < 2; ++cycle) {
      Window w;
      w.stopCalled = Clock::now();
      clusterCtl("stop");
      w.down = Clock::now();
      std::this_thread::sleep_for(1500ms);
      // Down until searches have met it, however slow the machine.
      waitUntil(
          kLongWait,
          [&] {
            return load.count([&](const Outcome& o) {
              return o.sent >= w.down && isDatabaseFailure(o.reply);
            }) >= 5;
          },
          "five searches answered 500 while the cluster is down");
      w.startCalled = Clock::now();
      clusterCtl("start");
      w.up = Clock::now();
      outages.push_back(w);
      std::this_thread::sleep_for(3s);
    }
    outcomes = load.stop();
    peakConnections = counter.max();
    EXPECT_GT(counter.samples(), 0);
  }
  ASSERT_TRUE(service_->running())
      << "the service ended during the outages: " << service_->describeEnd();

  int answeredOk = 0, failedWhileDown = 0, unanswered = 0, wrong = 0;
  std::vector<double> recoveryMs;
  for (const Window& w : outages) {
    // Time from the cluster's return to the first search sent after it that got its answer.
    std::optional<Clock::time_point> firstOk;
    for (const Outcome& o : outcomes) {
      if (o.sent >= w.up && o.reply && o.reply->status == 200 && (!firstOk || o.done < *firstOk)) {
        firstOk = o.done;
      }
    }
    ASSERT_TRUE(firstOk) << "no search succeeded after the cluster came back";
    recoveryMs.push_back(std::chrono::duration<double, std::milli>(*firstOk - w.up).count());
  }
  for (const Outcome& o : outcomes) {
    if (!o.reply) {
      ++unanswered;
      continue;
    }
    const Window* during = nullptr;
    for (const Window& w : outages) {
      if (o.done >= w.stopCalled && o.sent <= w.up + 2s) during = &w;
    }
    bool fine;
    if (during == nullptr) {
      fine = o.reply->status == 200 && o.reply->body == expected;
    } else if (o.sent >= during->down && o.done <= during->startCalled) {
      fine = isDatabaseFailure(o.reply);  // entirely while the cluster was down
      failedWhileDown += fine;
    } else {
      // Around a stop or a start: the full answer, or the database failure reply. A query cut off
      // by the shutdown may also end its list early.
      const std::string& b = o.reply->body;
      fine = isDatabaseFailure(o.reply) ||
             (o.reply->status == 200 &&
              (b == expected || (o.done <= during->down + 1s && b.size() >= 3 && b.front() == '[' &&
                                 b.substr(b.size() - 2) == "]\n")));
    }
    if (o.reply->status == 200 && o.reply->body == expected) ++answeredOk;
    if (!fine) {
      ++wrong;
      ADD_FAILURE() << "unexpected reply " << (wrong <= 5 ? o.reply->raw : "(more)");
    }
  }
  EXPECT_EQ(unanswered, 0) << "searches that got no complete reply";
  EXPECT_GE(failedWhileDown, 10) << "too few searches ran while the cluster was down";
  EXPECT_LE(peakConnections, kMaxConnections);
  for (double ms : recoveryMs) EXPECT_LE(ms, 2000) << "searches took too long to recover";
  EXPECT_TRUE(service_->waitForStderr("Database query error: "));

  std::printf(
      "[ figures  ] %zu searches over 2 outages: %d answered in full, %d answered 500 while "
      "down, %d unanswered; recovery after each return %.0f ms and %.0f ms; peak %d "
      "server connections\n",
      outcomes.size(), answeredOk, failedWhileDown, unanswered, recoveryMs[0], recoveryMs[1],
      peakConnections);

  // The pool's books must still balance after the broken connections it threw away.
  burstAgainstTheCap(db_.name(), appName_, expected, 45);
}

TEST_F(DatabaseFaults, ConnectionCapHoldsUnderABurstOfBlockedSearches) {
  const std::string expected = baselineBody();
  ASSERT_FALSE(expected.empty());
  burstAgainstTheCap(db_.name(), appName_, expected, 45);
}

TEST_F(DatabaseFaults, RejectedStatementAnswers500UntilTheTableIsPutRight) {
  const std::string expected = baselineBody();
  ASSERT_FALSE(expected.empty());
  auto admin = connectAdmin(db_.name());
  const int pid = service_->pid();

  execSql(admin.get(), R"(ALTER TABLE "Ride" RENAME COLUMN "originName" TO "originNameOld")");
  // Enough searches at once to meet pooled connections that prepared the statement before and
  // fresh ones that prepare it now.
  std::vector<std::optional<HttpResponse>> replies(8);
  std::vector<std::thread> threads;
  for (auto& r : replies) threads.emplace_back([&r] { r = httpRequest("GET", kSearch); });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_TRUE(isDatabaseFailure(r)) << (r ? r->raw : "no reply");
  ASSERT_TRUE(service_->waitForStderr("Database query error: "));
  EXPECT_NE(service_->stderrText().find("originName"), std::string::npos) << service_->stderrText();

  execSql(admin.get(), R"(ALTER TABLE "Ride" RENAME COLUMN "originNameOld" TO "originName")");
  for (int i = 0; i < 10; ++i) {
    auto r = httpRequest("GET", kSearch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->raw;
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_EQ(service_->pid(), pid);
}

TEST(DatabaseLate, UnreachableAtStartThenSearchesSucceedOnceItComesUp) {
  const int port = freeLoopbackPort();
  const std::string appName = uniqueName("velmor_late");
  auto service = startOwnService(ServiceEnv{{"DATABASE_URL", pgUrl(port, "postgres", appName)}});
  ASSERT_TRUE(service) << "the service did not start on port 5000";

  auto health = httpRequest("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto search = httpRequest("GET", kSearch);
  EXPECT_TRUE(isDatabaseFailure(search)) << (search ? search->raw : "no reply");
  EXPECT_TRUE(service->waitForStderr("Database query error: "));

  ScratchCluster cluster;
  ASSERT_TRUE(cluster.init(port)) << "could not start a cluster on port " << port;
  {
    PgConnPtr conn = connectTo(pgUrl(port, "postgres"));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    seedRides(conn.get());
  }
  const auto up = Clock::now();
  std::optional<HttpResponse> r;
  do {
    r = httpRequest("GET", kSearch);
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() - up < 2s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - up).count();
  ASSERT_TRUE(r && r->status == 200)
      << "no answer within 2 s of the database's arrival: " << (r ? r->raw : "no reply");
  EXPECT_TRUE(holdsBothNearRides(r->body)) << r->body;
  EXPECT_TRUE(service->running());
  std::printf("[ figures  ] database up %.0f ms before the first full answer\n", ms);
  EXPECT_EQ(service->stderrText().find(kTestPassword), std::string::npos);
}

// ---- The password on every failure path ----

enum class FailsAt { kStart, kSearch };

struct SecretCase {
  const char* name;
  // DATABASE_URL and any further variables; `port` is the test cluster's.
  std::function<ServiceEnv(int port, const std::string& scratchDir)> env;
  std::vector<std::string> secrets;  // every form of the password that must not show
  FailsAt failsAt;
  std::string logged;  // a text the failure line must hold
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class PasswordNeverShown : public ::testing::TestWithParam<SecretCase> {};

TEST_P(PasswordNeverShown, OnStandardOutputOrError) {
  const SecretCase& c = GetParam();
  char tmpl[] = "/tmp/velmor-secret.XXXXXX";
  const std::string scratch = mkdtemp(tmpl);
  ServiceEnv env = c.env(clusterPort(), scratch);
  std::unique_ptr<ServiceProcess> svc;
  if (c.failsAt == FailsAt::kStart) {
    svc = std::make_unique<ServiceProcess>(env);
    auto status = svc->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(svc->waitForStderr("Unable to parse DATABASE_URL: ", 1s)) << svc->stderrText();
  } else {
    svc = startOwnService(env);
    ASSERT_TRUE(svc) << "the service did not start on port 5000";
    for (int i = 0; i < 2; ++i) {  // a fresh attempt and a repeated one
      auto r = httpRequest("GET", std::string(kSearch) + "&try=" + std::to_string(i));
      EXPECT_TRUE(isDatabaseFailure(r)) << (r ? r->raw : "no reply");
    }
    EXPECT_TRUE(svc->waitForStderr("Database query error: ")) << svc->stderrText();
  }
  EXPECT_NE(svc->stderrText().find(c.logged), std::string::npos) << svc->stderrText();
  for (const std::string& secret : c.secrets) {
    EXPECT_EQ(svc->stderrText().find(secret), std::string::npos)
        << "standard error shows \"" << secret << "\":\n"
        << svc->stderrText();
    EXPECT_EQ(svc->stdoutText().find(secret), std::string::npos)
        << "standard output shows \"" << secret << "\":\n"
        << svc->stdoutText();
  }
  svc.reset();
  std::system(("rm -rf '" + scratch + "'").c_str());
}

ServiceEnv urlOnly(std::string url) { return ServiceEnv{{"DATABASE_URL", std::move(url)}}; }

INSTANTIATE_TEST_SUITE_P(
    StartAndQueryFailures, PasswordNeverShown,
    ::testing::Values(
        SecretCase{"UnreachablePortInAUrl",
                   [](int, const std::string&) {
                     return urlOnly("postgresql://velmor:Unre4chable-Pw@127.0.0.1:1/velmor");
                   },
                   {"Unre4chable-Pw"},
                   FailsAt::kSearch,
                   "127.0.0.1"},
        SecretCase{"SeveralUnreachableHosts",
                   [](int, const std::string&) {
                     return urlOnly("postgresql://velmor:Multi-H0st-Pw@[::1]:1,127.0.0.1:2/velmor");
                   },
                   {"Multi-H0st-Pw"},
                   FailsAt::kSearch,
                   "Database query error: "},
        SecretCase{"MissingSocketDirectoryKeywordValue",
                   [](int, const std::string&) {
                     return urlOnly(
                         "host=/nonexistent/velmor-sockets user=velmor "
                         "password='S0cket dir pw' dbname=velmor");
                   },
                   {"S0cket dir pw", "S0cket"},
                   FailsAt::kSearch,
                   "/nonexistent/velmor-sockets"},
        SecretCase{"QuotedKeywordValuePasswordRefused",
                   [](int port, const std::string&) {
                     return urlOnly("host=127.0.0.1 port=" + std::to_string(port) +
                                    " user=velmor dbname=postgres password='Qu0ted wr0ng pw'");
                   },
                   {"Qu0ted wr0ng pw", "Qu0ted"},
                   FailsAt::kSearch,
                   "password authentication failed"},
        SecretCase{"QuotedKeywordValuePasswordWithEscapesRefused",
                   [](int port, const std::string&) {
                     return urlOnly("host=127.0.0.1 port=" + std::to_string(port) +
                                    R"( user=velmor dbname=postgres password='it\'s \\ Esc4ped')");
                   },
                   {"Esc4ped"},
                   FailsAt::kSearch,
                   "password authentication failed"},
        SecretCase{"QuotedKeywordValuePasswordInAParseFailure",
                   [](int, const std::string&) {
                     return urlOnly(
                         "host=127.0.0.1 port=notaport user=velmor "
                         "password='Qu0ted parse pw'");
                   },
                   {"Qu0ted parse pw", "Qu0ted"},
                   FailsAt::kStart,
                   "port"},
        SecretCase{"PercentEncodedPasswordRefused",
                   [](int port, const std::string&) {
                     return urlOnly("postgresql://velmor:Pct%40Enc0ded%20pw@127.0.0.1:" +
                                    std::to_string(port) + "/postgres");
                   },
                   {"Pct%40Enc0ded", "Pct@Enc0ded", "Enc0ded%20pw", "Enc0ded pw"},
                   FailsAt::kSearch,
                   "password authentication failed"},
        SecretCase{"PercentEncodedPasswordInAParseFailure",
                   [](int, const std::string&) {
                     return urlOnly(
                         "postgresql://velmor:Pct%40Pars3%20pw@127.0.0.1:notaport/velmor");
                   },
                   {"Pct%40Pars3", "Pct@Pars3", "Pars3%20pw", "Pars3 pw"},
                   FailsAt::kStart,
                   "port"},
        SecretCase{"PasswordAsQueryParameterRefused",
                   [](int port, const std::string&) {
                     return urlOnly("postgresql://velmor@127.0.0.1:" + std::to_string(port) +
                                    "/postgres?password=Qu3ry-param-pw");
                   },
                   {"Qu3ry-param-pw"},
                   FailsAt::kSearch,
                   "password authentication failed"},
        SecretCase{"PasswordAsQueryParameterInAParseFailure",
                   [](int, const std::string&) {
                     return urlOnly(
                         "postgresql://velmor@127.0.0.1/velmor?password=Qu3ry-pars3-pw"
                         "&sslmode=sometimes");
                   },
                   {"Qu3ry-pars3-pw"},
                   FailsAt::kStart,
                   "sslmode"},
        SecretCase{"PasswordFromTheEnvironmentRefused",
                   [](int port, const std::string&) {
                     return ServiceEnv{{"DATABASE_URL", "postgresql://velmor@127.0.0.1:" +
                                                            std::to_string(port) + "/postgres"},
                                       {"PGPASSWORD", "Env-wr0ng-pw"}};
                   },
                   {"Env-wr0ng-pw"},
                   FailsAt::kSearch,
                   "password authentication failed"},
        SecretCase{"PasswordFromThePasswordFileRefused",
                   [](int port, const std::string& dir) {
                     std::string file = dir + "/pgpass";
                     std::ofstream(file) << "127.0.0.1:" << port << ":*:velmor:Passf1le-wr0ng\n";
                     chmod(file.c_str(), 0600);
                     return ServiceEnv{{"DATABASE_URL", "postgresql://velmor@127.0.0.1:" +
                                                            std::to_string(port) + "/postgres"},
                                       {"PGPASSFILE", file},
                                       {"PGPASSWORD", std::nullopt}};
                   },
                   {"Passf1le-wr0ng"},
                   FailsAt::kSearch,
                   "password authentication failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::testing
