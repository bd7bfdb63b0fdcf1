// GET /matching/find through the built service binary against the real cluster: the exact answer
// and its headers, start times under the service's own time zone, and what the client and the
// service log see when a row, the encoding or the database fails.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabaseFailed = "{\"error\": \"Database query failed\"}\n";
constexpr const char* kEncodingFailed = "{\"error\": \"Response encoding failed\"}\n";

std::string uuidFor(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string findTarget(double oLat, double oLng, double dLat, double dLng) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "/matching/find?originLat=%.17g&originLng=%.17g&destLat=%.17g&destLng=%.17g", oLat,
                oLng, dLat, dLng);
  return buf;
}

// The service binary on one schema of the test cluster. Port 5000 is shared with other runs on
// this machine: while someone else holds it, wait; and a service that answers is only ours when
// our own request log shows the probe.
class Service {
 public:
  Service(const std::string& schema, const std::string& tz, const std::string& extraParams = "") {
    std::string url = adminUrl();
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "search_path=" + schema + "&application_name=" + schema;
    if (!extraParams.empty()) url += "&" + extraParams;
    std::string probe = "/health?owner=" + std::to_string(std::random_device{}());
    auto deadline = Clock::now() + 180s;
    while (Clock::now() < deadline) {
      if (HttpConnection(5000).connected()) {  // someone else's service
        std::this_thread::sleep_for(1s);
        continue;
      }
      process_ = std::make_unique<ServiceProcess>(
          std::map<std::string, std::optional<std::string>>{{"DATABASE_URL", url}, {"TZ", tz}});
      if (process_->waitReady() && httpRequest("GET", probe) &&
          process_->waitForStdout(probe, 10s)) {
        return;
      }
      process_.reset();
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "port 5000 never came free for the service";
  }
  bool ready() const { return process_ != nullptr; }
  ServiceProcess& process() { return *process_; }

 private:
  std::unique_ptr<ServiceProcess> process_;
};

class FindEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { admin_ = connectAdmin(); }
  void TearDown() override {
    for (const auto& s : schemas_) execSql(admin_.get(), "DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }

  // A fresh schema with the project's tables, the start time column of type `startType`.
  std::string createSchema(const std::string& suffix,
                           const std::string& startType = "timestamp(3)") {
    std::string schema = "find_e2e_" + suffix;
    schemas_.push_back(schema);
    execSql(admin_.get(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                              "; SET search_path TO " + schema);
    execSql(
        admin_.get(),
        "CREATE TYPE \"RideStatus\" AS ENUM ('OPEN', 'FULL');"
        "CREATE TABLE \"User\" (id text PRIMARY KEY, name text, avatar text);"
        "CREATE TABLE \"Vehicle\" (id serial PRIMARY KEY, \"driverId\" text NOT NULL, model "
        "text, plate text, verified boolean NOT NULL);"
        "CREATE TABLE \"Ride\" (id text PRIMARY KEY, \"driverId\" text NOT NULL, \"originName\" "
        "text NOT NULL, \"originLat\" double precision NOT NULL, \"originLng\" double precision "
        "NOT NULL, \"destName\" text NOT NULL, \"destLat\" double precision NOT NULL, "
        "\"destLng\" double precision NOT NULL, price double precision NOT NULL, "
        "\"availableSeats\" integer NOT NULL, \"startTime\" " +
            startType + " NOT NULL, status \"RideStatus\" NOT NULL)");
    return schema;
  }

  // A ride of driver 1 from (lat, lng) to (lat, lng + 1); `start` and `price` are SQL.
  void addRide(int id, double lat, double lng, const std::string& start,
               const std::string& price = "20", int driver = 1) {
    char coords[160];
    std::snprintf(coords, sizeof coords, "'%.17g', '%.17g', 'To', '%.17g', '%.17g'", lat, lng, lat,
                  lng + 1);
    execSql(admin_.get(), "INSERT INTO \"Ride\" VALUES ('" + uuidFor(id) + "', '" +
                              uuidFor(driver) + "', 'From', " + coords + ", " + price + ", 2, " +
                              start + ", 'OPEN')");
  }

  // pid of the service's backend that runs the candidate query.
  std::string activeSearchBackend(const std::string& schema) {
    std::string pid;
    pollUntil(
        30s,
        [&] {
          pid = queryValue(admin_.get(),
                           "SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema +
                               "' AND state = 'active' AND query LIKE '%FROM \"Ride\" r%'");
          return !pid.empty();
        },
        1ms);
    return pid;
  }

  bool backendWaitsToWrite(const std::string& pid) {
    return pollUntil(30s, [&] {
      return queryValue(admin_.get(), "SELECT wait_event FROM pg_stat_activity WHERE pid = " +
                                          pid) == "ClientWrite";
    });
  }

  // The error reply of the match search: its status, headers and body.
  static void expectErrorReply(const std::optional<HttpResponse>& r, const char* body) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, body);
  }

  static int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  PgConnPtr admin_;
  std::vector<std::string> schemas_;
};

TEST_F(FindEndpoint, AnswersRowsFailuresAndEmptyListsAsDocumented) {
  createSchema("answers");
  execSql(admin_.get(),
          "INSERT INTO \"User\" VALUES ('" + uuidFor(1) +
              "', 'Zoë <Ana> & \"Bo\"', NULL),"
              "('" +
              uuidFor(2) +
              "', NULL, 'x.png');"
              "INSERT INTO \"Vehicle\" (\"driverId\", model, plate, verified) VALUES ('" +
              uuidFor(1) + "', 'Fiat 500', 'B-ZR 12', true)");
  addRide(1, 10, 10, "'2099-05-01 08:30:00.5'", "25.25");
  // Near (20, 20): a driver without a name between two good rides.
  addRide(2, 20, 20, "'2099-05-01 08:30:00'");
  addRide(3, 20, 20, "'2099-05-01 08:30:00'", "20", 2);
  addRide(4, 20, 20, "'2099-05-01 08:30:00'");
  // Near (30, 30): a price that cannot be written.
  addRide(5, 30, 30, "'2099-05-01 08:30:00'", "'NaN'");
  Service service("find_e2e_answers", "UTC");
  ASSERT_TRUE(service.ready());

  auto skipped = httpRequest("GET", findTarget(20, 20, 20, 21));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 200);
  EXPECT_NE(skipped->body.find(uuidFor(2)), std::string::npos) << skipped->body;
  EXPECT_EQ(skipped->body.find(uuidFor(3)), std::string::npos) << skipped->body;
  EXPECT_NE(skipped->body.find(uuidFor(4)), std::string::npos) << skipped->body;
  // Every search reads every row: the first one logs the bad row once.
  ASSERT_TRUE(service.process().waitForStderr("Scan error: "));
  std::string log = service.process().stderrText();
  EXPECT_EQ(countOf(log, "Scan error: "), 1) << log;
  EXPECT_NE(log.find("Scan error: column 12"), std::string::npos) << log;

  auto exact = httpRequest("GET", findTarget(10, 10, 10, 11));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->header("Content-Type"), "application/json");
  EXPECT_EQ(
      exact->body,
      R"([{"rideId":"00000000-0000-4000-8000-000000000001","driver":{"id":"00000000-0000-4000-8000-000000000001","name":"Zoë \u003cAna\u003e \u0026 \"Bo\"","avatar":"","vehicleModel":"Fiat 500","vehiclePlate":"B-ZR 12"},"originName":"From","destName":"To","price":25.25,"priceShare":12.63,"matchPercentage":99,"originDistanceMeters":0,"destDistanceMeters":0,"startTime":"2099-05-01T08:30:00.5Z"}])"
      "\n");

  expectErrorReply(httpRequest("GET", findTarget(30, 30, 30, 31)), kEncodingFailed);
  EXPECT_TRUE(service.process().waitForStderr("Response encoding error: "))
      << service.process().stderrText();

  // An unknown start point: the ride near the end point does not match either.
  auto nan = httpRequest("GET", "/matching/find?originLat=nan&originLng=10&destLat=10&destLng=11");
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->status, 200);
  EXPECT_EQ(nan->body, "[]\n");
}

struct ZoneCase {
  const char* tz;
  const char* startType;
  const char* winter;  // how 2099-01-15 08:30:00 (UTC, or as wall clock) is written
  const char* summer;  // and 2099-07-15 08:30:00.25
  // Columns without zone: a ride this long before the UTC wall clock, and whether it is inside
  // the window, which the service measures on its own wall clock.
  const char* utcWallAge = nullptr;
  bool utcWallListed = false;
};

TEST_F(FindEndpoint, StartTimesAndTheWindowFollowTheServiceZone) {
  const ZoneCase cases[] = {
      {"UTC", "timestamptz", "2099-01-15T08:30:00Z", "2099-07-15T08:30:00.25Z"},
      {"Europe/Berlin", "timestamptz", "2099-01-15T09:30:00+01:00", "2099-07-15T10:30:00.25+02:00"},
      {"Asia/Kolkata", "timestamptz", "2099-01-15T14:00:00+05:30", "2099-07-15T14:00:00.25+05:30"},
      {"America/St_Johns", "timestamptz", "2099-01-15T05:00:00-03:30",
       "2099-07-15T06:00:00.25-02:30"},
      {"Europe/Berlin", "timestamp(3)", "2099-01-15T08:30:00Z", "2099-07-15T08:30:00.25Z",
       "719.5 hours", false},
      {"Asia/Kolkata", "timestamp(3)", "2099-01-15T08:30:00Z", "2099-07-15T08:30:00.25Z",
       "719 hours", false},
      {"America/St_Johns", "timestamp(3)", "2099-01-15T08:30:00Z", "2099-07-15T08:30:00.25Z",
       "721 hours", true},
  };
  int n = 0;
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.startType);
    const bool withZone = std::string(c.startType) == "timestamptz";
    std::string schema = createSchema("zone" + std::to_string(++n), c.startType);
    execSql(admin_.get(), "INSERT INTO \"User\" VALUES ('" + uuidFor(1) + "', 'Ana', NULL)");
    addRide(1, 0, 0, "'2099-01-15 08:30:00+00'");
    addRide(2, 0, 0, "'2099-07-15 08:30:00.25+00'");
    // The window: a column without zone holds the service's wall clock.
    std::string clock = withZone ? "now()" : std::string("(now() AT TIME ZONE '") + c.tz + "')";
    addRide(3, 0, 0, clock + " - interval '719 hours'");
    addRide(4, 0, 0, clock + " - interval '721 hours'");
    if (c.utcWallAge != nullptr) {
      addRide(5, 0, 0, std::string("(now() AT TIME ZONE 'UTC') - interval '") + c.utcWallAge + "'");
    }
    Service service(schema, c.tz);
    ASSERT_TRUE(service.ready());
    auto r = httpRequest("GET", findTarget(0, 0, 0, 1));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(uuidFor(1) + R"(",)"), std::string::npos);
    EXPECT_NE(r->body.find(std::string(R"("startTime":")") + c.winter + "\"}"), std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find(std::string(R"("startTime":")") + c.summer + "\"}"), std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find(uuidFor(3)), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(uuidFor(4)), std::string::npos) << r->body;
    if (c.utcWallAge != nullptr) {
      EXPECT_EQ(r->body.find(uuidFor(5)) != std::string::npos, c.utcWallListed) << r->body;
    }
  }
}

TEST_F(FindEndpoint, DatabaseFailuresAnswer500AndTheServiceRecovers) {
  std::string schema = createSchema("failures");
  execSql(admin_.get(), "INSERT INTO \"User\" VALUES ('" + uuidFor(1) + "', 'Bulk', NULL)");
  // 200,000 rides, every 20,000th at the passenger's points.
  execSql(admin_.get(),
          "INSERT INTO \"Ride\" SELECT format('00000000-0000-4000-8000-%s', lpad(g::text, 12, "
          "'0')), '" +
              uuidFor(1) +
              "', 'From', CASE WHEN g % 20000 = 0 THEN 0 ELSE 10 END, 0, "
              "'To', CASE WHEN g % 20000 = 0 THEN 0 ELSE 10 END, 0, 20, 3, '2099-05-01', 'OPEN' "
              "FROM generate_series(1, 200000) g; ANALYZE \"Ride\"");
  const std::string target = findTarget(0, 0, 0, 0);
  auto tenMatches = [&](const std::optional<HttpResponse>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(countOf(r->body, R"({"rideId":)"), 10) << r->body.substr(0, 300);
  };
  {
    Service service(schema, "UTC");
    ASSERT_TRUE(service.ready());
    // Prepares the statement on the connection that the next search reuses.
    tenMatches(httpRequest("GET", target));

    // The backend is terminated while its rows stream: the service is stopped so that the
    // server, with its socket full, is caught between rows.
    HttpConnection client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n"));
    std::string pid = activeSearchBackend(schema);
    ASSERT_FALSE(pid.empty()) << "the search never ran (30 s)";
    ::kill(service.process().pid(), SIGSTOP);
    bool midRows = backendWaitsToWrite(pid);
    if (midRows) queryValue(admin_.get(), "SELECT pg_terminate_backend(" + pid + ")");
    ::kill(service.process().pid(), SIGCONT);
    ASSERT_TRUE(midRows) << "the search was not mid-rows within 30 s";
    expectErrorReply(client.read(), kDatabaseFailed);
    EXPECT_TRUE(service.process().waitForStderr("Database query error: "));
    tenMatches(httpRequest("GET", target));

    // A statement the server no longer accepts, then the column is back.
    execSql(admin_.get(), "ALTER TABLE \"Ride\" DROP COLUMN \"destName\"");
    expectErrorReply(httpRequest("GET", target), kDatabaseFailed);
    execSql(admin_.get(),
            "ALTER TABLE \"Ride\" ADD COLUMN \"destName\" text NOT NULL DEFAULT 'To'");
    tenMatches(httpRequest("GET", target));
    EXPECT_EQ(countOf(service.process().stderrText(), "Database query error: "), 2)
        << service.process().stderrText();
  }
  {
    Service service(schema, "UTC", "statement_timeout=1ms");
    ASSERT_TRUE(service.ready());
    expectErrorReply(httpRequest("GET", target), kDatabaseFailed);
    EXPECT_TRUE(service.process().waitForStderr("Database query error: "));
    EXPECT_NE(service.process().stderrText().find("statement timeout"), std::string::npos)
        << service.process().stderrText();
  }
}

}  // namespace
}  // namespace velmor::testing
