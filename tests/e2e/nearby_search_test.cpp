// The nearby search mode against the full mode, through the built service: one database of random
// rides plus awkward ones (around the poles, across the 180th meridian, on the projection's
// corners, written with coordinates outside the usual ranges, NaN and infinite coordinates, a NaN
// price), several hundred trips sent to the service in each mode, every reply compared. Also the
// mode's start-up: the variable's values, and the line about a missing ride index.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/geo.h"
#include "support/match_list.h"
#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema = "nearby_e2e";
constexpr const char* kMissingIndexLine =
    "Nearby search: index \"Ride_nearby_idx\" is missing, so every search scans the whole "
    "\"Ride\" table; create it with: psql -f db/nearby-index.sql";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct Place {
  double lat, lng;
};

// Where the rides cluster: a city, both poles, across the 180th meridian, at (0, 0) (where a
// coordinate that does not parse lands), on a corner and on an edge of the projection's cube.
const std::vector<Place> kPlaces = {
    {52.52, 13.405}, {89.995, 0},     {-89.993, 120}, {-17.7, 179.998},
    {0.001, 0.001},  {35.2644, 45.0}, {0.3, -135.0},
};

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

bool isList(const Reply& r) { return r.status == 200 && isMatchList(r.body); }

class NearbySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = connectAdmin();
    execSql(admin_.get(), std::string("SET client_min_messages = warning; DROP SCHEMA IF EXISTS ") +
                              kSchema + " CASCADE; CREATE SCHEMA " + kSchema +
                              "; SET search_path TO " + kSchema);
    execSql(admin_.get(), readFile(std::string(VELMOR_SOURCE_DIR) + "/db/schema.sql"));
    seed();
  }
  void TearDown() override {
    execSql(admin_.get(), std::string("DROP PUBLICATION IF EXISTS velmor_memory; DROP SCHEMA IF "
                                      "EXISTS ") + kSchema + " CASCADE");
  }

  std::string databaseUrl() const {
    std::string url = adminUrl();
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + "search_path=" + kSchema + "&application_name=" + kSchema;
  }

  std::unique_ptr<ServiceProcess> start(std::optional<std::string> mode) {
    return startOwnService(ServiceEnv{{"DATABASE_URL", databaseUrl()}, {"VELMOR_SEARCH", mode}});
  }

  // Drivers of every kind (no vehicle, an unverified one, a verified one with or without a model,
  // two verified ones), names that need escaping, and rides around the places, each end written
  // in any of the ways the distance formula reads as the same place.
  void seed() {
    std::mt19937_64 rng(20261215);
    std::string users, vehicles;
    const char* names[] = {"Anna",  "Ben <b>&amp;</b>", "Chloé \"CJ\"", "Dev\nNewline", "Елена",
                           "Zoë 🚗", "O'Brien",          "Tab\tbed"};
    for (int d = 1; d <= kDrivers; ++d) {
      if (!users.empty()) users += ",";
      users += "(" + sqlQuoted("u" + std::to_string(d)) + ", " +
               sqlQuoted("u" + std::to_string(d) + "@x") + ", " + sqlQuoted(names[d % 8]) + ", " +
               (d % 2 ? sqlQuoted("https://a.example/" + std::to_string(d)) : "NULL") + ")";
      auto vehicle = [&](int slot, const std::string& model, bool verified) {
        if (!vehicles.empty()) vehicles += ",";
        vehicles += "(" + sqlQuoted("v" + std::to_string(d) + "-" + std::to_string(slot)) + ", " +
                    sqlQuoted("u" + std::to_string(d)) + ", " + model + ", " +
                    sqlQuoted("B-" + std::to_string(d * 10 + slot)) + ", " +
                    (verified ? "true" : "false") + ")";
      };
      switch (d % 5) {
        case 1:
          vehicle(1, "'Old car'", false);
          break;
        case 2:
          vehicle(1, d % 3 ? "'Tesla Model 3'" : "NULL", true);
          break;
        case 3:
          vehicle(1, "''", true);
          break;
        case 4:
          vehicle(1, "'VW ID.3'", true);
          vehicle(2, "'Cargo bike'", true);
          break;
        default:
          break;
      }
    }
    execSql(admin_.get(), "INSERT INTO \"User\" (id, email, name, avatar) VALUES " + users);
    execSql(
        admin_.get(),
        "INSERT INTO \"Vehicle\" (id, \"driverId\", model, plate, verified) VALUES " + vehicles);

    std::uniform_real_distribution<double> unit(0, 1), bearing(0, 2 * kPi);
    std::uniform_int_distribution<int> place(0, static_cast<int>(kPlaces.size()) - 1);
    std::uniform_int_distribution<int> driver(1, kDrivers), how(-6, 6);
    auto near = [&](const Place& p, double maxMetres) {
      auto [lat, lng] =
          destinationPoint(p.lat, p.lng, maxMetres * std::sqrt(unit(rng)), bearing(rng));
      return rewritePlace(lat, lng, std::max(0, how(rng)));
    };
    std::string rides;
    auto addRide = [&](double oLat, double oLng, double dLat, double dLng, const std::string& price,
                       const std::string& start, const std::string& status, int driverId) {
      int id = static_cast<int>(rides_.size());
      rides_.push_back({{oLat, oLng}, {dLat, dLng}});
      if (!rides.empty()) rides += ",";
      rides += "(" + sqlQuoted("r" + std::to_string(id)) + ", " +
               sqlQuoted("u" + std::to_string(driverId)) + ", 'From " + std::to_string(id) + "', " +
               sqlQuoted(number(oLat)) + ", " + sqlQuoted(number(oLng)) + ", 'To', " +
               sqlQuoted(number(dLat)) + ", " + sqlQuoted(number(dLng)) + ", " + price + ", " +
               std::to_string(id % 5) + ", " + start + ", " + sqlQuoted(status) + ")";
    };
    const std::string future = "'2099-05-01 08:30:00.5'";
    for (int i = 0; i < kRandomRides; ++i) {
      const Place& from = kPlaces[place(rng)];
      const Place& to = unit(rng) < 0.7 ? from : kPlaces[place(rng)];
      auto [oLat, oLng] = near(from, 7000);
      auto [dLat, dLng] = near(to, 7000);
      char price[16];
      std::snprintf(price, sizeof price, "%.2f", 4 + 36 * unit(rng));
      const double kind = unit(rng);
      addRide(oLat, oLng, dLat, dLng, price,
              kind < 0.05 ? "localtimestamp - interval '40 days'" : future,
              kind > 0.93 ? (kind > 0.96 ? "FULL" : "CANCELLED") : "OPEN", driver(rng));
    }
    // Rides the index cannot place, some of which still match: coordinates that are not finite,
    // and places written with so many turns that they lie beyond its range.
    const double inf = INFINITY;
    const Place& berlin = kPlaces[0];
    addRide(NAN, berlin.lng, berlin.lat, berlin.lng, "20", future, "OPEN", 2);
    addRide(berlin.lat, berlin.lng, berlin.lat, inf, "20", future, "OPEN", 2);
    addRide(-inf, berlin.lng, berlin.lat, berlin.lng, "20", future, "OPEN", 2);
    addRide(1e300, berlin.lng, berlin.lat, berlin.lng, "20", future, "OPEN", 2);
    addRide(berlin.lat, berlin.lng + 360 * 1000, berlin.lat, berlin.lng, "21", future, "OPEN", 4);
    addRide(berlin.lat + 720, berlin.lng - 720, berlin.lat, berlin.lng + 1080, "22", future, "OPEN",
            4);
    addRide(berlin.lat, berlin.lng, 180 - berlin.lat + 360 * 3, berlin.lng + 180, "23", future,
            "OPEN", 3);
    // Coordinates next to 0, which the database's arithmetic cannot multiply without rounding to
    // 0 (it refuses that), and a latitude of 720 (0 by another name, whose sine is about 1e-16).
    addRide(1e-322, 0, berlin.lat, berlin.lng, "24", future, "OPEN", 2);
    addRide(0, 1e-150, berlin.lat, berlin.lng, "24", future, "OPEN", 4);
    addRide(5e-324, -5e-324, berlin.lat, berlin.lng, "24", future, "OPEN", 2);
    addRide(2.2250738585072014e-308, 1e-200, berlin.lat, berlin.lng + 5e-324, "24", future, "OPEN",
            3);
    addRide(720, 1e-322, berlin.lat, berlin.lng, "24", future, "OPEN", 4);
    addRide(-1e-322, 0.001, 0.001, 0.001, "25", future, "OPEN", 2);
    addRide(720, 0, berlin.lat, berlin.lng, "24", future, "OPEN", 3);
    addRide(1e-100, -2e-100, berlin.lat, berlin.lng, "24", future, "OPEN", 4);
    // A price the answer cannot hold: every search that keeps this ride fails to encode.
    addRide(0.3, -135.0, 0.3, -135.0, "'NaN'", future, "OPEN", 2);
    // A driver who does not exist: never listed.
    addRide(berlin.lat, berlin.lng, berlin.lat, berlin.lng, "20", future, "OPEN", kDrivers + 1);
    execSql(admin_.get(), "ALTER TABLE \"Ride\" DROP CONSTRAINT \"Ride_driverId_fkey\"");
    execSql(admin_.get(),
            "INSERT INTO \"Ride\" (id, \"driverId\", \"originName\", \"originLat\", \"originLng\", "
            "\"destName\", \"destLat\", \"destLng\", price, \"availableSeats\", \"startTime\", "
            "status) VALUES " +
                rides);
    execSql(admin_.get(), "ANALYZE");
  }

  // The query strings of the trips: around the places, right at the radius of stored rides (both
  // ends 3000 m from a ride's, give or take a centimetre), written in other ways, and the
  // coordinates that do not make a point.
  std::vector<std::string> trips() {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0, 1), bearing(0, 2 * kPi);
    std::uniform_int_distribution<int> place(0, static_cast<int>(kPlaces.size()) - 1), how(-6, 6);
    std::uniform_int_distribution<std::size_t> ride(0, kRandomRides - 1);
    auto query = [](double oLat, double oLng, double dLat, double dLng) {
      return "originLat=" + number(oLat) + "&originLng=" + number(oLng) +
             "&destLat=" + number(dLat) + "&destLng=" + number(dLng);
    };
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      const Place& from = kPlaces[place(rng)];
      const Place& to = unit(rng) < 0.7 ? from : kPlaces[place(rng)];
      auto o = destinationPoint(from.lat, from.lng, 6000 * std::sqrt(unit(rng)), bearing(rng));
      auto d = destinationPoint(to.lat, to.lng, 6000 * std::sqrt(unit(rng)), bearing(rng));
      o = rewritePlace(o[0], o[1], std::max(0, how(rng)));
      d = rewritePlace(d[0], d[1], std::max(0, how(rng)));
      out.push_back(query(o[0], o[1], d[0], d[1]));
    }
    for (int i = 0; i < 200; ++i) {
      const auto& r = rides_[ride(rng)];
      auto o = destinationPoint(r.origin.lat, r.origin.lng, 3000 + 0.02 * (unit(rng) - 0.5),
                                bearing(rng));
      auto d =
          destinationPoint(r.dest.lat, r.dest.lng, 3000 + 0.02 * (unit(rng) - 0.5), bearing(rng));
      o = rewritePlace(o[0], o[1], std::max(0, how(rng)));
      out.push_back(query(o[0], o[1], d[0], d[1]));
    }
    const std::string b = "&destLat=52.52&destLng=13.405";
    for (const char* odd :
         {"originLat=nan&originLng=13.405", "originLat=52.52&originLng=inf",
          "originLat=-Infinity&originLng=13.4", "originLat=1e300&originLng=13.4",
          "originLat=52.52&originLng=1e6", "originLat=abc&originLng=0",
          "originLat=0x1.a41eb851eb852p5&originLng=13.405", "originLat=52.52&originLng=360013.405",
          "originLat=52.52&originLng=", "originLat=52.52"}) {
      out.push_back(odd + b);
    }
    for (const char* tiny :
         {"originLat=0&originLng=1e-200", "originLat=2.2250738585072014e-308&originLng=0",
          "originLat=1e-322&originLng=5e-324", "originLat=-5e-324&originLng=1e-150",
          "originLat=720&originLng=1e-300", "originLat=1e-100&originLng=-9.99e-101"}) {
      out.push_back(tiny + b);
    }
    out.push_back("originLat=0.001&originLng=1e-322&destLat=5e-324&destLng=0.001");
    out.push_back("originLat=1001&originLng=0&destLat=0&destLng=-1e9");  // no bound on either end
    out.push_back("originLat=0&originLng=0&destLat=0&destLng=0");
    out.push_back("originLat=0.3&originLng=-135&destLat=0.3&destLng=-135");  // the NaN price
    return out;
  }

  std::vector<Reply> ask(const std::vector<std::string>& queries) {
    std::vector<Reply> out;
    for (const std::string& q : queries) {
      auto r = httpRequest("GET", "/matching/find?" + q);
      EXPECT_TRUE(r.has_value()) << q;
      if (!r) {
        out.emplace_back();
        continue;
      }
      out.push_back({r->status, r->header("Content-Type").value_or(""), r->body});
    }
    return out;
  }

  // Every reply as the full mode's: status, content type, and the body (a list as a multiset).
  int expectSameReplies(const std::vector<std::string>& queries, const std::vector<Reply>& full,
                        const std::vector<Reply>& nearby, const char* mode) {
    int differences = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const Reply& a = full[i];
      const Reply& b = nearby[i];
      bool same = a.status == b.status && a.contentType == b.contentType &&
                  (isList(a) && isList(b) ? matchObjects(a.body) == matchObjects(b.body)
                                          : a.body == b.body);
      if (!same && differences++ < 5) {
        ADD_FAILURE() << mode << ": " << queries[i] << "\nfull:   " << a.status << " "
                      << a.body.substr(0, 400) << "\nnearby: " << b.status << " "
                      << b.body.substr(0, 400);
      }
    }
    return differences;
  }

  // The deployer's migration, as its documentation says to run it.
  static int migrate(const char* file = "nearby-index.sql") {
    const std::string psql = "PGOPTIONS='-c search_path=" + std::string(kSchema) +
                             "' timeout 120 psql -X -q -v ON_ERROR_STOP=1 '" + adminUrl() + "' -f '" +
                             VELMOR_SOURCE_DIR + "/db/" + file + "' >/dev/null 2>&1";
    return std::system(psql.c_str());
  }

  // A series of the operations listener's exposition (-1 when it did not answer).
  static double sample(int opsPort, const std::string& series) {
    auto r = httpRequest("GET", "/metrics", opsPort);
    return r ? sampleValue(r->body, series) : -1;
  }

  std::string indexScans() {
    return queryValue(admin_.get(),
                      "SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes WHERE "
                      "indexrelname = 'Ride_nearby_idx' AND schemaname = '" +
                          std::string(kSchema) + "'");
  }

  static constexpr int kDrivers = 120;
  static constexpr int kRandomRides = 12000;
  struct StoredRide {
    Place origin, dest;
  };
  std::vector<StoredRide> rides_;
  PgConnPtr admin_;
};

TEST_F(NearbySearch, AnswersEveryTripAsTheFullModeWithAndWithoutTheIndex) {
  const std::vector<std::string> queries = trips();
  std::vector<Reply> full;
  {
    auto svc = start(std::nullopt);
    ASSERT_TRUE(svc) << "the service did not start";
    full = ask(queries);
  }
  // The comparison means something only if the trips find rides, near and far.
  int lists = 0, matches = 0, failures = 0;
  for (const Reply& r : full) {
    if (isList(r)) {
      ++lists;
      matches += static_cast<int>(matchObjects(r.body).size());
    } else if (r.status >= 400) {
      ++failures;
    }
  }
  std::printf("%zu trips: %d lists holding %d matches, %d failures\n", queries.size(), lists,
              matches, failures);
  EXPECT_GT(matches, 2000);
  EXPECT_GT(lists, 350);
  EXPECT_GE(failures, 3);  // the two 400s and the NaN price

  {
    auto svc = start("nearby");
    ASSERT_TRUE(svc) << "the service did not start in the nearby mode";
    EXPECT_TRUE(svc->waitForStderr(kMissingIndexLine)) << svc->stderrText();
    EXPECT_EQ(expectSameReplies(queries, full, ask(queries), "nearby without the index"), 0);
    EXPECT_EQ(svc->stderrText().find("Database query error"), std::string::npos)
        << svc->stderrText();
  }

  // The deployer's migration, twice: the second run changes nothing.
  const std::string indexOid =
      "SELECT '" + std::string(kSchema) + ".\"Ride_nearby_idx\"'::regclass::oid";
  ASSERT_EQ(migrate(), 0);
  const std::string built = queryValue(admin_.get(), indexOid);
  ASSERT_EQ(migrate(), 0);
  EXPECT_EQ(queryValue(admin_.get(), indexOid), built);
  ASSERT_EQ(queryValue(admin_.get(), "SELECT indisvalid FROM pg_index WHERE indexrelid = '" +
                                         std::string(kSchema) + ".\"Ride_nearby_idx\"'::regclass"),
            "t");
  const std::string scansBefore = indexScans();
  {
    auto svc = start("nearby");
    ASSERT_TRUE(svc) << "the service did not start in the nearby mode";
    EXPECT_EQ(expectSameReplies(queries, full, ask(queries), "nearby with the index"), 0);
    EXPECT_EQ(svc->stderrText().find("Nearby search:"), std::string::npos) << svc->stderrText();
  }
  // The searches went through the index (statistics reach the view within seconds).
  bool used = pollUntil(
      kLongWait, [&] { return std::stoll(indexScans()) > std::stoll(scansBefore) + 100; }, 200ms);
  EXPECT_TRUE(used) << "index scans: " << scansBefore << " before, " << indexScans() << " after";

  // The memory mode answers from its copy, every search that reaches it.
  ASSERT_EQ(migrate("memory-publication.sql"), 0);
  {
    const int opsPort = freeLoopbackPort();
    auto svc = startOwnService(ServiceEnv{{"DATABASE_URL", databaseUrl()},
                                          {"VELMOR_SEARCH", "memory"},
                                          {"VELMOR_OPS_ADDR",
                                           "127.0.0.1:" + std::to_string(opsPort)}});
    ASSERT_TRUE(svc) << "the service did not start in the memory mode";
    ASSERT_TRUE(svc->waitForStderr("Memory search: copy of ", kLongWait)) << svc->stderrText();
    EXPECT_EQ(expectSameReplies(queries, full, ask(queries), "memory"), 0);
    int refused = 0;  // requests that never reach a search
    for (const Reply& r : full) refused += r.status == 400;
    const std::string memory = "velmor_searches_total{mode=\"memory\",outcome=";
    EXPECT_EQ(sample(opsPort, memory + "\"answered\"}") + sample(opsPort, memory + "\"encoding_error\"}"),
              static_cast<double>(queries.size() - refused))
        << "not every search was answered from memory";
    EXPECT_EQ(svc->stderrText().find("Database query error"), std::string::npos)
        << svc->stderrText();
  }
}

// An index built by an earlier migration, whose key placed rides with a coordinate next to 0: the
// service does not take it for its own, and running the migration again replaces it by one that
// takes every ride the wider system writes.
TEST_F(NearbySearch, MigrationReplacesAnIndexOfAnOlderKey) {
  // (The older key cannot be computed for some seeded rides next to 0.)
  execSql(admin_.get(),
          "DELETE FROM \"Ride\" WHERE abs(\"originLat\") < 1e-100 OR abs(\"originLng\") < 1e-100 "
          "OR abs(\"destLat\") < 1e-100 OR abs(\"destLng\") < 1e-100");
  execSql(admin_.get(), "CREATE INDEX \"Ride_nearby_idx\" ON \"Ride\" USING spgist (" +
                            olderNearbyIndexKey() + ") WHERE status = 'OPEN'");
  const std::string kOlderKeyLine =
      "Nearby search: index \"Ride_nearby_idx\" has an older key, which searches cannot use, so "
      "every search scans the whole \"Ride\" table; replace it by running again: psql -f "
      "db/nearby-index.sql";
  const std::string query =
      "/matching/find?originLat=52.52&originLng=13.405&destLat=52.52&destLng=13.405";
  {
    auto svc = start("nearby");
    ASSERT_TRUE(svc) << "the service did not start in the nearby mode";
    EXPECT_TRUE(svc->waitForStderr(kOlderKeyLine, 10s)) << svc->stderrText();
    auto r = httpRequest("GET", query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(migrate(), 0);
  EXPECT_EQ(queryValue(admin_.get(),
                       "SELECT indisvalid AND obj_description(indexrelid, "
                       "'pg_class') IS NOT NULL FROM pg_index WHERE indexrelid = '" +
                           std::string(kSchema) + ".\"Ride_nearby_idx\"'::regclass"),
            "t");
  // The wider system's write of a ride at a coordinate next to 0 goes through the index.
  execSql(admin_.get(),
          "INSERT INTO \"Ride\" (id, \"driverId\", \"originName\", \"originLat\", "
          "\"originLng\", \"destName\", \"destLat\", \"destLng\", price, "
          "\"availableSeats\", \"startTime\", status) VALUES ('tiny', 'u2', 'Null Island', "
          "1e-322, 0, 'To', 52.52, 13.405, 20, 1, '2099-05-01 08:30:00', 'OPEN')");
  {
    auto svc = start("nearby");
    ASSERT_TRUE(svc) << "the service did not start in the nearby mode";
    auto r = httpRequest("GET", query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(svc->stderrText().find("Nearby search:"), std::string::npos) << svc->stderrText();
  }
}

TEST_F(NearbySearch, TheVariableSelectsTheModeOrStopsTheStart) {
  // Unset, empty and "full" start as before, with the three start-up lines only.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("full")}) {
    auto svc = start(value);
    ASSERT_TRUE(svc) << "the service did not start with VELMOR_SEARCH="
                     << value.value_or("(unset)");
    auto r = httpRequest(
        "GET", "/matching/find?originLat=52.52&originLng=13.405&destLat=52.52&destLng=13.405");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(200ms);
    const std::string err = svc->stderrText();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  }
  // Anything else: one line naming the variable, the value and the values allowed; status 1.
  for (const char* bad : {"Nearby", "fast", "nearby,full"}) {
    ServiceProcess svc(ServiceEnv{{"DATABASE_URL", databaseUrl()}, {"VELMOR_SEARCH", bad}});
    auto status = svc.waitExit();
    ASSERT_TRUE(status.has_value()) << bad;
    EXPECT_EQ(*status, 1) << bad;
    const std::string err = svc.stderrText();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(std::string("Invalid VELMOR_SEARCH \"") + bad +
                       "\": allowed values are \"full\" (the default, also when unset or empty), "
                       "\"nearby\" and \"memory\""),
              std::string::npos)
        << err;
    EXPECT_EQ(svc.stdoutText(), "");
  }
}

}  // namespace
}  // namespace velmor::testing
