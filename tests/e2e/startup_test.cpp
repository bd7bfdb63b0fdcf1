// Start-up of the built service: the log lines and their order, the fatal paths with exit status
// 1, and passwords kept out of every line.
#include "support/service.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kServiceLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The message of a service-log line, after its date and time.
std::string message(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

TEST(StartupTest, LogsThreeLinesInOrderAndServesWithTheDatabaseUnreachable) {
  ServiceProcess svc(ServiceEnv{{"DATABASE_URL", "postgresql://velmor:hunter2pw@127.0.0.1:1/velmor"}});
  ASSERT_TRUE(svc.waitReady());
  auto health = httpRequest("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto got = lines(svc.stderrText());
  ASSERT_EQ(got.size(), 3u) << svc.stderrText();
  for (const auto& l : got) EXPECT_TRUE(std::regex_match(l, kServiceLine)) << l;
  EXPECT_EQ(message(got[0]), "Starting Velmor Zarn Core high-performance service...");
  EXPECT_EQ(message(got[1]), "Successfully connected to PostgreSQL (PostGIS) Database!");
  EXPECT_EQ(message(got[2]), "Zarn service running on port 5000");
}

struct FatalCase {
  const char* name;
  ServiceEnv env;
  std::string expectedLine;  // the start of the fatal line's message
  std::string mustContain;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class StartupFatalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatalTest, EndsWithOneLineAndStatusOne) {
  const FatalCase& c = GetParam();
  ServiceProcess svc(c.env);
  auto status = svc.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto got = lines(svc.stderrText());
  ASSERT_EQ(got.size(), 2u) << svc.stderrText();
  EXPECT_EQ(message(got[0]), "Starting Velmor Zarn Core high-performance service...");
  EXPECT_TRUE(std::regex_match(got[1], kServiceLine)) << got[1];
  EXPECT_EQ(message(got[1]).rfind(c.expectedLine, 0), 0u) << got[1];
  EXPECT_NE(got[1].find(c.mustContain), std::string::npos) << got[1];
  EXPECT_EQ(svc.stderrText().find("s3cr3tpw"), std::string::npos) << svc.stderrText();
  EXPECT_EQ(svc.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFatalTest,
    ::testing::Values(
        FatalCase{"BadPortWithPassword",
                  {{"DATABASE_URL", "postgres://velmor:s3cr3tpw@db.example:notaport/velmor"}},
                  "Unable to parse DATABASE_URL: ",
                  "xxxxx"},
        FatalCase{"PoolMaxConnsZero",
                  {{"DATABASE_URL", "postgres://velmor:s3cr3tpw@127.0.0.1/velmor?pool_max_conns=0"}},
                  "Unable to parse DATABASE_URL: ",
                  "pool_max_conns too small: 0"},
        FatalCase{"MalformedDuration",
                  {{"DATABASE_URL",
                    "postgres://velmor:s3cr3tpw@127.0.0.1/velmor?pool_max_conn_lifetime=5x"}},
                  "Unable to parse DATABASE_URL: ",
                  "invalid pool_max_conn_lifetime"},
        FatalCase{"BadSslModeInTheString",
                  {{"DATABASE_URL", "host=127.0.0.1 password=s3cr3tpw sslmode=sometimes"}},
                  "Unable to parse DATABASE_URL: ",
                  "sslmode"},
        FatalCase{"BadSslModeInTheEnvironment",
                  {{"DATABASE_URL", "postgres://velmor:s3cr3tpw@127.0.0.1/velmor"},
                   {"PGSSLMODE", "bogus"}},
                  "Unable to parse DATABASE_URL: ",
                  "sslmode"},
        FatalCase{"UnknownService",
                  {{"DATABASE_URL", "service=no_such_service password=s3cr3tpw"}},
                  "Unable to parse DATABASE_URL: ",
                  "no_such_service"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTest, PortInUseEndsWithTheBindError) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 5000 busy";
  ASSERT_EQ(listen(blocker, 1), 0);

  ServiceProcess svc(ServiceEnv{{"DATABASE_URL", "postgresql://velmor@127.0.0.1:1/velmor"}});
  auto status = svc.waitExit();
  close(blocker);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto got = lines(svc.stderrText());
  ASSERT_EQ(got.size(), 4u) << svc.stderrText();
  EXPECT_EQ(message(got[2]), "Zarn service running on port 5000");
  EXPECT_EQ(message(got[3]).rfind("Error starting server: ", 0), 0u) << got[3];
  EXPECT_NE(got[3].find("in use"), std::string::npos) << got[3];
}

TEST(StartupTest, DefaultUrlIsUsedWhenDatabaseUrlIsUnsetOrEmpty) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ServiceProcess svc(ServiceEnv{{"DATABASE_URL", value}, {"PGHOST", "127.0.0.1"}, {"PGPORT", std::nullopt}});
    ASSERT_TRUE(svc.waitReady());
    auto r = httpRequest("GET", "/matching/find?originLat=1&originLng=2&destLat=3&destLng=4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The default URL names port 5432 (nothing listens there in the test) and no schema
    // parameter reaches the server.
    ASSERT_TRUE(svc.waitForStderr("Database query error: "));
    EXPECT_NE(svc.stderrText().find("port 5432"), std::string::npos) << svc.stderrText();
  }
}

TEST(StartupTest, WrongPasswordNeverShowsTheGivenPassword) {
  std::string url = "postgresql://velmor:Wr0ngSecretValue@127.0.0.1:" +
                    std::to_string(clusterPort()) + "/postgres";
  ServiceProcess svc(ServiceEnv{{"DATABASE_URL", url}});
  ASSERT_TRUE(svc.waitReady());
  auto r = httpRequest("GET", "/matching/find?originLat=1&originLng=2&destLat=3&destLng=4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  ASSERT_TRUE(svc.waitForStderr("Database query error: "));
  EXPECT_NE(svc.stderrText().find("password authentication failed"), std::string::npos)
      << svc.stderrText();
  EXPECT_EQ(svc.stderrText().find("Wr0ngSecretValue"), std::string::npos);
  EXPECT_EQ(svc.stdoutText().find("Wr0ngSecretValue"), std::string::npos);
}

}  // namespace
}  // namespace velmor::testing
