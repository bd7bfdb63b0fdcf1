// The memory copy against a plain model of the three tables: a snapshot from a fake reader, changes
// as hand-made pgoutput messages with values in binary as the server sends them, and every search
// compared with the statement's rows evaluated by brute force through the same collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "matching/collect.h"
#include "memory/store.h"
#include "pg/binary.h"

namespace velmor::memory {
namespace {

using matching::MatchCollector;
using matching::MatchResponse;
using matching::Trip;
using replication::Column;
using Val = std::optional<std::string>;
using Row = std::vector<Val>;

// PostgreSQL's binary timestamps count microseconds from 2000-01-01 UTC; this is that instant in
// Unix microseconds, so 0 on the wire stands for 946684800 seconds after 1970.
constexpr int64_t kPgEpochUnixMicros = 946'684'800'000'000;
// The fake catalogue reports these oids and the hand-made messages carry them, so both sides have
// to use the same constants.
constexpr uint32_t kRideOid = 20001, kUserOid = 20002, kVehicleOid = 20003, kEnumOid = 30001;

// Big-endian bytes of v, filled from the last position while v is shifted down a byte at a time:
// be(3, 4) gives 00 00 00 03. Bits above the requested width are dropped.
std::string be(uint64_t v, int bytes) {
  std::string s(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}
// The bit pattern is sent, not a rounded text, so NaN, the infinities and subnormal values reach
// the store exactly as the random test made them.
Val f8(double d) { return be(std::bit_cast<uint64_t>(d), 8); }
Val i4(int32_t v) { return be(static_cast<uint32_t>(v), 4); }
Val ts(int64_t unixMicros) { return be(static_cast<uint64_t>(unixMicros - kPgEpochUnixMicros), 8); }
// PostgreSQL writes an infinite timestamp as the largest or smallest int64. These cannot go
// through ts(), whose epoch subtraction would shift the first and overflow on the second.
Val tsInfinity(bool positive) {
  return be(static_cast<uint64_t>(positive ? std::numeric_limits<int64_t>::max()
                                           : std::numeric_limits<int64_t>::min()),
            8);
}
Val boolean(bool b) { return std::string(1, b ? '\1' : '\0'); }

// The order is a contract: Shape::ride() lists types in it, ride() lists values in it, and the
// model reads by position, with driverId at 1, startTime at 10 and status at 11.
const std::vector<std::string> kRideCols = {
    "id", "driverId", "originName", "originLat", "originLng", "destName", "destLat", "destLng",
    "price", "availableSeats", "startTime", "status"};
const std::vector<std::string> kUserCols = {"id", "name", "avatar"};
const std::vector<std::string> kVehicleCols = {"id", "driverId", "model", "plate", "verified"};

// The column types of one database shape.
struct Shape {
  // One type serves the ids of all three tables and both driverId columns, so changing it keeps
  // the two sides of each join alike.
  uint32_t id = pg::kTextOid;
  uint32_t status = kEnumOid;
  uint32_t start = pg::kTimestampOid;
  // The letter reported as typtype for kEnumOid: 'e' is an enum, 'c' a composite type.
  uint32_t statusTypType = 'e';
  std::vector<uint32_t> ride() const {
    return {id, id, pg::kTextOid, pg::kFloat8Oid, pg::kFloat8Oid, pg::kTextOid, pg::kFloat8Oid,
            pg::kFloat8Oid, pg::kFloat8Oid, pg::kInt4Oid, start, status};
  }
  std::vector<uint32_t> user() const { return {id, pg::kTextOid, pg::kTextOid}; }
  std::vector<uint32_t> vehicle() const {
    return {id, id, pg::kTextOid, pg::kTextOid, pg::kBoolOid};
  }
};

// Answers the store's catalogue queries as a database with the three tables would, and copies the
// rows it holds (all of them: the copy's WHERE is the store's business, and it re-checks).
class FakeReader : public replication::SnapshotReader {
 public:
  Shape shape;
  std::vector<Row> rides, users, vehicles;
  // When false, the publication's table list leaves out Ride and a load has to fail.
  bool published = true;
  // The column named as Ride's replica identity; the other two tables answer "id" regardless.
  std::string rideKey = "id";

  // Queries are told apart by a fragment of their text. One that matches no fragment gets an
  // error, so a new or reworded catalogue query in the store needs a branch here before a load can
  // succeed.
  Result<std::vector<TextRow>> query(const std::string& sql) override {
    auto has = [&](const char* s) { return sql.find(s) != std::string::npos; };
    if (has("::regclass::oid, ")) {
      return std::vector<TextRow>{{std::to_string(kRideOid), std::to_string(kUserOid),
                                   std::to_string(kVehicleOid)}};
    }
    if (has("FROM pg_publication WHERE")) return std::vector<TextRow>{{std::string("t")}};
    if (has("pg_publication_tables")) {
      std::vector<TextRow> rows{{std::to_string(kUserOid)}, {std::to_string(kVehicleOid)}};
      if (published) rows.push_back({std::to_string(kRideOid)});
      return rows;
    }
    if (has("relreplident")) {
      // The table is recognised by its oid appearing in the query text.
      bool ride = has(std::to_string(kRideOid).c_str());
      return std::vector<TextRow>{{ride ? rideKey : std::string("id")}};
    }
    if (has("FROM pg_type")) {
      std::vector<TextRow> rows;
      for (uint32_t o : {pg::kTextOid, pg::kFloat8Oid, pg::kInt4Oid, pg::kTimestampOid,
                         pg::kTimestamptzOid, pg::kBoolOid, pg::kUuidOid, pg::kBpcharOid,
                         pg::kDateOid, kEnumOid}) {
        // "date" has its real name because a test compares the error message that quotes it.
        std::string name = o == pg::kDateOid ? "date" : o == kEnumOid ? "ride_status" : "t";
        rows.push_back({std::to_string(o), std::string(1, o == kEnumOid ? char(shape.statusTypType) : 'b'), name});
      }
      return rows;
    }
    return Error{"unexpected query: " + sql};
  }

  Result<std::vector<uint32_t>> columnTypes(const std::string& sql) override {
    if (sql.find("FROM \"Ride\"") != std::string::npos) return shape.ride();
    if (sql.find("FROM \"User\"") != std::string::npos) return shape.user();
    return shape.vehicle();
  }

  // Hands over one row at a time and stops at the first error the callback returns. The field list
  // lives only for that call, while the bytes it points to belong to the reader's rows. The result
  // is the number of rows passed on.
  Result<uint64_t> copyBinary(
      const std::string& select, std::span<const uint32_t> typeOids,
      const std::function<Result<bool>(std::span<const pg::Field>)>& row) override {
    const std::vector<Row>& rows = select.find("FROM \"Ride\"") != std::string::npos ? rides
                                   : select.find("FROM \"User\"") != std::string::npos ? users
                                                                                       : vehicles;
    for (const Row& r : rows) {
      std::vector<pg::Field> f;
      // Values are paired with types by position, so a row must not be longer than typeOids and
      // must follow the column order of the select. A null becomes a null pointer with length -1,
      // which keeps it distinct from an empty string of length 0.
      for (std::size_t i = 0; i < r.size(); ++i) {
        f.push_back(r[i] ? pg::Field{typeOids[i], r[i]->data(), int32_t(r[i]->size())}
                         : pg::Field{typeOids[i], nullptr, -1});
      }
      auto ok = row(f);
      if (!ok) return Error{ok.error()};
    }
    return rows.size();
  }
};

replication::Relation relation(uint32_t oid, const std::vector<std::string>& names,
                               const std::vector<uint32_t>& types) {
  replication::Relation r;
  r.oid = oid;
  r.nspname = "public";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only "id" is marked as a key column; a test that needs another key sets the flag afterwards.
    r.columns.push_back({names[i], types[i], -1, names[i] == "id"});
  }
  return r;
}

// Views into `row`: keep it alive while the message is applied.
replication::Tuple tuple(const Row& row) {
  replication::Tuple t;
  for (const Val& v : row) {
    t.push_back(v ? Column{Column::Kind::kBinary, *v} : Column{Column::Kind::kNull, {}});
  }
  return t;
}

// One string for each match, so that results can be sorted and printed by gtest. Two matches count
// as equal when the fields joined here agree; a new response field is compared only once it is
// added.
std::string matchKey(const MatchResponse& m) {
  return m.RideID + "|" + m.Driver.ID + "|" + m.Driver.Name + "|" + m.Driver.VehicleModel + "|" +
         m.Driver.VehiclePlate + "|" + m.OriginName + "|" + std::to_string(m.OriginDistanceM) +
         "|" + std::to_string(m.DestDistanceM) + "|" + std::to_string(m.StartTime.unixMicros);
}

// The tables as the test holds them, and the statement evaluated over them by brute force.
struct Model {
  Shape shape;
  // Each map is keyed by the row's own column 0. Closed rides stay in here, unlike in the store.
  std::map<std::string, Row> rides, users, vehicles;

  static bool open(const Val& v, uint32_t oid) {
    if (!v) return false;
    std::string s = *v;
    // Trailing blanks do not count in a bpchar comparison: "OPEN  " is cut from position 4 and
    // matches. For a value of blanks alone the search gives npos, npos + 1 is 0, and the whole
    // string goes.
    if (oid == pg::kBpcharOid) s.erase(s.find_last_not_of(' ') + 1);
    return s == "OPEN";
  }

  // Evaluates the statement as nested loops: filter the rides, require the driver, then add one
  // row for each verified vehicle, or one without a vehicle. Distances are left to the collector,
  // which the store's search also uses, so a difference points at the choice of rows.
  std::vector<std::string> search(const Trip& trip, int64_t thresholdMicros) const {
    std::vector<MatchResponse> out;
    MatchCollector c(trip, out);
    int64_t threshold = thresholdMicros - kPgEpochUnixMicros;
    // A timestamp without time zone holds a wall clock, so the threshold is moved to the process's
    // local clock by the offset valid at that instant: at UTC+1 it grows by 3600000000.
    if (shape.start == pg::kTimestampOid) {
      // Rounding down keeps a fractional threshold before 1970 in its own second, where a plain
      // cast would move it towards zero.
      time_t t = static_cast<time_t>(std::floor(thresholdMicros / 1e6));
      struct tm tm {};
      localtime_r(&t, &tm);
      threshold += int64_t{tm.tm_gmtoff} * 1000000;
    }
    auto types = shape.ride();
    for (const auto& [id, r] : rides) {
      // A null status or start time makes SQL's condition unknown, which drops the ride just as
      // false would.
      if (!open(r[11], shape.status) || !r[10]) continue;
      int64_t start = 0;
      std::memcpy(&start, r[10]->data(), 8);
      // The wire order is big-endian; the swap gives the native value on a little-endian machine.
      start = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(start)));
      // The bound is inclusive. Minus infinity, the smallest int64, falls out here, while plus
      // infinity passes and is left to the collector.
      if (start < threshold || !r[1]) continue;
      auto u = users.find(*r[1]);
      // An inner join: a ride whose driver has no row yields nothing.
      if (u == users.end()) continue;
      std::vector<pg::Field> f;
      auto field = [&](const Val& v, uint32_t oid) {
        f.push_back(v ? pg::Field{oid, v->data(), int32_t(v->size())} : pg::Field{oid, nullptr, -1});
      };
      // The collector reads fields by position: twelve from the ride, then name and avatar, then
      // model and plate, sixteen in all.
      for (int i = 0; i < 12; ++i) field(r[i], types[i]);
      field(u->second[1], pg::kTextOid);
      field(u->second[2], pg::kTextOid);
      bool any = false;
      for (const auto& [vid, v] : vehicles) {
        // A null driverId or a null verified flag compares unequal here, so such a vehicle does
        // not join.
        if (v[1] != r[1] || v[4] != boolean(true)) continue;
        any = true;
        // Cuts the row back to ride and driver. Without it a second vehicle's fields would land at
        // 16 and 17, and the collector would see the first vehicle again.
        f.resize(14);
        field(v[2], pg::kTextOid);
        field(v[3], pg::kTextOid);
        c.add(f);
      }
      // The left join's other half: a driver with no verified vehicle still gives one row, with
      // null model and plate.
      if (!any) {
        field(std::nullopt, pg::kTextOid);
        field(std::nullopt, pg::kTextOid);
        c.add(f);
      }
    }
    std::vector<std::string> keys;
    for (const auto& m : out) keys.push_back(matchKey(m));
    // Row order is not part of the comparison, but duplicates are: a ride with two vehicles must
    // appear twice on both sides.
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

// Builds and sorts keys the same way as Model::search, so the two lists compare directly. A
// refused search is recorded as a failure, and the keys collected so far are still returned.
std::vector<std::string> searchStore(const Store& store, const Trip& trip, int64_t threshold) {
  std::vector<MatchResponse> out;
  MatchCollector c(trip, out);
  EXPECT_EQ(store.search(trip, threshold, c), Store::Answer::kAnswered);
  std::vector<std::string> keys;
  for (const auto& m : out) keys.push_back(matchKey(m));
  std::sort(keys.begin(), keys.end());
  return keys;
}

constexpr int64_t kNow = 1'765'000'000'000'000;  // December 2025

// A store loaded from `model` through the fake reader, then followed by messages.
class MemoryStoreTest : public ::testing::Test {
 protected:
  Model model;
  Store store;

  // Unless told otherwise the ride is open and starts an hour after kNow, so a test spells out
  // only what it varies.
  Row ride(const std::string& id, const std::string& driver, double oLat, double oLng, double dLat,
           double dLng, Val start = ts(kNow + 3'600'000'000), Val status = Val("OPEN")) {
    return {id, driver, "from " + id, f8(oLat), f8(oLng), "to " + id, f8(dLat), f8(dLng),
            f8(10), i4(3), start, status};
  }
  static Row user(const std::string& id, const std::string& name) { return {id, name, Val()}; }
  static Row vehicle(const std::string& id, const std::string& driver, bool verified) {
    return {id, driver, "model " + id, "plate " + id, boolean(verified)};
  }

  // Copies the model's tables into a fresh reader and loads the store from it. The shape has to be
  // set before this call, since both the column types and the relation messages come from it. A
  // failed load is returned for the test to inspect.
  Result<bool> load(bool published = true) {
    FakeReader r;
    r.shape = model.shape;
    r.published = published;
    for (auto& [k, v] : model.rides) r.rides.push_back(v);
    for (auto& [k, v] : model.users) r.users.push_back(v);
    for (auto& [k, v] : model.vehicles) r.vehicles.push_back(v);
    auto ok = store.load(r);
    if (ok) {
      // In pgoutput a table's relation message comes before its first change, because changes
      // carry only an oid and values by position.
      for (auto& m : relations()) EXPECT_TRUE(store.apply(m));
    }
    return ok;
  }

  std::vector<replication::Message> relations() const {
    return {relation(kRideOid, kRideCols, model.shape.ride()),
            relation(kUserOid, kUserCols, model.shape.user()),
            relation(kVehicleOid, kVehicleCols, model.shape.vehicle())};
  }

  // Tables are told apart by address, so the argument must be one of this model's own maps; a copy
  // of rides would be taken for vehicles.
  static uint32_t oidOf(std::map<std::string, Row>* table, Model& m) {
    return table == &m.rides ? kRideOid : table == &m.users ? kUserOid : kVehicleOid;
  }

  // One change in a transaction of its own, applied to the store and the model alike.
  void upsert(std::map<std::string, Row>& table, const Row& row) {
    // The model decides between insert and update. Since it keeps closed rides, an update can name
    // a ride the store does not hold, as when a closed one opens again.
    bool had = table.count(*row[0]) > 0;
    ASSERT_TRUE(store.apply(replication::Begin{}));
    replication::Message m;
    // Kind 0 with an empty old tuple means that the key did not change.
    if (had) m = replication::Update{oidOf(&table, model), 0, {}, tuple(row)};
    else m = replication::Insert{oidOf(&table, model), tuple(row)};
    auto ok = store.apply(m);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(store.apply(replication::Commit{}));
    // The model follows only after the commit was accepted. A failed assertion above leaves this
    // helper, not the calling test, and leaves the model as it was.
    table[*row[0]] = row;
  }
  void erase(std::map<std::string, Row>& table, const std::string& id) {
    // The key tuple is as wide as the table with nulls everywhere but the id. The width comes from
    // the first row, so the table must not be empty.
    Row key(table.begin()->second.size());
    key[0] = id;
    // Sent without Begin and Commit. The tests search straight afterwards, so the store has to
    // apply such a change at once.
    ASSERT_TRUE(store.apply(replication::Delete{oidOf(&table, model), 'K', tuple(key)}));
    table.erase(id);
  }

  void expectSame(const Trip& trip, int64_t threshold = kNow) {
    EXPECT_EQ(searchStore(store, trip, threshold), model.search(trip, threshold))
        << "trip " << trip.oLat << "," << trip.oLng << " -> " << trip.dLat << "," << trip.dLng;
  }
};

// Rides given these same four coordinates lie at distance 0 from both ends, which leaves status,
// start time and joins to decide.
const Trip kTrip{52.52, 13.405, 52.50, 13.35};

TEST_F(MemoryStoreTest, RefusesBeforeLoadAndUnpublishedTables) {
  std::vector<MatchResponse> out;
  MatchCollector c(kTrip, out);
  EXPECT_EQ(store.search(kTrip, kNow, c), Store::Answer::kNotReady);
  auto r = load(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "publication \"velmor_memory\" does not publish \"Ride\", \"User\" and \"Vehicle\"");
  // A failed load must leave the store refusing searches, not answering from empty tables.
  EXPECT_EQ(store.search(kTrip, kNow, c), Store::Answer::kNotReady);
}

TEST_F(MemoryStoreTest, RejectsShapesItCannotEvaluate) {
  struct Case {
    const char* name;
    Shape shape;
    std::string rideKey;
    // Null where only the refusal matters; the message must still fit on one line.
    const char* error;
  };
  // Each shape departs from the default in one field, so a refusal can be traced to it.
  Shape date, number, bpcharKey, mixedKey, notEnum;
  date.start = pg::kDateOid;
  number.status = pg::kInt4Oid;
  bpcharKey.id = pg::kBpcharOid;
  notEnum.statusTypType = 'c';
  const Case cases[] = {
      {"date start", date, "id",
       "column \"Ride\".\"startTime\" has type date, which the memory search cannot evaluate"},
      {"integer status", number, "id", nullptr},
      {"composite status", notEnum, "id", nullptr},
      {"bpchar keys", bpcharKey, "id", nullptr},
      {"other replica identity", Shape{}, "driverId", nullptr},
  };
  for (const Case& c : cases) {
    FakeReader r;
    r.shape = c.shape;
    r.rideKey = c.rideKey;
    auto ok = store.load(r);
    ASSERT_FALSE(ok) << c.name;
    if (c.error) {
      EXPECT_EQ(ok.error(), c.error) << c.name;
    }
    EXPECT_EQ(ok.error().find('\n'), std::string::npos) << c.name;
  }
}

// The status as SQL's status = 'OPEN' reads it, per column type.
TEST_F(MemoryStoreTest, StatusPerType) {
  struct Case {
    uint32_t oid;
    const char* value;
    bool open;
  };
  // "OPEN " with a blank differs as text, while bpchar ignores padding; "OPENED" catches a
  // comparison of the first four characters alone.
  const Case cases[] = {
      {kEnumOid, "OPEN", true},         {kEnumOid, "CLOSED", false},
      {pg::kTextOid, "OPEN", true},     {pg::kTextOid, "OPEN ", false},
      {pg::kTextOid, "open", false},    {pg::kBpcharOid, "OPEN  ", true},
      {pg::kBpcharOid, "OPENED", false}, {pg::kVarcharOid, "OPEN", true},
  };
  for (const Case& c : cases) {
    // The store is kept between cases, so each load has to replace the rows of the one before: two
    // open rides left over would break the next case's count.
    model = Model{};
    model.shape.status = c.oid;
    model.users["d"] = user("d", "Dana");
    model.rides["a"] = ride("a", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow), Val(c.value));
    ASSERT_TRUE(load());
    EXPECT_EQ(searchStore(store, kTrip, kNow).size(), c.open ? 1u : 0u) << c.value;
    // And through the stream: a ride inserted with that status.
    upsert(model.rides, ride("b", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow), Val(c.value)));
    EXPECT_EQ(searchStore(store, kTrip, kNow).size(), c.open ? 2u : 0u) << c.value;
    // A ride that is not open is not merely skipped by searches, it is not held at all.
    EXPECT_EQ(store.stats().rides, c.open ? 2u : 0u);
  }
}

// Start times at the threshold's edges, for both column types.
TEST_F(MemoryStoreTest, WindowEdges) {
  for (uint32_t type : {pg::kTimestampOid, pg::kTimestamptzOid}) {
    model = Model{};
    model.shape.start = type;
    model.users["d"] = user("d", "Dana");
    // For a timestamp column the stored wall clock is what the threshold's local clock reads.
    time_t t = kNow / 1000000;
    struct tm tm {};
    localtime_r(&t, &tm);
    // At UTC+1 a timestamp column needs 3600000000 more microseconds for the same moment; a
    // timestamptz column holds the instant itself and needs none.
    int64_t shift = type == pg::kTimestampOid ? int64_t{tm.tm_gmtoff} * 1000000 : 0;
    // One microsecond short of the threshold is out, the threshold itself is in.
    model.rides["before"] = ride("before", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow + shift - 1));
    model.rides["at"] = ride("at", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow + shift));
    model.rides["after"] = ride("after", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow + shift + 1));
    model.rides["inf"] = ride("inf", "d", 52.52, 13.405, 52.50, 13.35, tsInfinity(true));
    model.rides["-inf"] = ride("-inf", "d", 52.52, 13.405, 52.50, 13.35, tsInfinity(false));
    model.rides["null"] = ride("null", "d", 52.52, 13.405, 52.50, 13.35, Val());
    ASSERT_TRUE(load());
    std::vector<MatchResponse> out;
    MatchCollector c(kTrip, out);
    ASSERT_EQ(store.search(kTrip, kNow, c), Store::Answer::kAnswered);
    // "inf" reaches the collector (a scan error there, as from the database); the rest match.
    EXPECT_EQ(c.rows(), 3u);
    std::vector<std::string> ids;
    for (auto& m : out) ids.push_back(m.RideID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"after", "at"}));
    expectSame(kTrip);
  }
}

TEST_F(MemoryStoreTest, JoinsDriversAndVerifiedVehicles) {
  model.users["d1"] = user("d1", "One");
  model.users["d2"] = user("d2", "Two");
  model.users["d3"] = user("d3", "Three");
  model.vehicles["v1"] = vehicle("v1", "d1", true);
  model.vehicles["v2"] = vehicle("v2", "d1", true);
  model.vehicles["v3"] = vehicle("v3", "d2", false);
  model.rides["r1"] = ride("r1", "d1", 52.52, 13.405, 52.50, 13.35);  // two verified
  model.rides["r2"] = ride("r2", "d2", 52.52, 13.405, 52.50, 13.35);  // unverified only
  model.rides["r3"] = ride("r3", "d3", 52.52, 13.405, 52.50, 13.35);  // none
  model.rides["r4"] = ride("r4", "dx", 52.52, 13.405, 52.50, 13.35);  // missing driver
  ASSERT_TRUE(load());
  // Four rows from three rides: r1 once for v1 and once for v2, r2 and r3 once each without a
  // vehicle. r4 has no driver row and gives none.
  EXPECT_EQ(searchStore(store, kTrip, kNow).size(), 4u);
  expectSame(kTrip);

  upsert(model.vehicles, vehicle("v3", "d2", true));   // becomes verified
  upsert(model.vehicles, vehicle("v2", "d3", true));   // moves to another driver
  upsert(model.users, user("d1", "One renamed"));
  upsert(model.users, user("dx", "Late"));             // the missing driver arrives
  expectSame(kTrip);
  // Still four, but differently made up: r1 with v1, r2 with v3, r3 with v2, and r4 without a
  // vehicle now that dx exists.
  EXPECT_EQ(searchStore(store, kTrip, kNow).size(), 4u);
  erase(model.users, "d2");
  erase(model.vehicles, "v1");
  expectSame(kTrip);
  // Losing its driver removes r2. Losing v1 only takes the vehicle from r1, which stays beside r3
  // and r4.
  EXPECT_EQ(searchStore(store, kTrip, kNow).size(), 3u);
}

TEST_F(MemoryStoreTest, UpdatesDeletesAndTruncates) {
  model.users["d"] = user("d", "Dana");
  model.rides["a"] = ride("a", "d", 52.52, 13.405, 52.50, 13.35);
  model.rides["b"] = ride("b", "d", 52.52, 13.405, 52.50, 13.35);
  ASSERT_TRUE(load());

  // A key change: the old key travels beside the new row.
  Row moved = ride("a2", "d", 52.52, 13.405, 52.50, 13.35);
  Row oldKey(12);
  oldKey[0] = "a";
  ASSERT_TRUE(store.apply(replication::Update{kRideOid, 'K', tuple(oldKey), tuple(moved)}));
  model.rides.erase("a");
  model.rides["a2"] = moved;
  expectSame(kTrip);
  // A store that ignored the old key would hold a, a2 and b.
  EXPECT_EQ(store.stats().rides, 2u);

  // Moving away, closing, deleting.
  upsert(model.rides, ride("b", "d", 10, 10, 10, 10));
  expectSame(kTrip);
  upsert(model.rides, ride("a2", "d", 52.52, 13.405, 52.50, 13.35, ts(kNow), Val("DONE")));
  expectSame(kTrip);
  // Closing a2 removes it from the store; b is still held although it does not match.
  EXPECT_EQ(store.stats().rides, 1u);
  erase(model.rides, "b");
  EXPECT_EQ(store.stats().rides, 0u);

  upsert(model.rides, ride("c", "d", 52.52, 13.405, 52.50, 13.35));
  expectSame(kTrip);
  ASSERT_TRUE(store.apply(replication::Truncate{{kRideOid, kUserOid}, 0}));
  // The model is not truncated, so the store's own counts are checked instead of comparing the
  // two.
  EXPECT_EQ(store.stats().rides, 0u);
  EXPECT_EQ(store.stats().users, 0u);
}

TEST_F(MemoryStoreTest, SearchesNeverSeePartOfATransaction) {
  model.users["d"] = user("d", "Dana");
  ASSERT_TRUE(load());
  ASSERT_TRUE(store.apply(replication::Begin{}));
  Row r = ride("a", "d", 52.52, 13.405, 52.50, 13.35);
  ASSERT_TRUE(store.apply(replication::Insert{kRideOid, tuple(r)}));
  EXPECT_TRUE(searchStore(store, kTrip, kNow).empty());  // not committed yet
  // A transaction too large to buffer: applied in chunks, searches refused until its commit.
  std::vector<Row> rows;
  // Together with the ride above this passes what the store buffers for one transaction. The rows
  // are kept in a vector so that the values the tuples view outlive each call.
  for (int i = 0; i < 10'050; ++i) {
    rows.push_back(ride("bulk" + std::to_string(i), "d", 52.52, 13.405, 52.50, 13.35));
    ASSERT_TRUE(store.apply(replication::Insert{kRideOid, tuple(rows.back())}));
  }
  std::vector<MatchResponse> out;
  MatchCollector c(kTrip, out);
  EXPECT_EQ(store.search(kTrip, kNow, c), Store::Answer::kNotReady);
  ASSERT_TRUE(store.apply(replication::Commit{}));
  EXPECT_EQ(searchStore(store, kTrip, kNow).size(), 10'051u);
}

TEST_F(MemoryStoreTest, UnchangedToastTakesTheHeldValue) {
  model.users["d"] = user("d", "Dana");
  model.rides["a"] = ride("a", "d", 52.52, 13.405, 52.50, 13.35);
  ASSERT_TRUE(load());
  // The origin moves by 0.001 degrees, about 111 m, so an update that was ignored would show in
  // the distance.
  Row next = ride("a", "d", 52.521, 13.405, 52.50, 13.35);
  replication::Tuple t = tuple(next);
  t[2] = Column{Column::Kind::kUnchangedToast, {}};  // originName not sent
  ASSERT_TRUE(store.apply(replication::Update{kRideOid, 0, {}, t}));
  // The name is part of the compared key, so an empty or lost name would be noticed.
  next[2] = model.rides["a"][2];
  model.rides["a"] = next;
  expectSame(kTrip);
  // Guards against two empty lists having compared equal.
  ASSERT_EQ(searchStore(store, kTrip, kNow).size(), 1u);

  // A ride the copy does not hold (it was not open) cannot take a held value.
  Row other = ride("b", "d", 52.52, 13.405, 52.50, 13.35);
  replication::Tuple u = tuple(other);
  u[5] = Column{Column::Kind::kUnchangedToast, {}};
  EXPECT_FALSE(store.apply(replication::Update{kRideOid, 0, {}, u}));
  std::vector<MatchResponse> out;
  MatchCollector c(kTrip, out);
  // After a change it could not apply, the copy no longer mirrors the table, so it must refuse
  // instead of answering with what it has.
  EXPECT_EQ(store.search(kTrip, kNow, c), Store::Answer::kNotReady);
}

TEST_F(MemoryStoreTest, RelationChanges) {
  model.users["d"] = user("d", "Dana");
  ASSERT_TRUE(load());
  // An unneeded column added in front moves every position: rows still land right.
  auto names = kRideCols;
  auto types = model.shape.ride();
  names.insert(names.begin(), "note");
  types.insert(types.begin(), pg::kTextOid);
  ASSERT_TRUE(store.apply(relation(kRideOid, names, types)));
  Row r = ride("a", "d", 52.52, 13.405, 52.50, 13.35);
  Row wide = r;
  wide.insert(wide.begin(), Val("a note"));
  ASSERT_TRUE(store.apply(replication::Insert{kRideOid, tuple(wide)}));
  // The model keeps the twelve-column row because no search returns the note.
  model.rides["a"] = r;
  expectSame(kTrip);
  EXPECT_EQ(searchStore(store, kTrip, kNow).size(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<uint32_t> types;
  };
  auto dropped = kRideCols;
  auto droppedTypes = model.shape.ride();
  // Position 3 is originLat; names and types are cut together to stay paired.
  dropped.erase(dropped.begin() + 3);
  droppedTypes.erase(droppedTypes.begin() + 3);
  auto retyped = model.shape.ride();
  // Position 8 is the price, which the store expects as float8.
  retyped[8] = pg::kNumericOid;
  for (const Case& c : {Case{"dropped originLat", dropped, droppedTypes},
                        Case{"price as numeric", kRideCols, retyped}}) {
    EXPECT_FALSE(store.apply(relation(kRideOid, c.names, c.types))) << c.name;
  }
  auto rel = relation(kRideOid, kRideCols, model.shape.ride());
  rel.columns[1].key = true;  // the key is (id, driverId) now
  EXPECT_FALSE(store.apply(rel));
}

// Random rides and trips, awkward coordinates included; every search equals the brute force.
TEST_F(MemoryStoreTest, DifferentialAgainstBruteForce) {
  // A fixed seed, so a failing round comes back on the next run with the same standard library.
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::pair<double, double> centres[] = {
      {52.52, 13.405}, {89.99, 0}, {-89.995, 120}, {0.01, 179.99}, {-33.9, -179.995}, {0, 0}};
  // A point up to about km away from c along each axis: for 8 the latitude moves by at most 0.072
  // degrees. Longitude is widened by the cosine to cover the same ground, with 0.05 as a floor
  // because the cosine nears 0 at the poles.
  auto near = [&](std::pair<double, double> c, double km) {
    double lat = c.first + (unit(rng) - 0.5) * km / 55.5;
    double lng = c.second + (unit(rng) - 0.5) * km / 55.5 / std::max(0.05, std::cos(c.first / 57.3));
    return std::pair<double, double>{lat, lng};
  };
  // The same place written differently.
  auto rewrite = [&](std::pair<double, double> p) {
    // Four of the eight outcomes change the notation, so about half the points stay as they are.
    switch (rng() % 8) {
      case 0: return std::pair<double, double>{p.first + 720, p.second};
      case 1: return std::pair<double, double>{p.first, p.second + 360};
      case 2: return std::pair<double, double>{180 - p.first, p.second + 180};  // over the pole
      case 3: return std::pair<double, double>{p.first, p.second + 360000};  // beyond the index
      default: return p;
    }
  };
  const double odd[] = {std::nan(""), INFINITY, -INFINITY, 1e300, 1e-322, -1e-322, 0, 1000, -1000.5};
  // Rides draw drivers from 45 ids but only 40 users exist, so about one in nine has no driver row
  // and must not match.
  for (int i = 0; i < 40; ++i) model.users["u" + std::to_string(i)] = user("u" + std::to_string(i), "N");
  for (int i = 0; i < 30; ++i) {
    model.vehicles["v" + std::to_string(i)] =
        vehicle("v" + std::to_string(i), "u" + std::to_string(rng() % 45), rng() % 3 != 0);
  }
  auto randomRide = [&](int i) {
    auto c = centres[rng() % std::size(centres)];
    auto o = rewrite(near(c, 8)), d = rewrite(near(c, 8));
    // About one ride in twenty gets an extreme value in its origin latitude or destination
    // longitude.
    if (rng() % 20 == 0) (rng() % 2 ? o.first : d.second) = odd[rng() % std::size(odd)];
    // The subtraction is unsigned and wraps, and the cast brings the sign back: a remainder of 100
    // becomes -3500. Starts thus range from 3600 seconds before kNow to 3599 after.
    int64_t start = kNow + int64_t(rng() % 7200 - 3600) * 1'000'000;
    return ride("r" + std::to_string(i), "u" + std::to_string(rng() % 45), o.first, o.second,
                d.first, d.second, ts(start), Val(rng() % 10 ? "OPEN" : "CLOSED"));
  };
  for (int i = 0; i < 3000; ++i) {
    Row r = randomRide(i);
    model.rides[*r[0]] = r;
  }
  ASSERT_TRUE(load());
  auto randomTrip = [&] {
    auto c = centres[rng() % std::size(centres)];
    auto o = rewrite(near(c, 6)), d = rewrite(near(c, 6));
    Trip t{o.first, o.second, d.first, d.second};
    if (rng() % 30 == 0) t.dLat = odd[rng() % std::size(odd)];
    return t;
  };
  std::size_t matched = 0;
  for (int round = 0; round < 300; ++round) {
    Trip t = randomTrip();
    auto want = model.search(t, kNow);
    matched += want.size();
    ASSERT_EQ(searchStore(store, t, kNow), want)
        << "trip " << t.oLat << "," << t.oLng << " -> " << t.dLat << "," << t.dLng;
    // Changes between searches: new rides, moves, closes, deletes.
    for (int k = 0; k < 5; ++k) {
      // Ids run up to 3499 while 2999 was the last one loaded, so some of these changes insert new
      // rides.
      int i = static_cast<int>(rng() % 3500);
      if (rng() % 4 == 0 && model.rides.count("r" + std::to_string(i))) {
        // The ride may be a closed one that only the model has; the store must accept a delete for
        // a key it does not hold.
        erase(model.rides, "r" + std::to_string(i));
      } else {
        upsert(model.rides, randomRide(i));
      }
    }
  }
  // Without this, a run in which both sides found nothing would pass.
  EXPECT_GT(matched, 1000u);  // the trips do meet rides
}

}  // namespace
}  // namespace velmor::memory
