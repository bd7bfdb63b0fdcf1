#include "pg/settings.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/sanitize.h"

namespace velmor::pg {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Vars = std::map<std::string, std::string, std::less<>>;

const std::pair<std::string, std::string> kDefaultTimeout{"connect_timeout", "120"};

Pairs withDefaultTimeout(Pairs pairs) {
  pairs.push_back(kDefaultTimeout);
  return pairs;
}

// A private HOME and system configuration directory, and a fake PG* environment, so that the
// machine's own files and variables never leak into a result.
class ConnStringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmor-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    sysconf_ = root_ / "etc";
    fs::create_directories(home_);
    fs::create_directories(sysconf_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Environment environment() const {
    Environment env;
    env.getenv = [vars = vars_](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.homeDir = home_.string();
    env.sysconfDir = sysconf_.string();
    return env;
  }

  Result<ConnSettings> parse(std::string_view conn) const {
    return parseConnString(conn, environment());
  }

  // The libpq list of a string that must parse.
  Pairs list(std::string_view conn) const {
    const auto result = parse(conn);
    if (!result.ok()) {
      ADD_FAILURE() << "unexpected error for `" << conn << "`: " << result.error();
      return {};
    }
    return result->libpq;
  }

  std::string errorOf(std::string_view conn) const {
    const auto result = parse(conn);
    if (result.ok()) {
      ADD_FAILURE() << "`" << conn << "` parsed";
      return {};
    }
    return result.error();
  }

  std::string writeFile(const fs::path& path, const std::string& content) const {
    std::ofstream(path) << content;
    return path.string();
  }

  Vars vars_;
  fs::path root_;
  fs::path home_;
  fs::path sysconf_;
};

struct ListCase {
  std::string conn;
  Pairs expected;  // before the connect_timeout=120 that every case below gets appended
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << '`' << c.conn << '`'; }

class ConnListTest : public ConnStringFixture, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ConnListTest, Parses) {
  EXPECT_EQ(list(GetParam().conn), withDefaultTimeout(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Url, ConnListTest,
    ::testing::Values(
        // the service's default URL after cleaning: no host key, PGHOST or libpq decides
        ListCase{"postgresql://velmor_admin@:5432/velmor",
                 {{"user", "velmor_admin"}, {"port", "5432"}, {"dbname", "velmor"}}},
        ListCase{"postgres://u:p%40ss%2Fw@db.example:6543/app",
                 {{"user", "u"},
                  {"password", "p@ss/w"},
                  {"host", "db.example"},
                  {"port", "6543"},
                  {"dbname", "app"}}},
        ListCase{"postgresql://", {}}, ListCase{"postgresql:///", {}},
        ListCase{"postgresql://u@h", {{"user", "u"}, {"host", "h"}}},
        // an empty password gives no key: libpq would ignore it and consult the password file
        ListCase{"postgresql://u:@h", {{"user", "u"}, {"host", "h"}}},
        ListCase{"postgresql://%75ser%20x:a:b@h",
                 {{"user", "user x"}, {"password", "a:b"}, {"host", "h"}}},
        // the last "@" ends the user information
        ListCase{"postgresql://u:p@ss@h", {{"user", "u"}, {"password", "p@ss"}, {"host", "h"}}},
        ListCase{"postgresql://h/%64b%20x", {{"host", "h"}, {"dbname", "db x"}}},
        ListCase{"postgresql://h//db", {{"host", "h"}, {"dbname", "db"}}},
        ListCase{"postgresql://h/db#fragment?x=1", {{"host", "h"}, {"dbname", "db"}}}));

INSTANTIATE_TEST_SUITE_P(
    UrlHosts, ConnListTest,
    ::testing::Values(
        ListCase{"postgresql://h1:1,h2:2/db",
                 {{"host", "h1,h2"}, {"port", "1,2"}, {"dbname", "db"}}},
        // an entry without a port gets the default port, as in libpq's URL parser
        ListCase{"postgresql://h1,h2:6000/db",
                 {{"host", "h1,h2"}, {"port", "5432,6000"}, {"dbname", "db"}}},
        ListCase{"postgresql://h1,h2/db", {{"host", "h1,h2"}, {"dbname", "db"}}},
        ListCase{"postgresql://h1,,h2/db", {{"host", "h1,h2"}, {"dbname", "db"}}},
        ListCase{"postgresql://[::1]:5433,[fe80::1]/db",
                 {{"host", "::1,fe80::1"}, {"port", "5433,5432"}, {"dbname", "db"}}},
        ListCase{"postgresql://[2001:db8::7]/db", {{"host", "2001:db8::7"}, {"dbname", "db"}}},
        ListCase{"postgresql://::1/db", {{"host", "::1"}, {"dbname", "db"}}},
        ListCase{"postgresql://h:/db", {{"host", "h"}, {"dbname", "db"}}},
        ListCase{"postgresql://%2Fvar%2Frun%2Fpostgresql:5433/db",
                 {{"host", "/var/run/postgresql"}, {"port", "5433"}, {"dbname", "db"}}}));

INSTANTIATE_TEST_SUITE_P(
    UrlQuery, ConnListTest,
    ::testing::Values(
        ListCase{"postgresql:///db?host=/tmp&port=5433",
                 {{"dbname", "db"}, {"host", "/tmp"}, {"port", "5433"}}},
        // query parameters override the authority but keep its place
        ListCase{"postgresql://h:1/db?host=other&dbname=d2",
                 {{"host", "other"}, {"port", "1"}, {"dbname", "d2"}}},
        ListCase{"postgresql://h?database=x", {{"host", "h"}, {"dbname", "x"}}},
        // percent-decoding only: "+" stays a plus
        ListCase{"postgresql://h?application_name=a%20b+c%26d",
                 {{"host", "h"}, {"application_name", "a b+c&d"}}},
        ListCase{"postgresql://h?%61pplication_name=x", {{"host", "h"}, {"application_name", "x"}}},
        ListCase{"postgresql://h?&&sslmode=disable&", {{"host", "h"}, {"sslmode", "disable"}}},
        ListCase{"postgresql://h?application_name=a=b",
                 {{"host", "h"}, {"application_name", "a=b"}}},
        ListCase{"postgresql://h?application_name", {{"host", "h"}, {"application_name", ""}}}));

INSTANTIATE_TEST_SUITE_P(
    Dsn, ConnListTest,
    ::testing::Values(ListCase{"", {}}, ListCase{" \t\n ", {}},
                      ListCase{"host=h port=5433 dbname=d user=u",
                               {{"host", "h"}, {"port", "5433"}, {"dbname", "d"}, {"user", "u"}}},
                      ListCase{"host = h\tport=\n5433", {{"host", "h"}, {"port", "5433"}}},
                      ListCase{"database=x", {{"dbname", "x"}}},
                      // a repeated key keeps its first place and its last value
                      ListCase{"host=a port=1 host=b", {{"host", "b"}, {"port", "1"}}},
                      ListCase{"dbname=a database=b", {{"dbname", "b"}}},
                      ListCase{"password='a b\\'c\\\\d'", {{"password", "a b'c\\d"}}},
                      ListCase{"application_name=a\\ b", {{"application_name", "a b"}}},
                      ListCase{"application_name=ab\\", {{"application_name", "ab"}}},
                      ListCase{"application_name=it's", {{"application_name", "it's"}}},
                      ListCase{"host='a'port=1", {{"host", "a"}, {"port", "1"}}},
                      ListCase{"host='' user=u", {{"host", ""}, {"user", "u"}}},
                      // blanks after "=" are skipped, so the next pair becomes the value
                      ListCase{"application_name= user=u", {{"application_name", "user=u"}}},
                      ListCase{"options='-c geqo=off'", {{"options", "-c geqo=off"}}}));

struct ErrorCase {
  std::string conn;
  std::string expected;  // the whole error text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '`' << c.conn << '`'; }

class ConnErrorTest : public ConnStringFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ConnErrorTest, Fails) { EXPECT_EQ(errorOf(GetParam().conn), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Url, ConnErrorTest,
    ::testing::Values(
        ErrorCase{"postgresql://u:pw@h:abc/db",
                  "cannot parse `postgresql://u:xxxxx@h:abc/db`: failed to parse as URL (a port in "
                  "the host list is not a number)"},
        ErrorCase{
            "postgresql://[::1/db",
            "cannot parse `postgresql://[::1/db`: failed to parse as URL (missing \"]\" after an "
            "IPv6 address)"},
        ErrorCase{"postgresql://[::1]x/db",
                  "cannot parse `postgresql://[::1]x/db`: failed to parse as URL (unexpected text "
                  "after \"]\" in the host list)"},
        ErrorCase{
            "postgresql://a:b:c/db",
            "cannot parse `postgresql://a:b:c/db`: failed to parse as URL (too many colons in "
            "a host list entry (an IPv6 address needs brackets))"},
        ErrorCase{"postgresql://u%zz@h",
                  "cannot parse `postgresql://u%zz@h`: failed to parse as URL (invalid "
                  "percent-encoding in the user name)"},
        ErrorCase{"postgresql://u:p%4@h",
                  "cannot parse `postgresql://u:xxxxx@h`: failed to parse as URL (invalid "
                  "percent-encoding in the password)"},
        ErrorCase{"postgresql://u:p%00@h",
                  "cannot parse `postgresql://u:xxxxx@h`: failed to parse as URL (invalid "
                  "percent-encoding in the password)"},
        ErrorCase{"postgresql://h%g1/db",
                  "cannot parse `postgresql://h%g1/db`: failed to parse as URL (invalid "
                  "percent-encoding in the host list)"},
        ErrorCase{"postgresql://h/d%zz",
                  "cannot parse `postgresql://h/d%zz`: failed to parse as URL (invalid "
                  "percent-encoding in the database name)"},
        ErrorCase{"postgresql://h/db?x=%4",
                  "cannot parse `postgresql://h/db?x=%4`: failed to parse as URL (invalid "
                  "percent-encoding in a query parameter)"},
        ErrorCase{"postgresql://h/db?=v",
                  "cannot parse `postgresql://h/db?=v`: failed to parse as URL (query parameter "
                  "without a name)"},
        ErrorCase{
            "postgresql://h/d\nb",
            "cannot parse `postgresql://h/d\\x0ab`: failed to parse as URL (control character "
            "in the URL)"}));

INSTANTIATE_TEST_SUITE_P(
    Dsn, ConnErrorTest,
    ::testing::Values(
        ErrorCase{"host",
                  "cannot parse `host`: failed to parse as DSN (missing \"=\" after the key at "
                  "offset 0)"},
        ErrorCase{"host=a b",
                  "cannot parse `host=a b`: failed to parse as DSN (missing \"=\" after the key at "
                  "offset 7)"},
        ErrorCase{"host=a =b",
                  "cannot parse `host=a =b`: failed to parse as DSN (missing key before \"=\" at "
                  "offset 7)"},
        ErrorCase{
            "host=a password='abc",
            "cannot parse `host=a password=xxxxx`: failed to parse as DSN (unterminated quoted "
            "value at offset 16)"},
        ErrorCase{std::string("host=a\0b", 8),
                  "cannot parse `host=a\\x00b`: failed to parse as DSN (NUL byte at offset 6)"},
        // a scheme other than exactly "postgres://" or "postgresql://" is keyword/value text
        ErrorCase{"Postgres://u:pw@h/db",
                  "cannot parse `Postgres://u:xxxxx@h/db`: failed to parse as DSN (missing \"=\" "
                  "after the key at offset 0)"}));

INSTANTIATE_TEST_SUITE_P(
    Validation, ConnErrorTest,
    ::testing::Values(
        ErrorCase{
            "port=0",
            "cannot parse `port=0`: invalid port (\"0\" is not a port number from 1 to 65535)"},
        ErrorCase{"port=65536",
                  "cannot parse `port=65536`: invalid port (\"65536\" is not a port number from 1 "
                  "to 65535)"},
        ErrorCase{
            "port=+5",
            "cannot parse `port=+5`: invalid port (\"+5\" is not a port number from 1 to 65535)"},
        ErrorCase{"host=a,b port=5432,x",
                  "cannot parse `host=a,b port=5432,x`: invalid port (\"x\" is not a port number "
                  "from 1 to "
                  "65535)"},
        ErrorCase{
            "host=a,b port=5432,",
            "cannot parse `host=a,b port=5432,`: invalid port (\"\" is not a port number from 1 to "
            "65535)"},
        ErrorCase{
            "postgresql://u:pw@h:99999/db",
            "cannot parse `postgresql://u:xxxxx@h:99999/db`: invalid port (\"99999\" is not a port "
            "number from 1 to 65535)"},
        ErrorCase{
            "connect_timeout=abc",
            "cannot parse `connect_timeout=abc`: invalid connect_timeout (\"abc\" is not a whole "
            "number of seconds)"},
        ErrorCase{
            "connect_timeout=1.5",
            "cannot parse `connect_timeout=1.5`: invalid connect_timeout (\"1.5\" is not a whole "
            "number of seconds)"},
        ErrorCase{
            "connect_timeout=-1",
            "cannot parse `connect_timeout=-1`: invalid connect_timeout (\"-1\" is negative)"},
        ErrorCase{
            "connect_timeout=2147483648",
            "cannot parse `connect_timeout=2147483648`: invalid connect_timeout (\"2147483648\" is "
            "not a whole number of seconds)"},
        ErrorCase{
            "sslmode=bogus password=pw",
            "cannot parse `sslmode=bogus password=xxxxx`: failed to configure TLS (sslmode is "
            "invalid: \"bogus\")"},
        ErrorCase{"sslmode=Require",
                  "cannot parse `sslmode=Require`: failed to configure TLS (sslmode is invalid: "
                  "\"Require\")"},
        ErrorCase{
            "sslmode=require sslrootcert=/nonexistent/root.crt",
            "cannot parse `sslmode=require sslrootcert=/nonexistent/root.crt`: failed to "
            "configure TLS (cannot read sslrootcert \"/nonexistent/root.crt\": No such file or "
            "directory)"},
        ErrorCase{
            "sslcert=/nonexistent/c",
            "cannot parse `sslcert=/nonexistent/c`: failed to configure TLS (cannot read sslcert "
            "\"/nonexistent/c\": No such file or directory)"},
        ErrorCase{"sslkey=/",
                  "cannot parse `sslkey=/`: failed to configure TLS (cannot read sslkey \"/\": "
                  "not a regular file)"},
        ErrorCase{
            "target_session_attrs=master",
            "cannot parse `target_session_attrs=master`: invalid target_session_attrs (unknown "
            "value \"master\")"},
        ErrorCase{"service=nope",
                  "cannot parse `service=nope`: failed to read service (definition of service "
                  "\"nope\" not found)"}));

// Validation runs in a fixed order: the connection settings, then the statement keys, then the
// pool keys; the first failure is reported.
INSTANTIATE_TEST_SUITE_P(
    Order, ConnErrorTest,
    ::testing::Values(
        ErrorCase{"pool_max_conns=0 port=0",
                  "cannot parse `pool_max_conns=0 port=0`: invalid port (\"0\" "
                  "is not a port number from 1 to 65535)"},
        ErrorCase{
            "port=0 connect_timeout=x",
            "cannot parse `port=0 connect_timeout=x`: invalid connect_timeout (\"x\" is not a "
            "whole number of seconds)"},
        ErrorCase{
            "target_session_attrs=x sslmode=x",
            "cannot parse `target_session_attrs=x sslmode=x`: failed to configure TLS (sslmode "
            "is invalid: \"x\")"},
        ErrorCase{
            "service=nope port=0",
            "cannot parse `service=nope port=0`: failed to read service (definition of service "
            "\"nope\" not found)"},
        ErrorCase{"pool_max_conns=0 statement_cache_capacity=x",
                  "cannot parse statement_cache_capacity: parsing \"x\": invalid syntax"},
        ErrorCase{
            "default_query_exec_mode=x description_cache_capacity=y statement_cache_capacity=z",
            "cannot parse statement_cache_capacity: parsing \"z\": invalid syntax"},
        ErrorCase{"default_query_exec_mode=x description_cache_capacity=y",
                  "cannot parse description_cache_capacity: parsing \"y\": invalid syntax"},
        ErrorCase{"pool_min_conns=x pool_max_conns=0", "pool_max_conns too small: 0"},
        ErrorCase{"pool_max_conn_lifetime=x pool_min_conns=y",
                  "cannot parse pool_min_conns: parsing \"y\": invalid syntax"},
        ErrorCase{"pool_max_conn_idle_time=x pool_max_conn_lifetime=y",
                  "invalid pool_max_conn_lifetime: invalid duration \"y\""},
        ErrorCase{"pool_health_check_period=x pool_max_conn_idle_time=y",
                  "invalid pool_max_conn_idle_time: invalid duration \"y\""},
        ErrorCase{"pool_max_conn_lifetime_jitter=x pool_health_check_period=y",
                  "invalid pool_health_check_period: invalid duration \"y\""}));

// The client's own keys: errors name only the key, never the connection string.
INSTANTIATE_TEST_SUITE_P(
    ClientKeys, ConnErrorTest,
    ::testing::Values(
        ErrorCase{"pool_max_conns=0", "pool_max_conns too small: 0"},
        ErrorCase{"pool_max_conns=-5", "pool_max_conns too small: -5"},
        ErrorCase{"pool_max_conns=", "cannot parse pool_max_conns: parsing \"\": invalid syntax"},
        ErrorCase{"pool_max_conns=abc",
                  "cannot parse pool_max_conns: parsing \"abc\": invalid syntax"},
        ErrorCase{"pool_max_conns=1.0",
                  "cannot parse pool_max_conns: parsing \"1.0\": invalid syntax"},
        ErrorCase{"pool_max_conns=0x10",
                  "cannot parse pool_max_conns: parsing \"0x10\": invalid syntax"},
        ErrorCase{"pool_max_conns=2147483648",
                  "cannot parse pool_max_conns: parsing \"2147483648\": value out of range"},
        ErrorCase{"pool_max_conns=-2147483649",
                  "cannot parse pool_max_conns: parsing \"-2147483649\": value out of range"},
        ErrorCase{"pool_min_conns=1e3",
                  "cannot parse pool_min_conns: parsing \"1e3\": invalid syntax"},
        ErrorCase{"pool_max_conn_lifetime=30",
                  "invalid pool_max_conn_lifetime: missing unit in duration \"30\""},
        ErrorCase{"pool_max_conn_idle_time=",
                  "invalid pool_max_conn_idle_time: invalid duration \"\""},
        ErrorCase{"pool_health_check_period=1d",
                  "invalid pool_health_check_period: unknown unit \"d\" in duration \"1d\""},
        ErrorCase{"pool_max_conn_lifetime_jitter=9999999h",
                  "invalid pool_max_conn_lifetime_jitter: duration \"9999999h\" out of range"},
        ErrorCase{"statement_cache_capacity=-1",
                  "cannot parse statement_cache_capacity: parsing \"-1\": invalid syntax"},
        ErrorCase{"statement_cache_capacity=+1",
                  "cannot parse statement_cache_capacity: parsing \"+1\": invalid syntax"},
        ErrorCase{
            "description_cache_capacity=4294967296",
            "cannot parse description_cache_capacity: parsing \"4294967296\": value out of range"},
        ErrorCase{"default_query_exec_mode=bogus", "invalid default_query_exec_mode: bogus"},
        ErrorCase{"default_query_exec_mode=Exec", "invalid default_query_exec_mode: Exec"},
        ErrorCase{"postgresql://u:pw@h/db?pool_max_conns=0", "pool_max_conns too small: 0"}));

using ConnSettingsTest = ConnStringFixture;

TEST_F(ConnSettingsTest, DefaultUrlOfTheServiceParses) {
  const std::string cleaned =
      config::sanitizePgURL("postgresql://velmor_admin@:5432/velmor?schema=public");
  ASSERT_EQ(cleaned, "postgresql://velmor_admin@:5432/velmor");
  vars_["PGHOST"] = "db.internal";  // the host comes from the environment; libpq reads it itself
  EXPECT_EQ(list(cleaned),
            withDefaultTimeout({{"user", "velmor_admin"}, {"port", "5432"}, {"dbname", "velmor"}}));
}

TEST_F(ConnSettingsTest, ClientKeysAreTakenOutAndUnknownKeysBecomeServerOptions) {
  const auto result = parse(
      "host=h search_path=a,b pool_max_conns=3 statement_timeout=5s application_name=svc "
      "statement_cache_capacity=10 krbspn=x pool_min_conns=2 description_cache_capacity=0 "
      "default_query_exec_mode=simple_protocol pool_max_conn_lifetime=30m "
      "pool_max_conn_idle_time=1m pool_health_check_period=10s pool_max_conn_lifetime_jitter=1.5s");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->libpq, (Pairs{{"host", "h"},
                                  {"application_name", "svc"},
                                  kDefaultTimeout,
                                  {"options", "-c search_path=a,b -c statement_timeout=5s"}}));
  EXPECT_EQ(result->statementCacheCapacity, 10);
  EXPECT_EQ(result->descriptionCacheCapacity, 0);
  EXPECT_EQ(result->execMode, QueryExecMode::kSimpleProtocol);
  EXPECT_EQ(result->pool.maxConns, 3);
  EXPECT_EQ(result->pool.minConns, 2);
  EXPECT_EQ(result->pool.maxConnLifetime, std::chrono::minutes(30));
  EXPECT_EQ(result->pool.maxConnIdleTime, std::chrono::minutes(1));
  EXPECT_EQ(result->pool.healthCheckPeriod, std::chrono::seconds(10));
  EXPECT_EQ(result->pool.maxConnLifetimeJitter, std::chrono::milliseconds(1500));
}

TEST_F(ConnSettingsTest, DefaultsWhenClientKeysAreAbsent) {
  const auto result = parse("host=h");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->statementCacheCapacity, 512);
  EXPECT_EQ(result->descriptionCacheCapacity, 512);
  EXPECT_EQ(result->execMode, QueryExecMode::kCacheStatement);
  EXPECT_EQ(result->pool.maxConns, 4);
  EXPECT_EQ(result->pool.minConns, 0);
  EXPECT_EQ(result->pool.maxConnLifetime, std::chrono::hours(1));
  EXPECT_EQ(result->pool.maxConnLifetimeJitter, std::chrono::nanoseconds(0));
  EXPECT_EQ(result->pool.maxConnIdleTime, std::chrono::minutes(30));
  EXPECT_EQ(result->pool.healthCheckPeriod, std::chrono::minutes(1));
}

TEST_F(ConnSettingsTest, ClientKeysInUrlQuery) {
  const auto result = parse(
      "postgresql://h/db?pool_max_conns=%2B7&search_path=a%2Cb&default_query_exec_mode=exec&"
      "pool_max_conn_lifetime=-1s");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      result->libpq,
      (Pairs{{"host", "h"}, {"dbname", "db"}, kDefaultTimeout, {"options", "-c search_path=a,b"}}));
  EXPECT_EQ(result->pool.maxConns, 7);
  EXPECT_EQ(result->execMode, QueryExecMode::kExec);
  EXPECT_EQ(result->pool.maxConnLifetime, std::chrono::seconds(-1));
}

TEST_F(ConnSettingsTest, ExecModes) {
  const std::pair<const char*, QueryExecMode> modes[] = {
      {"cache_statement", QueryExecMode::kCacheStatement},
      {"cache_describe", QueryExecMode::kCacheDescribe},
      {"describe_exec", QueryExecMode::kDescribeExec},
      {"exec", QueryExecMode::kExec},
      {"simple_protocol", QueryExecMode::kSimpleProtocol}};
  for (const auto& [text, mode] : modes) {
    const auto result = parse(std::string("default_query_exec_mode=") + text);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->execMode, mode) << text;
  }
}

TEST_F(ConnSettingsTest, SessionTargetIsTheValueLibpqUses) {
  const std::tuple<const char*, const char*, SessionTarget> cases[] = {
      {"host=h", nullptr, SessionTarget::kAny},
      {"postgresql://a,b/db?target_session_attrs=read-write", nullptr, SessionTarget::kReadWrite},
      {"target_session_attrs=standby", "primary", SessionTarget::kStandby},
      {"host=h", "prefer-standby", SessionTarget::kPreferStandby},
      {"target_session_attrs=", "read-only", SessionTarget::kReadOnly},
  };
  for (const auto& [conn, env, target] : cases) {
    vars_.clear();
    if (env != nullptr) vars_["PGTARGETSESSIONATTRS"] = env;
    const auto result = parse(conn);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->sessionTarget, target) << conn << " with " << (env ? env : "no variable");
  }
}

TEST_F(ConnSettingsTest, ServerOptionsFollowTheUsersOptionsAndAreEscaped) {
  EXPECT_EQ(list("options='-c geqo=off' search_path=x user=u"),
            (Pairs{{"options", "-c geqo=off -c search_path=x"}, {"user", "u"}, kDefaultTimeout}));
  // the server splits options at blanks and takes a backslash as an escape
  EXPECT_EQ(list("search_path='a b\\\\c\td'"),
            (Pairs{kDefaultTimeout, {"options", "-c search_path=a\\ b\\\\c\\\td"}}));
  EXPECT_EQ(list("postgresql://h?my%20key=v"),
            (Pairs{{"host", "h"}, kDefaultTimeout, {"options", "-c my\\ key=v"}}));
  // an empty options value in the string is no setting; PGOPTIONS is what libpq would have used
  vars_["PGOPTIONS"] = "-c work_mem=64MB";
  EXPECT_EQ(list("options='' search_path=x"),
            (Pairs{{"options", "-c work_mem=64MB -c search_path=x"}, kDefaultTimeout}));
  // without server options the list leaves options alone and libpq reads PGOPTIONS itself
  EXPECT_EQ(list("user=u"), (Pairs{{"user", "u"}, kDefaultTimeout}));
}

TEST_F(ConnSettingsTest, ListHoldsOnlyKeywordsLibpqKnows) {
  std::set<std::string, std::less<>> known;
  PQconninfoOption* options = PQconndefaults();
  ASSERT_NE(options, nullptr);
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) known.emplace(o->keyword);
  PQconninfoFree(options);

  const std::string conns[] = {
      "database=d krbspn=k servicefile= search_path=x pool_max_conns=5 statement_cache_capacity=1 "
      "description_cache_capacity=1 default_query_exec_mode=exec pool_min_conns=1 "
      "pool_max_conn_lifetime=1h pool_max_conn_idle_time=1h pool_health_check_period=1h "
      "pool_max_conn_lifetime_jitter=1h keepalives=1 sslsni=0 krbsrvname=pg",
      "postgresql://u:p@h/d?database=x&krbspn=y&pool_max_conns=2&TimeZone=UTC&replication=database",
  };
  for (const std::string& conn : conns) {
    for (const auto& [key, value] : list(conn)) {
      EXPECT_TRUE(known.contains(key)) << key << " from `" << conn << "`";
    }
  }
}

TEST_F(ConnSettingsTest, ConnectTimeoutDefaultsToTwoMinutes) {
  // 0 means "no limit" to libpq; the pool limits each host to 120 s instead
  EXPECT_EQ(list("connect_timeout=0 host=h"), (Pairs{{"connect_timeout", "120"}, {"host", "h"}}));
  EXPECT_EQ(list("connect_timeout='' host=h"), (Pairs{{"connect_timeout", "120"}, {"host", "h"}}));
  EXPECT_EQ(list("connect_timeout=5"), (Pairs{{"connect_timeout", "5"}}));
  vars_["PGCONNECT_TIMEOUT"] = "7";  // libpq reads it itself
  EXPECT_EQ(list("host=h"), (Pairs{{"host", "h"}}));
  vars_["PGCONNECT_TIMEOUT"] = "0";
  EXPECT_EQ(list("host=h"), withDefaultTimeout({{"host", "h"}}));
  vars_["PGCONNECT_TIMEOUT"] = "-3";
  EXPECT_EQ(errorOf("host=h"),
            "cannot parse `host=h`: invalid connect_timeout (\"-3\" is negative, set by "
            "PGCONNECT_TIMEOUT)");
}

TEST_F(ConnSettingsTest, PortListIsFittedToTheHosts) {
  // a shorter list repeats its first port, a longer one is cut (libpq would refuse both)
  EXPECT_EQ(list("host=a,b,c port=1,2"),
            withDefaultTimeout({{"host", "a,b,c"}, {"port", "1,2,1"}}));
  EXPECT_EQ(list("host=a port=1,2"), withDefaultTimeout({{"host", "a"}, {"port", "1"}}));
  EXPECT_EQ(list("host=a,b port=7"), withDefaultTimeout({{"host", "a,b"}, {"port", "7"}}));
  EXPECT_EQ(list("hostaddr=127.0.0.1,127.0.0.2 port=1,2,3"),
            withDefaultTimeout({{"hostaddr", "127.0.0.1,127.0.0.2"}, {"port", "1,2"}}));
  vars_["PGHOST"] = "a,b,c";
  vars_["PGPORT"] = "5,6";
  EXPECT_EQ(list("user=u"), (Pairs{{"user", "u"}, kDefaultTimeout, {"port", "5,6,5"}}));
  EXPECT_EQ(list("port=5,6,7"), withDefaultTimeout({{"port", "5,6,7"}}));
}

struct EnvCase {
  std::string name;
  Vars vars;
  std::string conn;
  std::string error;  // empty: must parse
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvPrecedenceTest : public ConnStringFixture,
                          public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvPrecedenceTest, EffectiveValueIsChecked) {
  vars_ = GetParam().vars;
  const auto result = parse(GetParam().conn);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvPrecedenceTest,
    ::testing::Values(
        EnvCase{"EnvSslmodeChecked",
                {{"PGSSLMODE", "bogus"}},
                "",
                "cannot parse ``: failed to configure TLS (sslmode is invalid: \"bogus\", set by "
                "PGSSLMODE)"},
        EnvCase{"StringBeatsEnv", {{"PGSSLMODE", "bogus"}}, "sslmode=disable", ""},
        EnvCase{"EmptyEnvIgnored",
                {{"PGSSLMODE", ""}, {"PGPORT", ""}, {"PGCONNECT_TIMEOUT", ""}},
                "",
                ""},
        // libpq skips empty values in a keyword list, so the variable applies
        EnvCase{"EmptyStringValueIsUnset",
                {{"PGSSLMODE", "bogus"}},
                "sslmode=",
                "cannot parse `sslmode=`: failed to configure TLS (sslmode is invalid: \"bogus\", "
                "set by "
                "PGSSLMODE)"},
        EnvCase{"EnvPort",
                {{"PGPORT", "abc"}},
                "host=h",
                "cannot parse `host=h`: invalid port (\"abc\" is not a port number from 1 to "
                "65535, set by "
                "PGPORT)"},
        EnvCase{"StringPortBeatsEnv", {{"PGPORT", "abc"}}, "postgresql://h:5433/db", ""},
        EnvCase{"EnvTargetSessionAttrs",
                {{"PGTARGETSESSIONATTRS", "nope"}},
                "",
                "cannot parse ``: invalid target_session_attrs (unknown value \"nope\", set by "
                "PGTARGETSESSIONATTRS)"},
        EnvCase{"AllSessionAttrs", {}, "target_session_attrs=prefer-standby", ""},
        EnvCase{"EnvRootCert",
                {{"PGSSLROOTCERT", "/nonexistent/root.crt"}},
                "",
                "cannot parse ``: failed to configure TLS (cannot read sslrootcert "
                "\"/nonexistent/root.crt\": "
                "No such file or directory, set by PGSSLROOTCERT)"},
        EnvCase{"TlsFilesIgnoredWhenDisabled",
                {{"PGSSLROOTCERT", "/nonexistent/root.crt"}, {"PGSSLMODE", "disable"}},
                "sslcert=/nonexistent/c sslkey=/nonexistent/k",
                ""},
        EnvCase{
            "EnvService",
            {{"PGSERVICE", "nope"}},
            "",
            "cannot parse ``: failed to read service (definition of service \"nope\" not found)"},
        EnvCase{"EnvPasswordNeverShown",
                {{"PGPASSWORD", "S3cr3t"}, {"PGSSLMODE", "x"}},
                "postgresql://u:S3cr3t@h/db?password=S3cr3t",
                "cannot parse `postgresql://u:xxxxx@h/db?password=xxxxx`: failed to configure TLS "
                "(sslmode is invalid: \"x\", set by PGSSLMODE)"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

TEST_F(ConnSettingsTest, ReadableTlsFilesAreAccepted) {
  const std::string root = writeFile(root_ / "root.crt", "cert");
  const std::string cert = writeFile(root_ / "client.crt", "cert");
  const std::string key = writeFile(root_ / "client.key", "");
  const std::string conn =
      "sslmode=verify-full sslrootcert=" + root + " sslcert=" + cert + " sslkey=" + key;
  EXPECT_EQ(
      list(conn),
      withDefaultTimeout(
          {{"sslmode", "verify-full"}, {"sslrootcert", root}, {"sslcert", cert}, {"sslkey", key}}));
}

TEST_F(ConnSettingsTest, SslPasswordFromEnvironmentIsPassedOn) {
  // libpq does not read PGSSLPASSWORD, so the list carries it
  vars_["PGSSLPASSWORD"] = "keypw";
  EXPECT_EQ(list("host=h"), (Pairs{{"host", "h"}, kDefaultTimeout, {"sslpassword", "keypw"}}));
  EXPECT_EQ(list("sslpassword=mine"), withDefaultTimeout({{"sslpassword", "mine"}}));
}

TEST_F(ConnSettingsTest, ServiceFromHomeDirectory) {
  writeFile(home_ / ".pg_service.conf",
            "# comment\n[other]\nbad line\n\n[svc]\n  host=db.svc  \nport=5433\nport=abc\n"
            "sslmode=require\n[next]\nsslmode=bogus\n");
  // libpq reads the section itself; the string only names it
  EXPECT_EQ(list("service=svc"), withDefaultTimeout({{"service", "svc"}}));
  vars_["PGSERVICE"] = "svc";
  EXPECT_EQ(list("user=u"), withDefaultTimeout({{"user", "u"}}));
}

TEST_F(ConnSettingsTest, ServiceValuesAreChecked) {
  writeFile(home_ / ".pg_service.conf", "[svc]\nsslmode=bogus\nport=0\n[ok]\nport=5433\n");
  EXPECT_EQ(
      errorOf("service=svc"),
      "cannot parse `service=svc`: invalid port (\"0\" is not a port number from 1 to 65535, set "
      "by service \"svc\")");
  EXPECT_EQ(errorOf("service=svc port=5432"),
            "cannot parse `service=svc port=5432`: failed to configure TLS (sslmode is invalid: "
            "\"bogus\", set by service \"svc\")");
  // the section beats the environment
  vars_["PGPORT"] = "0";
  EXPECT_TRUE(parse("service=ok").ok());
}

TEST_F(ConnSettingsTest, ServiceFileLookupOrder) {
  writeFile(sysconf_ / "pg_service.conf", "[sys]\nport=0\n[both]\nport=0\n");
  writeFile(home_ / ".pg_service.conf", "[both]\nport=5433\n");
  const std::string portError =
      "cannot parse `service=sys`: invalid port (\"0\" is not a port number from 1 to 65535, set "
      "by "
      "service \"sys\")";
  EXPECT_EQ(errorOf("service=sys"), portError);  // not in the user file: the system file
  EXPECT_TRUE(parse("service=both").ok());       // the user file wins

  // PGSERVICEFILE replaces the home directory's file, not the system file
  vars_["PGSERVICEFILE"] = writeFile(root_ / "custom.conf", "[custom]\nport=5434\n");
  EXPECT_TRUE(parse("service=custom").ok());
  EXPECT_EQ(
      errorOf("service=both"),
      "cannot parse `service=both`: invalid port (\"0\" is not a port number from 1 to 65535, set "
      "by service \"both\")");
  vars_["PGSERVICEFILE"] = "";  // empty: as if unset
  EXPECT_TRUE(parse("service=both").ok());
}

TEST_F(ConnSettingsTest, ServiceSectionMatchesWholeName) {
  writeFile(home_ / ".pg_service.conf", "[svcx]\nport=5433\n[sv]\nport=5433\n");
  EXPECT_EQ(errorOf("service=svc"),
            "cannot parse `service=svc`: failed to read service (definition of service \"svc\" not "
            "found)");
}

TEST_F(ConnSettingsTest, ServiceSyntaxErrors) {
  const std::string file = home_ / ".pg_service.conf";
  const std::pair<std::string, std::string> cases[] = {
      {"[svc]\nhost = x\n", "line 2: unknown keyword \"host \""},
      {"[svc]\n\n# c\nhostonly\n", "line 4"},
      {"[svc]\npool_max_conns=3\n", "line 2: unknown keyword \"pool_max_conns\""},
      {"[svc]\nsearch_path=x\n", "line 2: unknown keyword \"search_path\""},
      {"[svc]\nservice=other\n", "line 2: nested service"},
  };
  for (const auto& [content, detail] : cases) {
    writeFile(file, content);
    EXPECT_EQ(errorOf("service=svc password=pw"),
              "cannot parse `service=svc password=xxxxx`: failed to read service (syntax error in "
              "service file \"" +
                  file + "\", " + detail + ")")
        << content;
  }
}

TEST_F(ConnSettingsTest, ServiceFileNamedInStringIsCopiedIntoTheList) {
  // libpq takes no servicefile keyword: the section's values go into the list instead of a
  // service key, below the string's own values
  const std::string file =
      writeFile(root_ / "named.conf", "[svc]\nhost=db.svc\nport=5433\nuser=svcuser\n");
  EXPECT_EQ(list("servicefile=" + file + " service=svc user=u"),
            withDefaultTimeout({{"user", "u"}, {"host", "db.svc"}, {"port", "5433"}}));
  EXPECT_EQ(
      errorOf("servicefile=" + file + " service=other"),
      "cannot parse `servicefile=" + file +
          " service=other`: failed to read service (definition of service \"other\" not found)");
}

TEST_F(ConnSettingsTest, ServiceOptionsAreTheBaseForServerOptions) {
  writeFile(home_ / ".pg_service.conf", "[svc]\noptions=-c geqo=off\n");
  EXPECT_EQ(
      list("service=svc search_path=x"),
      (Pairs{{"service", "svc"}, kDefaultTimeout, {"options", "-c geqo=off -c search_path=x"}}));
}

struct MaskCase {
  std::string conn;
  std::string expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << '`' << c.conn << '`'; }

class MaskPasswordTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordTest, Masks) { EXPECT_EQ(maskPassword(GetParam().conn), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Url, MaskPasswordTest,
    ::testing::Values(MaskCase{"postgresql://u:secret@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgres://u:secret@h:5432,h2/db?sslmode=disable",
                               "postgres://u:xxxxx@h:5432,h2/db?sslmode=disable"},
                      MaskCase{"postgresql://u@h/db", "postgresql://u@h/db"},
                      MaskCase{"postgresql://h:5432/db", "postgresql://h:5432/db"},
                      MaskCase{"postgresql://u:@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://u:p@ss@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://h/db?password=q&sslpassword=r&x=1",
                               "postgresql://h/db?password=xxxxx&sslpassword=xxxxx&x=1"},
                      MaskCase{"postgresql://h/db?pass%77ord=q",
                               "postgresql://h/db?pass%77ord=xxxxx"},
                      MaskCase{"postgresql://h/db?application_name=password",
                               "postgresql://h/db?application_name=password"}));

// Text that does not parse (or parses in a way a password might hide in) is masked textually.
INSTANTIATE_TEST_SUITE_P(
    MalformedUrl, MaskPasswordTest,
    ::testing::Values(MaskCase{"postgresql://u:sec/ret@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://u:se#cret@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://u:se?cret@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://u:p%zz@h/db", "postgresql://u:xxxxx@h/db"},
                      // parses (port 123, database "45@h/db"), but the "@" outside the user
                      // information is suspicious
                      MaskCase{"postgresql://u:123/45@h/db", "postgresql://u:xxxxx@h/db"},
                      MaskCase{"postgresql://h:abc/db?password=s&x=1",
                               "postgresql://h:abc/db?password=xxxxx&x=1"},
                      MaskCase{"postgresql://u:pw@h:abc/db?x=%zz&Password=s",
                               "postgresql://u:xxxxx@h:abc/db?x=%zz&Password=xxxxx"}));

INSTANTIATE_TEST_SUITE_P(
    Dsn, MaskPasswordTest,
    ::testing::Values(
        MaskCase{"host=h password=secret port=1", "host=h password=xxxxx port=1"},
        MaskCase{"password='sec ret' host=h", "password=xxxxx host=h"},
        MaskCase{"password = 'it\\'s' sslpassword=k", "password = xxxxx sslpassword=xxxxx"},
        MaskCase{"password=a\\ b host=h", "password=xxxxx host=h"},
        MaskCase{"host='a'password='b'", "host='a'password=xxxxx"},
        MaskCase{"password=", "password=xxxxx"},
        MaskCase{"application_name='password=notsecret'", "application_name='password=notsecret'"},
        MaskCase{"", ""}));

INSTANTIATE_TEST_SUITE_P(
    MalformedDsn, MaskPasswordTest,
    ::testing::Values(MaskCase{"host='a password=secret", "host='a password=xxxxx"},
                      MaskCase{"host=a b password=secret", "host=a b password=xxxxx"},
                      MaskCase{"password='sec ret", "password=xxxxx"},
                      MaskCase{"PASSWORD = 'x y' z", "PASSWORD = xxxxx z"},
                      MaskCase{"Postgres://u:secret@h/db", "Postgres://u:xxxxx@h/db"},
                      MaskCase{"postgresq://u:secret@h/db", "postgresq://u:xxxxx@h/db"}));

TEST_F(ConnSettingsTest, ErrorsNeverShowThePassword) {
  const std::string pw = "S3cr3t";
  vars_["PGSSLMODE"] = "bogus";
  const std::string conns[] = {
      "postgresql://u:" + pw + "@h:abc/db",    "postgresql://u:" + pw + "/x@h/db",
      "postgresql://u:" + pw + "#x@h/db",      "postgresql://u:" + pw + "@h/db",
      "postgresql://u:" + pw + "%zz@h/db",     "postgresql://u@h/db?password=" + pw + "&x=%zz",
      "postgresql://u@h/db?sslpassword=" + pw, "host=h password=" + pw,
      "host=h password='" + pw + " x",         "host=h password=" + pw + " b c",
      "host=h password = '" + pw + "'",        "password=" + pw + "\npool_max_conns=0",
  };
  for (const std::string& conn : conns) {
    const auto result = parse(conn);
    ASSERT_FALSE(result.ok()) << conn;
    EXPECT_EQ(result.error().find(pw), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
  }
}

// Changes the real process environment, restoring it afterwards.
class ProcessEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ProcessEnvTest, DropEmptyPgEnvUnsetsOnlyEmptyTableVariables) {
  set("PGHOST", "");
  set("PGSSLMODE", "");
  set("PGSERVICEFILE", "");
  set("PGPORT", "5433");
  set("PGOPTIONS", "");  // not one of the service's variables
  dropEmptyPgEnv();
  EXPECT_EQ(std::getenv("PGHOST"), nullptr);
  EXPECT_EQ(std::getenv("PGSSLMODE"), nullptr);
  EXPECT_EQ(std::getenv("PGSERVICEFILE"), nullptr);
  ASSERT_NE(std::getenv("PGPORT"), nullptr);
  EXPECT_STREQ(std::getenv("PGPORT"), "5433");
  ASSERT_NE(std::getenv("PGOPTIONS"), nullptr);
}

TEST_F(ProcessEnvTest, ProcessEnvironmentReadsTheRealVariables) {
  set("PGAPPNAME", "from-env");
  set("HOME", "/some/home");
  set("PGSYSCONFDIR", "/some/etc");
  const Environment env = Environment::process();
  EXPECT_EQ(env.getenv("PGAPPNAME"), std::optional<std::string>("from-env"));
  EXPECT_EQ(env.getenv("VELMOR_SURELY_UNSET_VARIABLE"), std::nullopt);
  EXPECT_EQ(env.homeDir, "/some/home");
  EXPECT_EQ(env.sysconfDir, "/some/etc");
}

TEST_F(ProcessEnvTest, SystemServiceDirectoryDefaultsToLibpqs) {
  // libpq's compiled-in directory, as its build reports it
  FILE* pipe = popen("pg_config --sysconfdir 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096] = {};
  const size_t n = fread(buf, 1, sizeof(buf) - 1, pipe);
  const int status = pclose(pipe);
  if (status != 0 || n == 0) GTEST_SKIP() << "pg_config is not available";
  std::string expected(buf, n);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();

  set("PGSYSCONFDIR", "");
  unsetenv("PGSYSCONFDIR");
  EXPECT_EQ(Environment::process().sysconfDir, expected);
}

}  // namespace
}  // namespace velmor::pg

namespace velmor::pg {
namespace {

// Dead-peer detection is on unless the configuration says otherwise, key by key: a key the string
// or its service section sets is left to that value.
TEST_F(ConnStringFixture, DeadPeerDetectionFillsOnlyTheKeysTheConfigurationLeavesOut) {
  writeFile(home_ / ".pg_service.conf", "[svc]\ntcp_user_timeout=0\nkeepalives_count=9\n");
  const Pairs all = {{"keepalives", "1"},
                     {"keepalives_idle", "10"},
                     {"keepalives_interval", "5"},
                     {"keepalives_count", "4"},
                     {"tcp_user_timeout", "30000"}};
  const struct {
    std::string conn;
    Pairs expected;
  } cases[] = {
      {"host=h", all},
      {"postgresql://u@h/d", all},
      {"host=h keepalives=0",
       {{"keepalives_idle", "10"},
        {"keepalives_interval", "5"},
        {"keepalives_count", "4"},
        {"tcp_user_timeout", "30000"}}},
      {"postgresql://h/d?keepalives_idle=60&tcp_user_timeout=120000",
       {{"keepalives", "1"}, {"keepalives_interval", "5"}, {"keepalives_count", "4"}}},
      {"service=svc",
       {{"keepalives", "1"}, {"keepalives_idle", "10"}, {"keepalives_interval", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    const auto result = parse(c.conn);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->socketDefaults, c.expected);
    // The configuration's own list is left as it was written.
    for (const auto& [key, value] : result->socketDefaults) {
      for (const auto& given : result->libpq) EXPECT_NE(given.first, key);
    }
  }
}

}  // namespace
}  // namespace velmor::pg
