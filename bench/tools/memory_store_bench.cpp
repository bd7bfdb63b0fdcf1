// The memory copy at scale: load time, bytes per open ride, the rate of applied updates and the CPU
// of a search, over synthetic rides in one city (both ends random within --city-km of its centre)
// or, with --ten, ten times as many over ten cities.
//
//   memory-store-bench [--rides N] [--city-km K] [--ten] [--searches S]
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "matching/collect.h"
#include "memory/store.h"
#include "pg/binary.h"
#include "log/log.h"

using namespace velmor;

namespace {

// GenReader's catalogue answers and the replication messages built in main share these ids, so the
// updates land on the same table that the load described.
constexpr uint32_t kRideOid = 20001, kUserOid = 20002, kVehicleOid = 20003, kEnumOid = 30001;
// PostgreSQL's binary timestamps count microseconds from 2000-01-01, so this distance is
// subtracted from Unix time before a start time is encoded.
constexpr int64_t kPgEpochUnixMicros = 946'684'800'000'000;

// The default clock sums the CPU of all threads of the process, which suits load and apply; the
// search loop passes the calling thread's clock instead.
double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The second number in statm is the resident set in pages, hence the multiplication by the page
// size. An unreadable file gives 0.
long rssBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// Writes the low bytes of v in network order, as PostgreSQL's binary format wants them: be(3, 4)
// gives 00 00 00 03. Filling from the end lets each shift expose the next higher byte.
std::string be(uint64_t v, int bytes) {
  std::string s(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}
std::string f8(double d) { return be(std::bit_cast<uint64_t>(d), 8); }

// The result depends on the prefix and number alone, so a driver id made for a ride equals the key
// of the user row with that number.
std::string id(const char* prefix, uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%016llx", prefix, static_cast<unsigned long long>(n));
  return buf;  // 25 characters with a 9-character prefix
}

struct City {
  double lat, lng;
};

struct Gen {
  uint64_t rides;
  double cityKm;
  std::vector<City> cities;
  uint64_t users = 100'000, vehicles = 20'000;
  // Unix time in microseconds. It has no default, so it must be set before ride() is called.
  int64_t now;

  // A point uniformly random within cityKm of the city's centre.
  std::pair<double, double> point(std::mt19937_64& rng, const City& c) const {
    std::uniform_real_distribution<double> u(0, 1);
    // The square root spreads points evenly over the area: u = 0.25 gives half the radius, and
    // that inner circle holds a quarter of the area. Without it points would crowd around the
    // centre.
    double r = cityKm * std::sqrt(u(rng)), a = 2 * M_PI * u(rng);
    // A degree of latitude is about 111.2 km; a degree of longitude shrinks with the cosine of the
    // latitude. At 52.52 degrees, 15 km is about 0.135 degrees north but 0.222 degrees east.
    return {c.lat + r * std::cos(a) / 111.2, c.lng + r * std::sin(a) / (111.2 * std::cos(c.lat / 57.2958))};
  }

  // Values come in the column order of rideTypes() and of the names in main; all three must change
  // together. The city follows from i, so generating a ride again gives it new ends in the same
  // city.
  std::vector<std::string> ride(std::mt19937_64& rng, uint64_t i) const {
    const City& c = cities[i % cities.size()];
    auto o = point(rng, c), d = point(rng, c);
    // Braced initialisers are evaluated left to right, so the random draws keep a fixed order and
    // a seed reproduces the same rides. Start times fall within 24 hours after now.
    return {id("cm3x9k2l8", i), id("cu7p2m4q1", rng() % users), "Alexanderplatz " + std::to_string(i % 100000),
            f8(o.first), f8(o.second), "Potsdamer Platz " + std::to_string(i % 100000), f8(d.first), f8(d.second),
            f8(12.5), be(3, 4), be(uint64_t(now - kPgEpochUnixMicros + int64_t(rng() % 86'400'000'000)), 8), "OPEN"};
  }
};

// Plays the database for Store::load: it answers catalogue queries from constants and generates
// table rows as they are asked for, so no full data set sits in memory to distort the RSS figure.
// It keeps a reference, so the Gen must outlive it.
class GenReader : public replication::SnapshotReader {
 public:
  explicit GenReader(const Gen& g) : g_(g) {}
  // Statements are recognised by a fragment of their text and the first match wins. One that
  // matches nothing returns an error rather than an empty result, so changed catalogue SQL needs
  // its fragment updated here.
  Result<std::vector<TextRow>> query(const std::string& sql) override {
    auto has = [&](const char* s) { return sql.find(s) != std::string::npos; };
    if (has("::regclass::oid, ")) {
      return std::vector<TextRow>{{std::to_string(kRideOid), std::to_string(kUserOid), std::to_string(kVehicleOid)}};
    }
    if (has("FROM pg_publication WHERE")) return std::vector<TextRow>{{std::string("t")}};
    if (has("pg_publication_tables")) {
      return std::vector<TextRow>{{std::to_string(kRideOid)}, {std::to_string(kUserOid)}, {std::to_string(kVehicleOid)}};
    }
    if (has("relreplident")) return std::vector<TextRow>{{std::string("id")}};
    // The enum's oid is the one rideTypes() gives the status column, which ties that column to
    // ride_status.
    if (has("FROM pg_type")) return std::vector<TextRow>{{std::to_string(kEnumOid), std::string("e"), std::string("ride_status")}};
    return Error{"unexpected query"};
  }
  // Each list must have the length and order of the values copyBinary sends for that table;
  // whatever is neither Ride nor User is taken as the vehicle table.
  Result<std::vector<uint32_t>> columnTypes(const std::string& sql) override {
    if (sql.find("FROM \"Ride\"") != std::string::npos) return rideTypes();
    if (sql.find("FROM \"User\"") != std::string::npos) return std::vector<uint32_t>{pg::kTextOid, pg::kTextOid, pg::kTextOid};
    return std::vector<uint32_t>{pg::kTextOid, pg::kTextOid, pg::kTextOid, pg::kTextOid, pg::kBoolOid};
  }
  static std::vector<uint32_t> rideTypes() {
    return {pg::kTextOid, pg::kTextOid, pg::kTextOid, pg::kFloat8Oid, pg::kFloat8Oid, pg::kTextOid,
            pg::kFloat8Oid, pg::kFloat8Oid, pg::kFloat8Oid, pg::kInt4Oid, pg::kTimestamptzOid, kEnumOid};
  }
  Result<uint64_t> copyBinary(const std::string& select, std::span<const uint32_t> oids,
                              const std::function<Result<bool>(std::span<const pg::Field>)>& row) override {
    // The fixed seed repeats the same points and drivers on each run.
    std::mt19937_64 rng(7);
    auto send = [&](const std::vector<std::string>& vals) {
      std::vector<pg::Field> f;
      // The fields point into the strings of vals, so they are valid just for the duration of the
      // row callback.
      for (std::size_t i = 0; i < vals.size(); ++i) f.push_back({oids[i], vals[i].data(), int32_t(vals[i].size())});
      return row(f);
    };
    uint64_t n = 0;
    if (select.find("FROM \"Ride\"") != std::string::npos) {
      for (; n < g_.rides; ++n) {
        if (!send(g_.ride(rng, n))) return Error{"copy failed"};
      }
    } else if (select.find("FROM \"User\"") != std::string::npos) {
      for (; n < g_.users; ++n) {
        if (!send({id("cu7p2m4q1", n), "Driver Number " + std::to_string(n), "https://a.example/" + std::to_string(n)})) {
          return Error{"copy failed"};
        }
      }
    } else {
      for (; n < g_.vehicles; ++n) {
        // Vehicle n belongs to user n * 5, which stays in range because there are five users per
        // vehicle: the last, 19,999, maps to user 99,995. The one-byte boolean is false for every
        // fifth vehicle.
        if (!send({id("cv5r8t2w3", n), id("cu7p2m4q1", n * 5), "Model " + std::to_string(n % 50),
                   "B-XY " + std::to_string(n), std::string(1, n % 5 ? '\1' : '\0')})) {
          return Error{"copy failed"};
        }
      }
    }
    return n;
  }

 private:
  const Gen& g_;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t rides = 1'000'000;
  double cityKm = 15;
  int searches = 2000;
  bool ten = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rides" && i + 1 < argc) rides = std::stoull(argv[++i]);
    else if (a == "--city-km" && i + 1 < argc) cityKm = std::stod(argv[++i]);
    else if (a == "--searches" && i + 1 < argc) searches = std::stoi(argv[++i]);
    else if (a == "--ten") ten = true;
  }
  Gen g{rides, cityKm, {{52.52, 13.405}}, 100'000, 20'000, 0};
  g.now = int64_t(std::time(nullptr)) * 1'000'000;
  if (ten) {
    // Users and vehicles grow along with the rides, so each of the ten cities holds as many rides
    // as the single city would, and the ratios between the tables stay the same.
    g.rides = rides * 10;
    g.users *= 10;
    g.vehicles *= 10;
    g.cities = {{52.52, 13.405}, {48.85, 2.35}, {40.71, -74.0}, {35.68, 139.69}, {-33.87, 151.21},
                {55.75, 37.62}, {-23.55, -46.63}, {19.43, -99.13}, {1.35, 103.82}, {64.13, -21.9}};
  }

  memory::Store store;
  GenReader reader(g);
  // The baseline is taken after the generator exists and the second reading before the update rows
  // are built, so neither counts towards the bytes per ride.
  long rss0 = rssBytes();
  double c0 = cpuSeconds();
  auto ok = store.load(reader);
  double loadCpu = cpuSeconds() - c0;
  if (!ok) {
    std::fprintf(stderr, "load: %s\n", ok.error().c_str());
    return 1;
  }
  long rss1 = rssBytes();
  auto st = store.stats();
  std::printf("rides %llu, users %llu, vehicles %llu\n", (unsigned long long)st.rides,
              (unsigned long long)st.users, (unsigned long long)st.vehicles);
  std::printf("load: %.2f s CPU (%.2f us per ride, generation included)\n", loadCpu, loadCpu * 1e6 / double(st.rides));
  std::printf("bytes per ride: RSS growth %.0f, own accounting %.0f\n", double(rss1 - rss0) / double(st.rides),
              double(st.bytes) / double(st.rides));

  // Updates: each ride moved a little, in transactions of one change, as a busy stream sends them.
  std::vector<replication::RelationColumn> cols;
  const char* names[] = {"id", "driverId", "originName", "originLat", "originLng", "destName",
                         "destLat", "destLng", "price", "availableSeats", "startTime", "status"};
  auto types = GenReader::rideTypes();
  for (int i = 0; i < 12; ++i) cols.push_back({names[i], types[i], -1, i == 0});
  // As in the logical replication protocol, the table's description precedes the changes that
  // refer to its oid.
  if (!store.apply(replication::Relation{kRideOid, "public", "Ride", 'd', cols})) return 1;
  std::mt19937_64 rng(11);
  const int updates = 200'000;
  std::vector<std::vector<std::string>> rows;
  // Rows are generated before the clock starts, so the timed loop pays for building tuples but not
  // for random points. The index is below g.rides, so each update hits a loaded ride, and some
  // rides may come up more than once.
  for (int i = 0; i < updates; ++i) rows.push_back(g.ride(rng, rng() % g.rides));
  c0 = cpuSeconds();
  for (const auto& r : rows) {
    replication::Tuple t;
    for (const auto& v : r) t.push_back({replication::Column::Kind::kBinary, v});
    store.apply(replication::Begin{});
    // The old key stays empty because the id does not change.
    auto a = store.apply(replication::Update{kRideOid, 0, {}, std::move(t)});
    if (!a) {
      std::fprintf(stderr, "apply: %s\n", a.error().c_str());
      return 1;
    }
    store.apply(replication::Commit{});
  }
  double applyCpu = cpuSeconds() - c0;
  // The rate is per second of CPU time, not of elapsed time.
  std::printf("apply: %.0f updates/s (one per transaction)\n", updates / applyCpu);

  // Searches: trips with both ends random in the city, threshold now.
  std::vector<double> costs;
  std::vector<std::size_t> matches, rowsFed;
  for (int i = 0; i < searches; ++i) {
    const City& c = g.cities[i % g.cities.size()];
    auto o = g.point(rng, c), d = g.point(rng, c);
    matching::Trip trip{o.first, o.second, d.first, d.second};
    std::vector<matching::MatchResponse> out;
    matching::MatchCollector collector(trip, out);
    // The clock starts once the trip and collector are built, so the cost covers the search and
    // what the collector does with the rows it is fed.
    double s0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    store.search(trip, g.now, collector);
    costs.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - s0);
    matches.push_back(out.size());
    rowsFed.push_back(collector.rows());
  }
  // Each list is sorted on its own, so the printed medians need not come from the same search.
  std::sort(costs.begin(), costs.end());
  std::sort(matches.begin(), matches.end());
  std::sort(rowsFed.begin(), rowsFed.end());
  // Takes the element at index p * size: for 2000 searches the median is index 1000. The minimum
  // keeps p = 1 on the last element.
  auto pct = [](const auto& v, double p) { return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]; };
  std::printf("search: CPU median %.1f us, p99 %.1f us (collector included); matches median %zu, "
              "rows fed median %zu\n",
              pct(costs, 0.5) * 1e6, pct(costs, 0.99) * 1e6, pct(matches, 0.5), pct(rowsFed, 0.5));
  return 0;
}
