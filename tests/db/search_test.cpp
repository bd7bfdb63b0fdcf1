// The match search run in-process against the real cluster: each test builds "Ride", "User" and
// "Vehicle" in a schema of its own, with the column types of one of the shapes the wider system
// uses, and calls searchMatches through a pool whose connections have that schema on their path.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "matching/find.h"
#include "matching/haversine.h"
#include "matching/nearby_index_check.h"
#include "matching/nearby_statements.h"
#include "pg/pool.h"
#include "pg/settings.h"
#include "support/async.h"
#include "support/match_list.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace velmor::matching {
namespace {

namespace asio = boost::asio;
namespace vt = velmor::testing;
using namespace std::chrono_literals;
using Kind = SearchOutcome::Kind;

constexpr int64_t kSecondMicros = 1'000'000;
constexpr int64_t kHourMicros = 3600 * kSecondMicros;
constexpr int64_t kWindowMicros = 720 * kHourMicros;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// 2099-05-01T08:30:00.5 UTC: far in the future, so inside the window whenever the tests run.
int64_t futureStart() {
  std::tm tm{};
  tm.tm_year = 2099 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  return int64_t{timegm(&tm)} * kSecondMicros + 500'000;
}

// Ids shaped like uuids, so that text and uuid columns hold and return the same characters.
std::string uuidFor(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string quoted(const std::string& s) { return vt::sqlQuoted(s); }
std::string quotedOrNull(const std::optional<std::string>& s) { return s ? quoted(*s) : "NULL"; }

// A double as a literal the server reads back as the same double.
std::string doubleLiteral(double v) {
  if (std::isnan(v)) return "'NaN'";
  if (std::isinf(v)) return v > 0 ? "'Infinity'" : "'-Infinity'";
  char buf[40];
  std::snprintf(buf, sizeof buf, "'%.17g'", v);
  return buf;
}

// The date and clock time of an instant, in the process's zone or in UTC, with the fraction of
// the second only when there is one (trailing zeros dropped).
std::string wallClock(int64_t unixMicros, bool local, char separator) {
  auto seconds = static_cast<std::time_t>(unixMicros / kSecondMicros);
  auto micros = unixMicros % kSecondMicros;
  std::tm tm{};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  buf[10] = separator;
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

// The process's UTC offset at that instant as the answer writes it.
std::string zoneSuffix(int64_t unixMicros) {
  auto seconds = static_cast<std::time_t>(unixMicros / kSecondMicros);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  long minutes = tm.tm_gmtoff / 60;
  if (minutes == 0) return "Z";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                std::labs(minutes) % 60);
  return buf;
}

// Column types of one schema shape.
struct Variant {
  std::string name;
  std::string idType = "text";
  bool statusEnum = true;
  std::string startType = "timestamp(3)";
  std::string priceType = "double precision";

  bool startHasZone() const { return startType.starts_with("timestamptz"); }
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// The project's own shape: text ids, an enum status, timestamp(3), double precision prices.
Variant projectShape() { return Variant{"project"}; }

std::vector<Variant> allShapes() {
  std::vector<Variant> out;
  for (const char* id : {"text", "uuid"}) {
    for (bool statusEnum : {false, true}) {
      for (const char* start : {"timestamp(3)", "timestamptz"}) {
        for (const char* price : {"double precision", "numeric"}) {
          Variant v;
          v.idType = id;
          v.statusEnum = statusEnum;
          v.startType = start;
          v.priceType = price;
          v.name = std::string(id) + (statusEnum ? "_enum" : "_text") +
                   (v.startHasZone() ? "_timestamptz" : "_timestamp") +
                   (v.priceType == "numeric" ? "_numeric" : "_double");
          out.push_back(v);
        }
      }
    }
  }
  return out;
}

struct NewRide {
  int id = 0;
  int driver = 0;
  double originLat = 0, originLng = 0, destLat = 0, destLng = 0;
  std::string price = "20";                     // SQL literal
  std::optional<int64_t> start = std::nullopt;  // unix microseconds; the future start when absent
  std::string startSql = "";                    // a literal that overrides `start`
  std::string status = "OPEN";
  int seats = 3;
};

// Blocks every thread of an io_context until released: the client stops reading rows, and the
// server, its socket buffers full, waits to write.
class Freeze {
 public:
  Freeze(asio::any_io_executor executor, int threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(executor, [this] {
        std::unique_lock lock(mu_);
        ++blocked_;
        cv_.notify_all();
        // Released by the test's thread, whose own waits are bounded; it always releases.
        cv_.wait(lock, [this] { return released_; });
        --blocked_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    vt::waitUntil(
        cv_, lock, vt::kLongWait, [&] { return blocked_ == threads; },
        "every io_context thread to block in Freeze");
  }
  // Waits for the threads to leave, as they still read the flag after waking.
  ~Freeze() {
    release();
    std::unique_lock lock(mu_);
    vt::waitUntil(
        cv_, lock, vt::kLongWait, [this] { return blocked_ == 0; },
        "the io_context threads to leave Freeze");
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// Helpers are public so that the tables of cases can use them.
class SearchTest : public ::testing::Test {
 public:
  static constexpr int kIoThreads = 2;

  void TearDown() override {
    dropPool();
    if (admin_ && !schema_.empty())
      vt::execSql(admin_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  // (Re)creates this test's schema in shape `v` and a pool on it; `params` go into the URL query.
  void build(const Variant& v, const std::string& params = "") {
    dropPool();
    variant_ = v;
    if (!admin_) {
      admin_ = vt::connectAdmin();
      ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK);
      vt::execSql(admin_.get(), "SET client_min_messages = warning");
    }
    schema_ = schemaName();
    const std::string& id = v.idType;
    std::string status = v.statusEnum ? "\"RideStatus\"" : "text";
    vt::execSql(admin_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " +
                                  schema_ + "; SET search_path TO " + schema_);
    if (v.statusEnum) {
      vt::execSql(admin_.get(), R"(CREATE TYPE "RideStatus" AS ENUM ('OPEN', 'open', 'FULL'))");
    }
    // No foreign keys: a ride may name a driver who does not exist.
    vt::execSql(admin_.get(),
                "CREATE TABLE \"User\" (id " + id + " PRIMARY KEY, name text, avatar text)");
    vt::execSql(admin_.get(), "CREATE TABLE \"Vehicle\" (id serial PRIMARY KEY, \"driverId\" " +
                                  id +
                                  " NOT NULL, model text, plate text, verified boolean NOT NULL)");
    vt::execSql(admin_.get(),
                "CREATE TABLE \"Ride\" (id " + id + " PRIMARY KEY, \"driverId\" " + id +
                    " NOT NULL, \"originName\" text NOT NULL, \"originLat\" double precision NOT "
                    "NULL, \"originLng\" double precision NOT NULL, \"destName\" text NOT NULL, "
                    "\"destLat\" double precision NOT NULL, \"destLng\" double precision NOT NULL, "
                    "price " +
                    v.priceType +
                    " NOT NULL, \"availableSeats\" integer NOT NULL, "
                    "\"startTime\" " +
                    v.startType + " NOT NULL, status " + status + " NOT NULL)");

    appName_ = schema_;
    std::string url = vt::adminUrl();
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "search_path=" + schema_ + "&application_name=" + appName_;
    if (!params.empty()) url += "&" + params;
    auto settings = pg::parseConnString(url);
    ASSERT_TRUE(settings.ok()) << settings.error();
    auto pool = pg::Pool::create(std::move(settings.value()), io_.executor());
    ASSERT_TRUE(pool.ok()) << pool.error();
    pool_ = pool.value();
    if (testedMode() != SearchMode::kFull) {
      if (indexedSearches()) {
        vt::execSql(admin_.get(), "CREATE INDEX \"Ride_nearby_idx\" ON \"Ride\" USING spgist (" +
                                      nearbyIndexKey("") + ") WHERE status = 'OPEN'");
        vt::execSql(admin_.get(), "COMMENT ON INDEX \"Ride_nearby_idx\" IS '" +
                                      std::string(kNearbyIndexComment) + "'");
      }
      // Learns whether this schema has the index, as the service does at start.
      io_.run(checkNearbyIndex(pool_),
              "the nearby index check to learn whether the index is there");
      ASSERT_EQ(nearbyIndexReady(), indexedSearches()) << "the index check learnt otherwise";
    }
  }

  // The suite runs in the full mode unless VELMOR_TEST_SEARCH says "nearby" (the ride table
  // without its index) or "nearby-indexed".
  static SearchMode testedMode() {
    const char* mode = std::getenv("VELMOR_TEST_SEARCH");
    return mode != nullptr && std::string_view(mode).starts_with("nearby") ? SearchMode::kNearby
                                                                           : SearchMode::kFull;
  }
  static bool indexedSearches() {
    const char* mode = std::getenv("VELMOR_TEST_SEARCH");
    return mode != nullptr && std::string_view(mode) == "nearby-indexed";
  }

  void addUser(int id, std::optional<std::string> name, std::optional<std::string> avatar) {
    vt::execSql(admin_.get(), "INSERT INTO \"User\" VALUES (" + quoted(uuidFor(id)) + ", " +
                                  quotedOrNull(name) + ", " + quotedOrNull(avatar) + ")");
  }
  void addVehicle(int driver, std::optional<std::string> model, std::optional<std::string> plate,
                  bool verified) {
    vt::execSql(admin_.get(),
                "INSERT INTO \"Vehicle\" (\"driverId\", model, plate, verified) VALUES (" +
                    quoted(uuidFor(driver)) + ", " + quotedOrNull(model) + ", " +
                    quotedOrNull(plate) + ", " + (verified ? "true" : "false") + ")");
  }
  void addRide(const NewRide& r) {
    std::string start =
        !r.startSql.empty() ? r.startSql : startLiteral(r.start.value_or(futureStart()));
    vt::execSql(admin_.get(),
                "INSERT INTO \"Ride\" VALUES (" + quoted(uuidFor(r.id)) + ", " +
                    quoted(uuidFor(r.driver)) + ", 'From', " + doubleLiteral(r.originLat) + ", " +
                    doubleLiteral(r.originLng) + ", 'To', " + doubleLiteral(r.destLat) + ", " +
                    doubleLiteral(r.destLng) + ", " + r.price + ", " + std::to_string(r.seats) +
                    ", " + start + ", " + quoted(r.status) + ")");
  }

  // How the rest of the system would store that instant: the service's local wall clock in a
  // column without zone, the instant itself in one with zone.
  std::string startLiteral(int64_t unixMicros) const {
    if (variant_.startHasZone()) return quoted(wallClock(unixMicros, false, ' ') + "+00");
    return quoted(wallClock(unixMicros, true, ' '));
  }
  // The start time as the answer writes it.
  std::string startText(int64_t unixMicros) const {
    return wallClock(unixMicros, true, 'T') +
           (variant_.startHasZone() ? zoneSuffix(unixMicros) : "Z");
  }

  SearchOutcome search(Trip trip, std::optional<int64_t> threshold = std::nullopt) {
    return io_.run(
        searchMatches(pool_, trip, threshold.value_or(nowMicros() - kWindowMicros), testedMode()),
        "a search to answer");
  }
  // A search that must succeed; its body.
  std::string searchBody(Trip trip, std::optional<int64_t> threshold = std::nullopt) {
    SearchOutcome out = search(trip, threshold);
    EXPECT_EQ(out.kind, Kind::kOk) << out.text;
    return out.kind == Kind::kOk ? out.text : std::string();
  }

  // Every connection the searches borrowed is back in the pool.
  void expectConnectionsReturned() {
    pg::PoolStats s;
    if (vt::pollUntil(30s, [&] {
          s = pool_->stats();
          return s.idle == s.total && s.opening == 0 && s.waiting == 0;
        })) {
      return;
    }
    ADD_FAILURE() << "connections still out after 30 s: total " << s.total << ", idle " << s.idle
                  << ", opening " << s.opening << ", waiting " << s.waiting;
  }

  // pid of this pool's backend running the candidate query, once it is running.
  std::string activeSearchBackend() {
    std::string pid;
    vt::pollUntil(
        30s,
        [&] {
          pid = vt::queryValue(admin_.get(),
                               "SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                   appName_ +
                                   "' AND state = 'active' AND query LIKE '%FROM \"Ride\" r%'");
          return !pid.empty();
        },
        1ms);
    return pid;
  }

  bool backendWaitsToWrite(const std::string& pid) {
    return vt::pollUntil(30s, [&] {
      return vt::queryValue(admin_.get(), "SELECT wait_event FROM pg_stat_activity WHERE pid = " +
                                              pid) == "ClientWrite";
    });
  }

  // Open rides numbered from 1, by driver 1: every `nearEvery`-th at the passenger's points
  // (0, 0), the others about 1100 km away.
  void addManyRides(int count, int nearEvery) {
    const std::string& id = variant_.idType;
    vt::execSql(
        admin_.get(),
        "INSERT INTO \"Ride\" SELECT format('00000000-0000-4000-8000-%s', lpad(g::text, 12, "
        "'0'))::" +
            id + ", " + quoted(uuidFor(1)) + "::" + id + ", 'From', CASE WHEN g % " +
            std::to_string(nearEvery) + " = 0 THEN 0 ELSE 10 END, 0, 'To', CASE WHEN g % " +
            std::to_string(nearEvery) + " = 0 THEN 0 ELSE 10 END, 0, 20, 3, " +
            startLiteral(futureStart()) + ", 'OPEN' FROM generate_series(1, " +
            std::to_string(count) + ") g");
    vt::execSql(admin_.get(), "ANALYZE \"Ride\"");
  }

  vt::BackgroundIo& io_ = vt::BackgroundIo::shared();  // kIoThreads threads
  vt::PgConnPtr admin_;
  std::shared_ptr<pg::Pool> pool_;
  Variant variant_;
  std::string schema_;
  std::string appName_;

 private:
  void dropPool() {
    if (!pool_) return;
    expectConnectionsReturned();
    pool_.reset();
  }

  // find_<test name>, cut to fit an identifier, with a hash of the full name.
  static std::string schemaName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string full = std::string(info->test_suite_name()) + "_" + info->name();
    std::string out = "find_";
    for (char c : full) {
      out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    out.resize(std::min<std::size_t>(out.size(), 48));
    return out + "_" + std::to_string(std::hash<std::string>{}(full) % 1'000'000);
  }
};

using vt::matchObjects;

// The ride ids of a body, sorted (each id as often as it is listed).
std::vector<std::string> listedIds(const std::string& body) {
  std::vector<std::string> ids;
  for (const std::string& o : matchObjects(body)) ids.push_back(o.substr(11, 36));
  std::sort(ids.begin(), ids.end());
  return ids;
}
std::vector<std::string> idsOf(std::vector<int> ns) {
  std::vector<std::string> ids;
  for (int n : ns) ids.push_back(uuidFor(n));
  std::sort(ids.begin(), ids.end());
  return ids;
}

constexpr const char* kDefaultModel = "Xiaomi Scooter Pro 4";
constexpr const char* kTwentyAtZeroMetres =
    R"("price":20,"priceShare":10,"matchPercentage":99,"originDistanceMeters":0,"destDistanceMeters":0)";

std::string matchObject(int ride, int driver, const std::string& name, const std::string& avatar,
                        const std::string& model, const std::string& plate,
                        const std::string& start,
                        const std::string& numbers = kTwentyAtZeroMetres) {
  return R"({"rideId":")" + uuidFor(ride) + R"(","driver":{"id":")" + uuidFor(driver) +
         R"(","name":")" + name + R"(","avatar":")" + avatar + R"(","vehicleModel":")" + model +
         R"(","vehiclePlate":")" + plate + R"("},"originName":"From","destName":"To",)" + numbers +
         R"(,"startTime":")" + start + R"("})";
}

// ---------------------------------------------------------------------------------------------
// Joins, status and window in every column-type shape.

class SearchShapes : public SearchTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(SearchShapes, ListsOpenRidesWithDriverAndEachVerifiedVehicle) {
  build(GetParam());
  // Whole seconds: a timestamp(3) column keeps no more.
  const int64_t now = nowMicros() / kSecondMicros * kSecondMicros;
  addUser(101, "Ana", "https://cdn.example/ana.png");  // no vehicle
  addUser(102, "Ben", std::nullopt);                   // one unverified vehicle
  addVehicle(102, "Tesla", "UNV-1", false);
  addUser(103, "Cleo", "");  // two verified vehicles and one unverified
  addVehicle(103, "Vespa", "V-1", true);
  addVehicle(103, "", "V-2", true);
  addVehicle(103, "Hidden", "V-3", false);
  addUser(104, "Dan", "d.png");  // a verified vehicle without model or plate
  addVehicle(104, std::nullopt, std::nullopt, true);

  addRide({.id = 1, .driver = 101});
  addRide({.id = 2, .driver = 102, .seats = 0});
  addRide({.id = 3, .driver = 103});
  addRide({.id = 4, .driver = 104});
  addRide({.id = 5, .driver = 199});  // no such user
  addRide({.id = 6, .driver = 101, .status = "open"});
  addRide({.id = 7, .driver = 101, .status = "FULL"});
  addRide({.id = 8, .driver = 101, .start = now - 721 * kHourMicros});
  addRide({.id = 9, .driver = 101, .start = now - 719 * kHourMicros});
  addRide({.id = 10, .driver = 101, .start = now + kHourMicros});

  const std::string future = startText(futureStart());
  std::vector<std::string> want = {
      matchObject(1, 101, "Ana", "https://cdn.example/ana.png", kDefaultModel, "", future),
      matchObject(2, 102, "Ben", "", kDefaultModel, "", future),
      matchObject(3, 103, "Cleo", "", "Vespa", "V-1", future),
      matchObject(3, 103, "Cleo", "", "", "V-2", future),
      matchObject(4, 104, "Dan", "d.png", kDefaultModel, "", future),
      matchObject(9, 101, "Ana", "https://cdn.example/ana.png", kDefaultModel, "",
                  startText(now - 719 * kHourMicros)),
      matchObject(10, 101, "Ana", "https://cdn.example/ana.png", kDefaultModel, "",
                  startText(now + kHourMicros)),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(matchObjects(searchBody({0, 0, 0, 0})), want);
  expectConnectionsReturned();
}

INSTANTIATE_TEST_SUITE_P(AllShapes, SearchShapes, ::testing::ValuesIn(allShapes()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The time window to the microsecond.

class SearchWindow : public SearchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SearchWindow, StartsFromTheThresholdOnAreRead) {
  Variant v = projectShape();
  v.startType = GetParam();
  build(v);
  addUser(101, "Ana", std::nullopt);
  // An arbitrary threshold with a fraction of the second, as the handler's clock gives.
  const int64_t threshold = nowMicros() - kWindowMicros;
  addRide({.id = 1, .driver = 101, .start = threshold});
  addRide({.id = 2, .driver = 101, .start = threshold - 1});
  addRide({.id = 3, .driver = 101, .start = threshold + 1});
  EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0}, threshold)), idsOf({1, 3}));
}

INSTANTIATE_TEST_SUITE_P(ExactColumns, SearchWindow,
                         ::testing::Values("timestamp(6)", "timestamptz(6)"), [](const auto& info) {
                           return info.param.starts_with("timestamptz") ? "timestamptz"
                                                                        : "timestamp";
                         });

// ---------------------------------------------------------------------------------------------
// Scores, prices and distances.

enum class Reach { kExact, kJustBelow, kJustAbove };
// East along the passenger's latitude, or due north, where the whole distance is a difference of
// latitudes.
enum class Bearing { kEast, kNorth };

// One side of a trip: how far the ride's point lies from the passenger's.
struct Side {
  double metres;
  Reach reach = Reach::kExact;
  Bearing bearing = Bearing::kEast;
};

// A passenger's point and a ride's point.
struct Placement {
  double passengerLat, passengerLng;
  double rideLat, rideLng;
};

double distanceOf(const Placement& p) {
  return haversine(p.passengerLat, p.passengerLng, p.rideLat, p.rideLng);
}

// The nearest ride point from (lat, lng) along `bearing` whose distance satisfies `reached`; the
// distance grows with the step there, so bisection on the doubles finds it.
Placement firstPoint(double lat, double lng, Bearing bearing,
                     const std::function<bool(double)>& reached) {
  auto at = [&](double step) {
    return bearing == Bearing::kEast ? Placement{lat, lng, lat, lng + step}
                                     : Placement{lat, lng, lat + step, lng};
  };
  double lo = 0, hi = 1;
  for (;;) {
    double mid = lo + (hi - lo) / 2;
    if (mid == lo || mid == hi) return at(hi);
    (reached(distanceOf(at(mid))) ? hi : lo) = mid;
  }
}

// A passenger's point and a ride point at the distance `side` asks for, a degree or more away
// from those of other values of `base`: the service's own haversine picks the points, so the
// boundary cases are exact. The moving coordinate starts near 0, where the doubles are dense
// enough to land on a given distance: eastward rides lie near longitude 0 at latitude `base`,
// northward ones near latitude 0 at longitude `base`.
std::optional<Placement> placeAt(double base, Side side) {
  if (side.metres == 0) return Placement{base, 0, base, 0};
  const double target = side.metres;
  const bool east = side.bearing == Bearing::kEast;
  for (int step = 0; step < 5000; ++step) {
    double lat = east ? base + step * 1e-4 : step * 1e-6;
    double lng = east ? 0 : base;
    Placement p;
    switch (side.reach) {
      case Reach::kExact:
        p = firstPoint(lat, lng, side.bearing, [&](double d) { return d >= target; });
        if (distanceOf(p) == target) return p;
        break;
      case Reach::kJustBelow: {
        p = firstPoint(lat, lng, side.bearing, [&](double d) { return d >= target; });
        double& moved = east ? p.rideLng : p.rideLat;
        moved = std::nextafter(moved, -1.0);
        if (distanceOf(p) < target) return p;
        break;
      }
      case Reach::kJustAbove:
        return firstPoint(lat, lng, side.bearing, [&](double d) { return d > target; });
    }
  }
  return std::nullopt;
}

struct ScoreCase {
  const char* name;
  Side origin;
  Side dest;
  const char* price;    // SQL literal
  const char* numbers;  // price to destDistanceMeters as written; nullptr when not listed
};

constexpr Side kThere{0};
constexpr Side kRadius{3000};
constexpr Side kRadiusNorth{3000, Reach::kExact, Bearing::kNorth};

const ScoreCase kScoreCases[] = {
    {"both at the passenger's points", kThere, kThere, "20",
     R"("price":20,"priceShare":10,"matchPercentage":99,"originDistanceMeters":0,"destDistanceMeters":0)"},
    {"3000 m on both sides", kRadius, kRadius, "25.25",
     R"("price":25.25,"priceShare":12.63,"matchPercentage":80,"originDistanceMeters":3000,"destDistanceMeters":3000)"},
    {"3000 m due north on both sides", kRadiusNorth, kRadiusNorth, "20",
     R"("price":20,"priceShare":10,"matchPercentage":80,"originDistanceMeters":3000,"destDistanceMeters":3000)"},
    {"0 m and 3000 m", kThere, kRadius, "19.99",
     R"("price":19.99,"priceShare":9.99,"matchPercentage":90,"originDistanceMeters":0,"destDistanceMeters":3000)"},
    {"750 m and 0 m",
     {750},
     kThere,
     "0.03",
     R"("price":0.03,"priceShare":0.02,"matchPercentage":97,"originDistanceMeters":750,"destDistanceMeters":0)"},
    // 1e21 * 0.5 * 100 lies halfway between two doubles and goes to the even one, below 5e22;
    // a hundredth of that is 499999999999999934464, written with its shortest digits.
    {"5 cm inside the radius",
     {2999.95},
     kThere,
     "1e21",
     R"("price":1e+21,"priceShare":499999999999999930000,"matchPercentage":90,"originDistanceMeters":3000,"destDistanceMeters":0)"},
    {"12.25 m and 5 cm",
     {12.25},
     {0.05},
     "20",
     R"("price":20,"priceShare":10,"matchPercentage":99,"originDistanceMeters":12.3,"destDistanceMeters":0.1)"},
    {"just under 12.25 m and 5 cm",
     {12.25, Reach::kJustBelow},
     {0.05, Reach::kJustBelow},
     "20",
     R"("price":20,"priceShare":10,"matchPercentage":99,"originDistanceMeters":12.2,"destDistanceMeters":0)"},
    {"just over 3000 m at the start", {3000, Reach::kJustAbove}, kThere, "20", nullptr},
    {"just over 3000 m at the end", kThere, {3000, Reach::kJustAbove}, "20", nullptr},
    {"just over 3000 m due north at the end",
     kThere,
     {3000, Reach::kJustAbove, Bearing::kNorth},
     "20",
     nullptr},
};

class SearchScores : public SearchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SearchScores, PercentagePriceShareAndDistancesFollowTheRules) {
  Variant v = projectShape();
  v.priceType = GetParam();
  build(v);
  addUser(101, "Ana", std::nullopt);
  struct Placed {
    const ScoreCase* c;
    Trip trip;
  };
  std::vector<Placed> placed;
  int ride = 0;
  for (const ScoreCase& c : kScoreCases) {
    // Each case a degree apart from the others: no ride is near another case's trip.
    double base = 2.0 * ++ride;
    auto origin = placeAt(base, c.origin);
    auto dest = placeAt(base + 1, c.dest);
    ASSERT_TRUE(origin && dest) << c.name << ": no points at that distance";
    addRide({.id = ride,
             .driver = 101,
             .originLat = origin->rideLat,
             .originLng = origin->rideLng,
             .destLat = dest->rideLat,
             .destLng = dest->rideLng,
             .price = c.price});
    placed.push_back({&c, Trip{origin->passengerLat, origin->passengerLng, dest->passengerLat,
                               dest->passengerLng}});
  }
  ride = 0;
  for (const Placed& p : placed) {
    ++ride;
    SCOPED_TRACE(p.c->name);
    std::string body = searchBody(p.trip);
    if (p.c->numbers == nullptr) {
      EXPECT_EQ(body, "[]\n");
      continue;
    }
    std::vector<std::string> want = {matchObject(ride, 101, "Ana", "", kDefaultModel, "",
                                                 startText(futureStart()), p.c->numbers)};
    EXPECT_EQ(matchObjects(body), want);
  }
}

INSTANTIATE_TEST_SUITE_P(PriceColumns, SearchScores,
                         ::testing::Values("double precision", "numeric"), [](const auto& info) {
                           return info.param == "numeric" ? "numeric" : "double";
                         });

TEST_F(SearchTest, WholeAnswerIsByteExact) {
  build(projectShape());
  addUser(201, "Zoë <Ana> & \"Bo\"\n", "https://cdn.example/a.png");
  addVehicle(201, "Fiat 500", "B-ZR 12", true);
  auto origin = placeAt(52.52, {750});
  ASSERT_TRUE(origin);
  addRide({.id = 1,
           .driver = 201,
           .originLat = origin->rideLat,
           .originLng = origin->rideLng,
           .destLat = 52.36,
           .destLng = 13.5,
           .price = "25.25"});
  std::string body = searchBody({origin->passengerLat, origin->passengerLng, 52.36, 13.5});
  EXPECT_EQ(
      body,
      R"([{"rideId":"00000000-0000-4000-8000-000000000001","driver":{"id":"00000000-0000-4000-8000-000000000201","name":"Zoë \u003cAna\u003e \u0026 \"Bo\"\n","avatar":"https://cdn.example/a.png","vehicleModel":"Fiat 500","vehiclePlate":"B-ZR 12"},"originName":"From","destName":"To","price":25.25,"priceShare":12.63,"matchPercentage":97,"originDistanceMeters":750,"destDistanceMeters":0,"startTime":"2099-05-01T08:30:00.5Z"}])"
      "\n");
}

TEST_F(SearchTest, NoRideInTheWindowGivesAnEmptyList) {
  build(projectShape());
  addUser(101, "Ana", std::nullopt);
  addRide({.id = 1, .driver = 101, .start = nowMicros() - 800 * kHourMicros});
  addRide({.id = 2, .driver = 101, .originLat = 1});  // in the window, 111 km away
  EXPECT_EQ(searchBody({0, 0, 0, 0}), "[]\n");
}

// ---------------------------------------------------------------------------------------------
// Rows that cannot be converted, and lists that cannot be encoded.

struct RowFailureCase {
  const char* name;
  const char* column;  // the position named in the log line
  std::function<void(SearchTest&, int ride)> addBadRide;
};

TEST_F(SearchTest, RowThatFailsToConvertIsLoggedAndSkipped) {
  const RowFailureCase cases[] = {
      {"driver without a name", "column 12 ",
       [](SearchTest& t, int ride) {
         t.addUser(190, std::nullopt, "x.png");
         t.addRide({.id = ride, .driver = 190});
       }},
      {"start time of infinity", "column 10 ",
       [](SearchTest& t, int ride) {
         t.addRide({.id = ride, .driver = 101, .startSql = "'infinity'"});
       }},
  };
  for (const RowFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    build(projectShape());
    addUser(101, "Ana", std::nullopt);
    addRide({.id = 1, .driver = 101});
    addRide({.id = 2, .driver = 101});
    c.addBadRide(*this, 3);
    addRide({.id = 4, .driver = 101});
    addRide({.id = 5, .driver = 101});
    ::testing::internal::CaptureStderr();
    SearchOutcome out = search({0, 0, 0, 0});
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.kind, Kind::kOk) << out.text;
    EXPECT_EQ(listedIds(out.text), idsOf({1, 2, 4, 5}));
    std::size_t first = log.find("Scan error: ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Scan error: ", first + 1), std::string::npos) << "more than one: " << log;
    std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(line.find(c.column), std::string::npos) << line;
  }
}

struct EncodingCase {
  const char* name;
  const char* priceType;
  const char* price;
  const char* start;  // SQL literal, empty for the usual one
  const char* named;  // what the failure must name
};

TEST_F(SearchTest, ListThatCannotBeEncodedIsAnEncodingFailure) {
  const EncodingCase cases[] = {
      {"NaN double price", "double precision", "'NaN'", "", "price is NaN"},
      {"NaN numeric price", "numeric", "'NaN'", "", "price is NaN"},
      {"infinite double price", "double precision", "'Infinity'", "", "price is +Inf"},
      {"infinite numeric price", "numeric", "'Infinity'", "", "price is +Inf"},
      {"start in the year 10000", "double precision", "20", "'10000-01-01 00:00:00'", "10000"},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Variant v = projectShape();
    v.priceType = c.priceType;
    build(v);
    addUser(101, "Ana", std::nullopt);
    addRide({.id = 1, .driver = 101});
    addRide({.id = 2, .driver = 101, .price = c.price, .startSql = c.start});
    SearchOutcome out = search({0, 0, 0, 0});
    EXPECT_EQ(out.kind, Kind::kEncodingError) << out.text;
    EXPECT_NE(out.text.find(c.named), std::string::npos) << out.text;
    // The same rows, none within reach: nothing to encode, nothing fails.
    EXPECT_EQ(searchBody({5, 5, 5, 5}), "[]\n");
    expectConnectionsReturned();
  }
}

struct NanCase {
  const char* name;
  NewRide odd;  // beside a plain ride 1 at (0, 0)
  Trip trip;
  std::vector<int> listed;
};

TEST_F(SearchTest, UnknownDistanceNeverMatches) {
  const NanCase cases[] = {
      {"NaN ride start latitude", {.id = 2, .driver = 101, .originLat = kNaN}, {0, 0, 0, 0}, {1}},
      {"NaN ride end longitude", {.id = 2, .driver = 101, .destLng = kNaN}, {0, 0, 0, 0}, {1}},
      {"infinite ride start longitude",
       {.id = 2, .driver = 101, .originLng = kInf},
       {0, 0, 0, 0},
       {1}},
      {"NaN passenger start", {.id = 2, .driver = 101, .originLat = 3}, {kNaN, 0, 0, 0}, {}},
      {"infinite passenger end", {.id = 2, .driver = 101, .originLat = 3}, {0, 0, 0, kInf}, {}},
  };
  for (const NanCase& c : cases) {
    SCOPED_TRACE(c.name);
    build(projectShape());
    addUser(101, "Ana", std::nullopt);
    addRide({.id = 1, .driver = 101});
    addRide(c.odd);
    SearchOutcome out = search(c.trip);
    ASSERT_EQ(out.kind, Kind::kOk) << out.text;
    EXPECT_EQ(listedIds(out.text), idsOf(c.listed)) << out.text;
  }
  // The only ride has an unknown start point: nothing matches.
  build(projectShape());
  addUser(101, "Ana", std::nullopt);
  addRide({.id = 1, .driver = 101, .originLat = kNaN});
  EXPECT_EQ(searchBody({0, 0, 0, 0}), "[]\n");
}

// ---------------------------------------------------------------------------------------------
// Failures of the database while the statement runs.

TEST_F(SearchTest, BackendTerminatedMidRowsFailsTheSearchAndThePoolRecovers) {
  if (testedMode() == SearchMode::kNearby) {
    GTEST_SKIP() << "a nearby search reads only the ten rides near the trip: too few to be held "
                    "mid-rows (the rows are read by the same code in both modes)";
  }
  build(projectShape());
  addUser(1, "Bulk", std::nullopt);
  addManyRides(200'000, 20'000);
  // A first search prepares the statement on the connection the next one reuses, so that the
  // backend found active below is already sending rows.
  EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})).size(), 10u);

  auto pending = asio::co_spawn(
      io_.executor(), searchMatches(pool_, {0, 0, 0, 0}, nowMicros() - kWindowMicros, testedMode()),
      asio::use_future);
  std::string pid = activeSearchBackend();
  ASSERT_FALSE(pid.empty()) << "the search never ran (30 s)";
  {
    Freeze freeze(io_.executor(), kIoThreads);
    // The server blocks on a full socket: rows have reached the client, more are to come.
    ASSERT_TRUE(backendWaitsToWrite(pid)) << "the search was not mid-rows within 30 s";
    EXPECT_EQ(vt::queryValue(admin_.get(), "SELECT pg_terminate_backend(" + pid + ")"), "t");
  }
  SearchOutcome out = vt::awaitFuture(pending, "the search whose backend was terminated mid-rows");
  EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text.substr(0, 200);
  expectConnectionsReturned();

  EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})).size(), 10u);
  expectConnectionsReturned();
}

TEST_F(SearchTest, BackendTerminatedBeforeTheFirstRowFailsTheSearch) {
  build(projectShape());
  addUser(101, "Ana", std::nullopt);
  addRide({.id = 1, .driver = 101});
  EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})), idsOf({1}));
  // The search waits for a lock; terminated there, the server still says why before it closes.
  vt::PgConnPtr locker = vt::connectAdmin();
  vt::execSql(locker.get(), "SET search_path TO " + schema_ +
                                "; BEGIN; LOCK TABLE \"Vehicle\" IN ACCESS EXCLUSIVE MODE");
  auto pending = asio::co_spawn(
      io_.executor(), searchMatches(pool_, {0, 0, 0, 0}, nowMicros() - kWindowMicros, testedMode()),
      asio::use_future);
  std::string pid;
  vt::pollUntil(
      30s,
      [&] {
        pid = vt::queryValue(
            admin_.get(), "SELECT pid FROM pg_stat_activity WHERE application_name = '" + appName_ +
                              "' AND wait_event_type = 'Lock'");
        return !pid.empty();
      },
      1ms);
  ASSERT_FALSE(pid.empty()) << "the search never waited for the lock (30 s)";
  EXPECT_EQ(vt::queryValue(admin_.get(), "SELECT pg_terminate_backend(" + pid + ")"), "t");
  // Should it time out, closing `locker` on the way out ends its transaction.
  SearchOutcome out =
      vt::awaitFuture(pending, "the search whose backend was terminated at the lock");
  vt::execSql(locker.get(), "ROLLBACK");
  EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text;
  EXPECT_NE(out.text.find("57P01"), std::string::npos) << out.text;
  expectConnectionsReturned();
  EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})), idsOf({1}));
}

struct BetweenRowsCase {
  const char* name;
  const char* perRow;  // PL/pgSQL run for each ride row as the server produces it
  bool fails;
};

TEST_F(SearchTest, ServerMessagesBetweenRowsAreHandled) {
  const BetweenRowsCase cases[] = {
      {"a notice and a reported setting with every row",
       "RAISE NOTICE 'ride %', n; PERFORM set_config('DateStyle', 'ISO, DMY', false);", false},
      {"an error after 5000 rows",
       "IF n = 5000 THEN RAISE EXCEPTION 'ride % is broken', n; END IF;", true},
  };
  for (const BetweenRowsCase& c : cases) {
    SCOPED_TRACE(c.name);
    build(projectShape());
    addUser(1, "Bulk", std::nullopt);
    addManyRides(6000, 1000);
    // "Ride" becomes a view that runs the statement for each row it yields.
    vt::execSql(
        admin_.get(),
        "ALTER TABLE \"Ride\" RENAME TO ride_rows;"
        "CREATE FUNCTION per_row(n int) RETURNS int LANGUAGE plpgsql VOLATILE AS $$ BEGIN " +
            std::string(c.perRow) +
            " RETURN n; END $$;"
            "CREATE VIEW \"Ride\" AS SELECT r.*, per_row(right(r.id::text, 12)::int) AS n "
            "FROM ride_rows r");
    SearchOutcome out = search({0, 0, 0, 0});
    if (c.fails) {
      EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text.substr(0, 200);
      EXPECT_NE(out.text.find("ride 5000 is broken"), std::string::npos) << out.text.substr(0, 200);
    } else {
      ASSERT_EQ(out.kind, Kind::kOk) << out.text;
      EXPECT_EQ(listedIds(out.text), idsOf({1000, 2000, 3000, 4000, 5000, 6000}));
    }
    expectConnectionsReturned();
    // The connection is good for the next search.
    if (!c.fails) {
      EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})).size(), 6u);
    }
  }
}

TEST_F(SearchTest, LargeTextsArriveWhole) {
  build(projectShape());
  // Larger than any first receive buffer: a row that spans many reads.
  std::string name(300'000, 'n');
  name.replace(0, 5, "start");
  name.replace(name.size() - 3, 3, "end");
  addUser(101, name, std::string(70'000, 'a'));
  addRide({.id = 1, .driver = 101});
  addRide({.id = 2, .driver = 101});
  std::string body = searchBody({0, 0, 0, 0});
  std::string object = matchObject(1, 101, name, std::string(70'000, 'a'), kDefaultModel, "",
                                   startText(futureStart()));
  EXPECT_NE(body.find(object), std::string::npos) << body.size();
  EXPECT_EQ(listedIds(body), idsOf({1, 2}));
  // A short answer after the long one, on the same connection.
  vt::execSql(admin_.get(), "UPDATE \"User\" SET name = 'Ana', avatar = NULL");
  EXPECT_EQ(matchObjects(searchBody({0, 0, 0, 0})),
            (std::vector<std::string>{
                matchObject(1, 101, "Ana", "", kDefaultModel, "", startText(futureStart())),
                matchObject(2, 101, "Ana", "", kDefaultModel, "", startText(futureStart()))}));
  EXPECT_EQ(pool_->stats().total, 1);
}

TEST_F(SearchTest, StatementRejectedAfterTheTablesChangedFailsUntilTheyAreBack) {
  build(projectShape());
  addUser(101, "Ana", std::nullopt);
  addRide({.id = 1, .driver = 101});
  // Two searches at once leave two connections with the statement prepared.
  auto a = asio::co_spawn(io_.executor(), searchMatches(pool_, {0, 0, 0, 0}, 0, testedMode()),
                          asio::use_future);
  auto b = asio::co_spawn(io_.executor(), searchMatches(pool_, {0, 0, 0, 0}, 0, testedMode()),
                          asio::use_future);
  EXPECT_EQ(vt::awaitFuture(a, "the first of two searches at once").kind, Kind::kOk);
  EXPECT_EQ(vt::awaitFuture(b, "the second of two searches at once").kind, Kind::kOk);
  expectConnectionsReturned();

  vt::execSql(admin_.get(), "ALTER TABLE \"Ride\" DROP COLUMN \"destName\"");
  for (int i = 0; i < 3; ++i) {
    SearchOutcome out = search({0, 0, 0, 0});
    EXPECT_EQ(out.kind, Kind::kDatabaseError) << "search " << i << ": " << out.text;
    EXPECT_NE(out.text.find("destName"), std::string::npos) << out.text;
  }
  expectConnectionsReturned();

  vt::execSql(admin_.get(),
              "ALTER TABLE \"Ride\" ADD COLUMN \"destName\" text NOT NULL DEFAULT 'To'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})), idsOf({1})) << "search " << i;
  }
  expectConnectionsReturned();

  // A column of another type: the server rejects the statement prepared before, on each
  // connection that holds it, once; that connection must not be lent again.
  const int prepared = pool_->stats().total;
  vt::execSql(admin_.get(), "ALTER TABLE \"Ride\" ALTER COLUMN \"originName\" TYPE varchar(200)");
  int failures = 0;
  for (int i = 0; i < prepared + 3; ++i) {
    SearchOutcome out = search({0, 0, 0, 0});
    if (out.kind == Kind::kOk) {
      EXPECT_EQ(listedIds(out.text), idsOf({1})) << "search " << i;
      continue;
    }
    EXPECT_EQ(out.kind, Kind::kDatabaseError);
    EXPECT_LT(i, prepared) << "still failing after every stale connection failed once: "
                           << out.text;
    ++failures;
  }
  EXPECT_GE(failures, 1) << "the changed table never reached a prepared statement";
  expectConnectionsReturned();
}

struct RejectedCase {
  const char* name;
  const char* change;  // SQL run on the fresh tables
  const char* named;   // part of the server's description
};

TEST_F(SearchTest, TablesTheStatementCannotRunOnAreADatabaseError) {
  const RejectedCase cases[] = {
      {"no vehicle table", "DROP TABLE \"Vehicle\"", "Vehicle"},
      // (The nearby runs' ride index names the label, so it goes first.)
      {"an enum without OPEN",
       "DROP INDEX IF EXISTS \"Ride_nearby_idx\";"
       "ALTER TABLE \"Ride\" ALTER COLUMN status TYPE text; DROP TYPE \"RideStatus\";"
       "CREATE TYPE \"RideStatus\" AS ENUM ('FULL'); ALTER TABLE \"Ride\" ALTER COLUMN status "
       "TYPE \"RideStatus\" USING 'FULL'",
       "OPEN"},
      {"driver ids of another type than user ids",
       "ALTER TABLE \"User\" ALTER COLUMN id TYPE integer USING 1", "operator does not exist"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    build(projectShape());
    vt::execSql(admin_.get(), c.change);
    SearchOutcome out = search({0, 0, 0, 0});
    EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text;
    EXPECT_NE(out.text.find(c.named), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("(SQLSTATE "), std::string::npos) << out.text;
    expectConnectionsReturned();
  }
}

TEST_F(SearchTest, UnreachableDatabaseIsADatabaseError) {
  // Nothing listens on port 1 of the loopback address.
  auto settings = pg::parseConnString("postgresql://velmor@127.0.0.1:1/postgres?connect_timeout=5");
  ASSERT_TRUE(settings.ok()) << settings.error();
  auto pool = pg::Pool::create(std::move(settings.value()), io_.executor());
  ASSERT_TRUE(pool.ok()) << pool.error();
  SearchOutcome out =
      io_.run(searchMatches(pool.value(), {0, 0, 0, 0}, 0, testedMode()), "a search to answer");
  EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text;
  EXPECT_EQ(pool.value()->stats().total, 0);
}

TEST_F(SearchTest, StatementTimeoutFailsTheSearch) {
  build(projectShape(), "statement_timeout=1ms");
  addUser(1, "Bulk", std::nullopt);
  addManyRides(100'000, 1000);
  SearchOutcome out = search({0, 0, 0, 0});
  EXPECT_EQ(out.kind, Kind::kDatabaseError) << out.text.substr(0, 200);
  EXPECT_NE(out.text.find("statement timeout"), std::string::npos) << out.text.substr(0, 200);
  expectConnectionsReturned();
}

// ---------------------------------------------------------------------------------------------
// Many rows.

TEST_F(SearchTest, SearchesBeyondThePoolSizeWaitAndAllAnswer) {
  build(projectShape(), "pool_max_conns=2");
  addUser(1, "Bulk", std::nullopt);
  addManyRides(20'000, 1000);
  std::vector<std::future<SearchOutcome>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(asio::co_spawn(
        io_.executor(),
        searchMatches(pool_, {0, 0, 0, 0}, nowMicros() - kWindowMicros, testedMode()),
        asio::use_future));
  }
  for (auto& p : pending) {
    SearchOutcome out = vt::awaitFuture(p, "one of eight searches sharing two connections");
    ASSERT_EQ(out.kind, Kind::kOk) << out.text;
    EXPECT_EQ(listedIds(out.text).size(), 20u);
  }
  expectConnectionsReturned();
  EXPECT_LE(pool_->stats().total, 2);
}

TEST_F(SearchTest, HundredThousandRidesStreamAndTheConnectionGoesBack) {
  build(projectShape());
  addUser(1, "Bulk", std::nullopt);
  addManyRides(100'000, 1000);
  std::vector<int> near;
  for (int i = 1000; i <= 100'000; i += 1000) near.push_back(i);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(listedIds(searchBody({0, 0, 0, 0})), idsOf(near));
    expectConnectionsReturned();
    EXPECT_EQ(pool_->stats().total, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::matching
