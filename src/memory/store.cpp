/*
 * Keeps a copy of the open rides, the users and the vehicles in process memory and answers trip
 * searches from it instead of querying PostgreSQL. load() builds the copy from a snapshot, apply()
 * carries it forward with replication messages, and purgeBefore() drops rides long past; they
 * share one writer thread, which takes the write lock to change what a search reads. search()
 * takes the read lock, finds candidate rides by their pair of origin and destination grid cells,
 * and joins them with drivers and verified vehicles on the way out. A failed load, or a buffered
 * change that fails while being applied, leaves loaded_ false, and searches then get kNotReady
 * until a load succeeds.
 */
#include "memory/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "matching/scoring.h"
#include "pg/binary.h"

namespace velmor::memory {

namespace {

using pg::Field;
using replication::Column;

// PostgreSQL's binary timestamps count from 2000-01-01, so Unix times are shifted by this before
// they meet a start key: Unix 946,684,801,000,000 becomes 1,000,000.
constexpr int64_t kPgEpochUnixMicros = 946'684'800'000'000;
constexpr int64_t kMicrosPerHour = 3'600'000'000;
// A start time that never passes the threshold: NULL (as SQL's comparison treats it).
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// Past this many buffered changes a transaction is applied in chunks while searches wait it out.
constexpr std::size_t kChunk = 10'000;

// kTables comes last and so counts the tables. The values index kTableNames, kColumns and the
// per-table arrays in Data, so the orders must agree.
enum Table { kRide, kUser, kVehicle, kTables };
constexpr const char* kTableNames[kTables] = {"Ride", "User", "Vehicle"};

// The columns the copy keeps, per table; the rides' are the statement's first twelve.
enum RideCol { rId, rDriver, rOriginName, rOLat, rOLng, rDestName, rDLat, rDLng, rPrice, rSeats,
               rStart, rStatus, kRideCols };
enum UserCol { uId, uName, uAvatar, kUserCols };
enum VehicleCol { vId, vDriver, vModel, vPlate, vVerified, kVehicleCols };
// The order must match the enums above: copySelect() lists the columns in this order and
// valuesOf() takes them by position. The id comes first because firstValue() reads a row's key
// from its first column.
const std::vector<std::string> kColumns[kTables] = {
    {"id", "driverId", "originName", "originLat", "originLng", "destName", "destLat", "destLng",
     "price", "availableSeats", "startTime", "status"},
    {"id", "name", "avatar"},
    {"id", "driverId", "model", "plate", "verified"},
};

// The quotes keep PostgreSQL from folding mixed-case names to lower case. Nothing is escaped, so
// this fits only names without a quote, like the fixed ones above.
std::string quoteIdent(const std::string& s) { return "\"" + s + "\""; }

// For users this gives SELECT "id", "name", "avatar" FROM "User". checkShape() asks for the column
// types of the same text that load() copies, so the types line up with the fields by position.
std::string copySelect(int t) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kColumns[t].size(); ++i) {
    if (i) sql += ", ";
    sql += quoteIdent(kColumns[t][i]);
  }
  sql += " FROM " + quoteIdent(kTableNames[t]);
  if (t == kRide) sql += " WHERE status = 'OPEN'";
  return sql;
}

std::string columnName(int t, int c) {
  return quoteIdent(kTableNames[t]) + "." + quoteIdent(kColumns[t][c]);
}

// ---- Compact rows: per column a varint of (length + 1), 0 for NULL, then the bytes.

using Value = std::optional<std::string_view>;

// A byte carries seven bits, so 127 takes one byte and 128 takes two.
std::size_t varintSize(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}

// The low seven bits go first, and a set high bit says that more follow: 300 becomes 0xAC 0x02.
char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) { *p++ = static_cast<char>((v & 0x7f) | 0x80); v >>= 7; }
  *p++ = static_cast<char>(v);
  return p;
}

// Must agree byte for byte with encode(), since callers allocate exactly this much. The values
// "ab" and NULL take 3 + 1 = 4 bytes: a prefix of 3, two letters, and a 0.
std::size_t encodedSize(std::span<const Value> vals) {
  std::size_t n = 0;
  for (const Value& v : vals) n += v ? varintSize(v->size() + 1) + v->size() : 1;
  return n;
}

void encode(std::span<const Value> vals, char* p) {
  for (const Value& v : vals) {
    // Storing the length plus one keeps NULL (prefix 0) apart from an empty string (prefix 1).
    if (!v) { *p++ = 0; continue; }
    p = putVarint(p, v->size() + 1);
    std::memcpy(p, v->data(), v->size());
    p += v->size();
  }
}

// Reads the next column of a compact row.
const char* readValue(const char* p, Value& out) {
  uint64_t v = 0;
  int shift = 0;
  while (true) {
    auto b = static_cast<uint8_t>(*p++);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
    shift += 7;
  }
  if (v == 0) {
    out.reset();
    return p;
  }
  // The view points into the row and lasts only as long as the row does, which is why applyOp()
  // copies values before it removes a row.
  out = std::string_view(p, v - 1);
  return p + (v - 1);
}

// A row does not store its column count. N may be smaller than the real count, which reads just
// the leading columns, but a larger N would run past the end of the row.
template <std::size_t N>
void decodeRow(const char* p, std::array<Value, N>& out) {
  for (auto& v : out) p = readValue(p, v);
}

// A copied row's fields as the copy's values (views into the fields).
template <std::size_t N>
std::array<Value, N> valuesOf(std::span<const Field> f) {
  std::array<Value, N> v;
  for (std::size_t i = 0; i < N; ++i) {
    // A negative length marks NULL, and v[i] then stays empty.
    if (f[i].len >= 0) v[i] = std::string_view(f[i].data, static_cast<std::size_t>(f[i].len));
  }
  return v;
}

Field toField(const Value& v, uint32_t oid) {
  if (!v) return Field{oid, nullptr, -1};
  return Field{oid, v->data(), static_cast<int32_t>(v->size())};
}

// A NULL id reads as the empty key, the same key that add() and addRide() insert it under.
std::string_view firstValue(const char* blob) {
  Value v;
  readValue(blob, v);
  return v.value_or(std::string_view{});
}

// Needs at least eight bytes, so callers check the size first. The swap turns network byte order
// into that of a little-endian host, and memcpy copes with the unaligned position inside a row.
uint64_t be64(std::string_view s) {
  uint64_t v;
  std::memcpy(&v, s.data(), 8);
  return __builtin_bswap64(v);
}

// ---- Open addressing: key -> slot, the key read back from the slot's row.

class SlotMap {
 public:
  // An empty place ends a probe while a tomb does not, because an erased place may lie in the
  // middle of another key's probe run. Slot numbers must stay below both values; find() also
  // returns kEmpty for an absent key.
  static constexpr uint32_t kEmpty = 0xffffffff, kTomb = 0xfffffffe;

  // Probes from the hash's place onwards until the key or an empty place turns up. The loop ends
  // because insert() keeps at least three places in ten empty. The table holds no keys, only
  // slots, so a slot has to be erased here before its row is freed, or keyOf would read a dead
  // row.
  template <class KeyOf>
  uint32_t find(std::string_view key, const KeyOf& keyOf) const {
    if (table_.empty()) return kEmpty;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      uint32_t s = table_[i];
      if (s == kEmpty) return kEmpty;
      if (s != kTomb && keyOf(s) == key) return s;
    }
  }

  // `key` must not be present.
  template <class KeyOf>
  void insert(std::string_view key, uint32_t slot, const KeyOf& keyOf) {
    // Tombs count towards the 70% limit because they lengthen probes just as live slots do. With
    // 16 places the twelfth entry triggers the rebuild, since 12 * 10 > 16 * 7.
    if ((used_ + tombs_ + 1) * 10 > table_.size() * 7) rehash(keyOf);
    const std::size_t mask = table_.size() - 1;
    // As the key is known to be absent, the first tomb or empty place will do; there is no need to
    // probe on for a duplicate.
    std::size_t i = hash(key) & mask;
    while (table_[i] != kEmpty && table_[i] != kTomb) i = (i + 1) & mask;
    if (table_[i] == kTomb) --tombs_;
    table_[i] = slot;
    ++used_;
  }

  template <class KeyOf>
  void erase(std::string_view key, const KeyOf& keyOf) {
    if (table_.empty()) return;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      uint32_t s = table_[i];
      if (s == kEmpty) return;
      if (s != kTomb && keyOf(s) == key) {
        table_[i] = kTomb;
        --used_;
        ++tombs_;
        return;
      }
    }
  }

  void prefetch(std::string_view key) const {
    if (!table_.empty()) __builtin_prefetch(&table_[hash(key) & (table_.size() - 1)]);
  }

  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap * 7 < n * 10) cap *= 2;
    if (cap > table_.size() && used_ == 0) table_.assign(cap, kEmpty);
  }
  std::size_t bytes() const { return table_.capacity() * sizeof(uint32_t); }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Rebuilds to at most half full and drops the tombs. The table grows only when the live keys
  // need it: with 16 places, 11 live keys lead to 32, while 3 live keys and 8 tombs stay at 16.
  // Sizes start at 16 and double, so they remain powers of two, which the masks rely on.
  template <class KeyOf>
  void rehash(const KeyOf& keyOf) {
    std::size_t cap = std::max<std::size_t>(16, table_.size());
    while ((used_ + 1) * 10 > cap * 5) cap *= 2;  // leave room after the rebuild
    std::vector<uint32_t> old(cap, kEmpty);
    old.swap(table_);
    const std::size_t mask = cap - 1;
    for (uint32_t s : old) {
      if (s == kEmpty || s == kTomb) continue;
      std::size_t i = hash(keyOf(s)) & mask;
      while (table_[i] != kEmpty) i = (i + 1) & mask;
      table_[i] = s;
    }
    tombs_ = 0;
  }

  std::vector<uint32_t> table_;
  std::size_t used_ = 0, tombs_ = 0;
};

// ---- The index: cells of about kCellDeg x kCellDeg degrees over canonical coordinates, fewer
// per latitude band towards the poles, so that a cell is never narrower than kCellDeg degrees of
// the equator; a ride sits under the pair (origin cell, destination cell).

constexpr double kCellDeg = 0.02;
constexpr int kBands = 9000;  // 180 / kCellDeg
constexpr double kPi = 3.141592653589793;
constexpr double kDeg = 180 / kPi;
// The pair for rides whose coordinates cannot be placed. No real pair reaches it: the grid has
// roughly 103 million cells, so neither half can be 0xffffffff.
constexpr uint64_t kUnindexed = ~uint64_t{0};

// Numbers the cells consecutively, band after band from the south: start[b] is the sum of the cell
// counts of the bands before b.
struct Bands {
  std::array<uint32_t, kBands> start{};
  std::array<uint32_t, kBands> cells{};
  Bands() {
    uint32_t at = 0;
    for (int b = 0; b < kBands; ++b) {
      double lo = -90 + b * kCellDeg, hi = lo + kCellDeg;
      // The band's edge farther from the equator is the shorter circle, so counting there keeps
      // the cells wide enough across the whole band. Next to the equator this gives floor(18000 *
      // cos 0.02°) = 17999 cells; at a pole it gives 0, which is raised to 1.
      double far = std::min(90.0, std::max(std::fabs(lo), std::fabs(hi)));
      auto n = static_cast<uint32_t>(std::floor(360 / kCellDeg * std::cos(far / kDeg)));
      cells[b] = std::max<uint32_t>(1, n);
      start[b] = at;
      at += cells[b];
    }
  }
};
const Bands& bands() {
  // Built on first use. C++ runs this initialisation once even when several searches arrive
  // together.
  static const Bands b;
  return b;
}

int bandOf(double lat) {
  double b = std::floor((lat + 90) / kCellDeg);
  // The clamp puts latitude 90, which would come out as band 9000, into the last band, and does
  // the same for windows that reach beyond a pole.
  return static_cast<int>(std::clamp(b, 0.0, double{kBands - 1}));
}

// Unwrapped: the caller reduces it modulo the band's cell count.
int64_t lngIndex(double lng, uint32_t n) {
  return static_cast<int64_t>(std::floor((lng + 180) / 360 * n));
}

uint32_t cellOf(double lat, double lng) {
  const Bands& bs = bands();
  int b = bandOf(lat);
  int64_t n = bs.cells[b];
  // The double modulo also brings negative indexes into range: with 100 cells, -1 becomes 99 and
  // 100 becomes 0, so the grid closes at the 180° meridian.
  return bs.start[b] + static_cast<uint32_t>(((lngIndex(lng, bs.cells[b]) % n) + n) % n);
}

// Latitude and longitude of the point the index places (lat, lng) at, whatever way it is written.
std::pair<double, double> canonical(double lat, double lng) {
  // Going through the vector gives each point one spelling, so longitude 190 comes out as -170.
  // Rides and trips both pass through here; otherwise the same place could fall into different
  // cells.
  auto v = matching::unitVector(lat, lng);
  return {std::atan2(v[2], std::hypot(v[0], v[1])) * kDeg, std::atan2(v[1], v[0]) * kDeg};
}

// NaN and infinities fail too. A ride that fails goes under kUnindexed; a trip that fails makes
// search() go through all held rides.
bool indexable(double v) { return std::isfinite(v) && std::fabs(v) <= matching::kIndexedDegrees; }

// The row itself rather than its slot: a search goes straight to the ride's values.
struct Entry {
  // Borrowed from Data::rideRow, which owns the bytes, so removeRide() has to drop the entry
  // together with the row.
  const char* row;
  float oLat, oLng, dLat, dLng;
};

// What a trip end admits: every point within the search radius lies within latHalf degrees of
// latitude and (unless allLng) lngHalf degrees of longitude of the canonical point. With
// haversine's a >= sin^2(dlat/2) and a >= cos^2(m) sin^2(dlng/2) for |latitudes| <= m, a
// distance d bounds |dlat| <= d/R and |dlng| <= 2 asin(sin(d/2R) / cos m); the margins (0.1% and
// about 11 m) leave the rounding of every step, the floats of the entries included, far behind.
// Where dlng stays below 0.1 rad, sin(x/2) >= (x/2)(1 - 4.2e-4) turns the sum of both bounds into
// the disc dlat^2 + (cos m dlng)^2 <= latHalf^2, which leaves out the box's corners.
struct Window {
  double lat = 0, lng = 0, latHalf = 0, lngHalf = 0, cosM = 0;
  bool allLng = false, disc = false;

  explicit Window(double rawLat, double rawLng) {
    std::tie(lat, lng) = canonical(rawLat, rawLng);
    const double d = matching::kSearchRadiusM / 6371000.0;
    latHalf = d * kDeg * 1.001 + 1e-4;
    const double m = std::fabs(lat) + latHalf;
    // Close to a pole cos m approaches zero and the longitude bound loses its meaning, so
    // longitude is left unrestricted.
    if (m >= 89.9) {
      allLng = true;
      return;
    }
    double s = std::sin(d / 2) / std::cos(m / kDeg);
    // Above 1 there is no arcsine, meaning that the radius can reach any longitude; 360 makes
    // allLng true on the next line.
    lngHalf = s >= 1 ? 360 : 2 * std::asin(s) * kDeg * 1.001 + 1e-4;
    allLng = lngHalf >= 180;
    cosM = std::cos(m / kDeg);
    // Five degrees are 0.087 rad, inside the 0.1 rad that the disc bound needs.
    disc = lngHalf <= 5;
  }

  bool admits(float eLat, float eLng) const {
    if (std::fabs(double{eLat} - lat) > latHalf) return false;
    if (allLng) return true;
    double dl = std::fabs(double{eLng} - lng);
    // Takes the short way round the globe: 179.95 and -179.95 differ by 359.9, which becomes 0.1.
    if (dl > 180) dl = 360 - dl;
    if (dl > lngHalf) return false;
    const double dLat = double{eLat} - lat, dLng = cosM * dl;
    return !disc || dLat * dLat + dLng * dLng <= latHalf * latHalf;
  }

  void cells(std::vector<uint32_t>& out) const {
    const Bands& bs = bands();
    int b0 = bandOf(lat - latHalf), b1 = bandOf(lat + latHalf);
    for (int b = b0; b <= b1; ++b) {
      const uint32_t n = bs.cells[b];
      int64_t lo = 0, hi = int64_t{n} - 1;
      if (!allLng) {
        lo = lngIndex(lng - lngHalf, n);
        hi = lngIndex(lng + lngHalf, n);
        // A window as wide as the band would wrap onto cells already listed, and a cell listed
        // twice would emit its rides twice. The band is listed once as a whole instead.
        if (hi - lo + 1 >= n) lo = 0, hi = int64_t{n} - 1;
      }
      for (int64_t i = lo; i <= hi; ++i) {
        out.push_back(bs.start[b] + static_cast<uint32_t>(((i % n) + n) % n));
      }
    }
  }
};

bool isOpen(const Value& v, uint32_t oid) {
  if (!v) return false;
  std::string_view s = *v;
  // A char(n) column arrives padded with blanks, so "OPEN  " has to count as "OPEN".
  if (oid == pg::kBpcharOid) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  }
  return s == "OPEN";
}

// The start time as the threshold is compared against it: microseconds since 2000-01-01 of the
// instant (timestamptz) or of the wall clock (timestamp); infinity passes, -infinity never.
Result<int64_t> startKey(const Value& v) {
  if (!v) return kNever;
  // Any other length would make be64() read outside the value or miss part of it.
  if (v->size() != 8) return Error{"a start time of " + std::to_string(v->size()) + " bytes"};
  return static_cast<int64_t>(be64(*v));
}

// Compact rows under an id (their first column), in slots reused after removal.
struct RowTable {
  // The table owns these blobs. A row keeps its slot number for as long as it lives, which ids and
  // Data::nextVerified depend on.
  std::vector<char*> rows;  // nullptr for a free slot
  std::vector<uint32_t> freeSlots;
  SlotMap ids;
  uint64_t count = 0;
  uint64_t bytes = 0;

  ~RowTable() { clear(); }
  auto keyOf() const {
    return [this](uint32_t s) { return firstValue(rows[s]); };
  }
  uint32_t find(std::string_view id) const { return ids.find(id, keyOf()); }
  // The id in vals[0] must not be held yet, as SlotMap::insert() requires; applyOp() removes the
  // old row first. The bytes are copied, so the views in vals need not outlive the call.
  template <std::size_t N>
  uint32_t add(const std::array<Value, N>& vals) {
    uint32_t s;
    if (!freeSlots.empty()) {
      s = freeSlots.back();
      freeSlots.pop_back();
    } else {
      s = static_cast<uint32_t>(rows.size());
      rows.push_back(nullptr);
    }
    std::size_t size = encodedSize(vals);
    rows[s] = new char[size];
    encode(vals, rows[s]);
    bytes += size;
    ids.insert(vals[0].value_or(std::string_view{}), s, keyOf());
    ++count;
    return s;
  }
  template <std::size_t N>
  void remove(uint32_t s) {
    // The id entry goes first because erase() reads the key from the row that is freed below. N
    // has to be the table's full column count, or bytes would shrink by too little.
    ids.erase(firstValue(rows[s]), keyOf());
    std::array<Value, N> vals;
    decodeRow(rows[s], vals);
    bytes -= encodedSize(vals);
    delete[] rows[s];
    rows[s] = nullptr;
    freeSlots.push_back(s);
    --count;
  }
  void clear() {
    for (char* p : rows) delete[] p;
    rows.clear();
    freeSlots.clear();
    ids = SlotMap();
    count = bytes = 0;
  }
  std::size_t heapBytes() const {
    // The 16 bytes per row are an estimate of the allocator's own overhead.
    return bytes + count * 16 + rows.capacity() * sizeof(char*) + ids.bytes();
  }
};

// One change as received, its columns in the copy's order, owned (the message's views are not).
struct Col {
  Column::Kind kind = Column::Kind::kNull;
  std::string data;
  Value value() const {
    // An unchanged out-of-line column also comes out as NULL here, so resolve() and applyOp() test
    // for that kind before they ask for the value.
    return kind == Column::Kind::kBinary ? Value(data) : std::nullopt;
  }
};
struct Op {
  enum Kind { kUpsert, kDelete, kTruncate } kind = kUpsert;
  int table = 0;
  std::optional<std::string> oldKey;  // upsert: the key before (when sent); delete: the key
  std::vector<Col> cols;
};

}  // namespace

struct Data {
  // checkShape() fills oids and types during a load. relation() later refuses a column whose type
  // differs from the one recorded here.
  uint32_t oids[kTables] = {};
  std::vector<uint32_t> types[kTables];

  // Rides, by slot.
  std::vector<char*> rideRow;  // compact row of the twelve columns, nullptr for a free slot
  // Kept outside the rows so that purgeBefore() can compare start times without decoding each row.
  std::vector<int64_t> rideStart;
  std::vector<uint64_t> ridePair;
  std::vector<uint32_t> ridePos;  // position in its cell pair's vector
  std::vector<uint32_t> freeSlots;
  SlotMap rideIds;
  // The key is the origin cell in the upper 32 bits and the destination cell in the lower: cells 5
  // and 7 give 5 * 2^32 + 7. removeRide() erases a pair that becomes empty.
  std::unordered_map<uint64_t, std::vector<Entry>> pairs;
  uint64_t rides = 0;
  uint64_t rowBytes = 0;

  RowTable users;     // id, name, avatar
  RowTable vehicles;  // id, driverId, model, plate, verified
  // Each driver's verified vehicles: a chain through nextVerified from the head that
  // verifiedHeads finds by the driver's key (the head vehicle's driverId).
  std::vector<uint32_t> nextVerified;
  SlotMap verifiedHeads;

  // The stream: each table's needed columns by position in its relation (empty: not yet seen).
  std::vector<int> relPos[kTables];
  bool inTransaction = false;
  std::vector<Op> pending;

  ~Data() {
    for (char* p : rideRow) delete[] p;
  }

  auto rideKey() const {
    return [this](uint32_t s) { return firstValue(rideRow[s]); };
  }
  uint32_t findRide(std::string_view id) const { return rideIds.find(id, rideKey()); }

  // Slot s must hold a ride. The last entry of the pair's vector moves into the gap and its ride's
  // position is corrected: removing A from A, B, C puts C at 0 and changes its ridePos from 2 to
  // 0. The id entry and the row go only after that, because findRide() and erase() read ids out of
  // the rows.
  void removeRide(uint32_t s) {
    auto it = pairs.find(ridePair[s]);
    std::vector<Entry>& v = it->second;
    uint32_t pos = ridePos[s];
    v[pos] = v.back();
    ridePos[findRide(firstValue(v[pos].row))] = pos;
    v.pop_back();
    if (v.empty()) pairs.erase(it);
    rideIds.erase(firstValue(rideRow[s]), rideKey());
    rowBytes -= rowSize(rideRow[s], kRideCols);
    delete[] rideRow[s];
    rideRow[s] = nullptr;
    freeSlots.push_back(s);
    --rides;
  }

  // The row's length is not stored, so it is found by walking over all its columns.
  static std::size_t rowSize(const char* p, std::size_t columns) {
    const char* q = p;
    Value v;
    for (std::size_t i = 0; i < columns; ++i) q = readValue(q, v);
    return static_cast<std::size_t>(q - p);
  }

  // `vals` holds an open ride whose id is not held.
  Result<bool> addRide(const std::array<Value, kRideCols>& vals) {
    // This is the only error return and it comes before anything has changed, so a refused ride
    // leaves the copy as it was.
    auto start = startKey(vals[rStart]);
    if (!start) return Error{"column " + columnName(kRide, rStart) + ": " + start.error()};
    uint32_t s;
    if (!freeSlots.empty()) {
      s = freeSlots.back();
      freeSlots.pop_back();
    } else {
      s = static_cast<uint32_t>(rideRow.size());
      rideRow.push_back(nullptr);
      rideStart.push_back(0);
      ridePair.push_back(0);
      ridePos.push_back(0);
    }
    std::size_t size = encodedSize(vals);
    char* row = new char[size];
    encode(vals, row);
    rowBytes += size;
    rideRow[s] = row;
    rideStart[s] = *start;

    Entry e{row, 0, 0, 0, 0};
    uint64_t pair = kUnindexed;
    double c[4];
    bool placed = true;
    const int coord[4] = {rOLat, rOLng, rDLat, rDLng};
    // The first coordinate that cannot be decoded or indexed ends the loop. The ride is still
    // held, under kUnindexed with zeros in its entry; search() emits that list without testing the
    // coordinates.
    for (int i = 0; i < 4 && placed; ++i) {
      auto d = pg::decodeDouble(toField(vals[coord[i]], types[kRide][coord[i]]));
      placed = d && indexable(*d);
      if (placed) c[i] = *d;
    }
    if (placed) {
      auto [oLat, oLng] = canonical(c[0], c[1]);
      auto [dLat, dLng] = canonical(c[2], c[3]);
      e = Entry{row, float(oLat), float(oLng), float(dLat), float(dLng)};
      pair = uint64_t{cellOf(oLat, oLng)} << 32 | cellOf(dLat, dLng);
    }
    std::vector<Entry>& v = pairs[pair];
    ridePair[s] = pair;
    // Recorded before the push, so it is the index the new entry is about to get.
    ridePos[s] = static_cast<uint32_t>(v.size());
    v.push_back(e);
    rideIds.insert(vals[rId].value_or(std::string_view{}), s, rideKey());
    ++rides;
    return true;
  }

  auto vehicleDriver() const {
    return [this](uint32_t s) {
      // Two columns are enough, as driverId is the second.
      std::array<Value, 2> v;
      decodeRow(vehicles.rows[s], v);
      return v[1].value_or(std::string_view{});
    };
  }
  uint32_t firstVerified(std::string_view driver) const {
    return verifiedHeads.find(driver, vehicleDriver());
  }
  // A binary boolean is one byte. NULL counts as not verified; such a vehicle is held but belongs
  // to no chain.
  static bool verified(const std::array<Value, kVehicleCols>& v) {
    return v[vVerified] && v[vVerified]->size() == 1 && (*v[vVerified])[0] != 0;
  }

  // Unlinks the vehicle from its driver's chain, then frees the row. When the head goes, its key
  // is erased before the successor is inserted, because insert() expects an absent key. The row
  // must stay until the end: the driver's key is a view into it, and verifiedHeads reads the key
  // from the head's row.
  void removeVehicle(std::string_view id) {
    uint32_t s = vehicles.find(id);
    if (s == SlotMap::kEmpty) return;
    std::array<Value, kVehicleCols> v;
    decodeRow(vehicles.rows[s], v);
    if (verified(v) && v[vDriver]) {
      uint32_t head = firstVerified(*v[vDriver]);
      if (head == s) {
        verifiedHeads.erase(*v[vDriver], vehicleDriver());
        if (nextVerified[s] != SlotMap::kEmpty) {
          verifiedHeads.insert(*v[vDriver], nextVerified[s], vehicleDriver());
        }
      } else {
        uint32_t at = head;
        while (nextVerified[at] != s) at = nextVerified[at];
        nextVerified[at] = nextVerified[s];
      }
    }
    vehicles.remove<kVehicleCols>(s);
  }

  void addVehicle(const std::array<Value, kVehicleCols>& vals) {
    uint32_t s = vehicles.add(vals);
    if (nextVerified.size() < vehicles.rows.size()) nextVerified.resize(vehicles.rows.size());
    // A reused slot may still carry the link of the vehicle that held it before.
    nextVerified[s] = SlotMap::kEmpty;
    if (!verified(vals) || !vals[vDriver]) return;
    uint32_t head = firstVerified(*vals[vDriver]);
    if (head == SlotMap::kEmpty) {
      verifiedHeads.insert(*vals[vDriver], s, vehicleDriver());
    } else {  // second in the chain: the head stays
      // Adding C to the chain A, B gives A, C, B. As the head stays, verifiedHeads needs no
      // change.
      nextVerified[s] = nextVerified[head];
      nextVerified[head] = s;
    }
  }

  void addUser(const std::array<Value, kUserCols>& vals) { users.add(vals); }

  void removeUser(std::string_view id) {
    uint32_t s = users.find(id);
    if (s != SlotMap::kEmpty) users.remove<kUserCols>(s);
  }

  void truncate(int t) {
    if (t == kRide) {
      for (uint32_t s = 0; s < rideRow.size(); ++s) {
        if (rideRow[s]) removeRide(s);
      }
    } else if (t == kUser) {
      users.clear();
    } else {
      // nextVerified keeps its old links, which does no harm because addVehicle() resets a slot's
      // link before using it.
      verifiedHeads = SlotMap();
      vehicles.clear();
    }
  }

  Result<bool> applyOp(const Op& op);

  // Feeds `out` the rows of a ride when it is in the window and its driver is known.
  void emit(const char* row, int64_t threshold, matching::MatchCollector& out) const {
    std::array<Value, kRideCols> r;
    decodeRow(row, r);
    // A start equal to the threshold passes; a NULL start does not. The size is tested before
    // be64() because that reads eight bytes.
    if (!r[rStart] || r[rStart]->size() != 8 || static_cast<int64_t>(be64(*r[rStart])) < threshold) {
      return;
    }
    if (!r[rDriver]) return;
    uint32_t u = users.find(*r[rDriver]);
    // Works like an inner join: a ride whose driver is not held produces no row. The join happens
    // at search time, so rides and users may arrive in either order.
    if (u == SlotMap::kEmpty) return;
    std::array<Value, kUserCols> ua;
    decodeRow(users.rows[u], ua);
    std::array<Field, matching::kCandidateColumns> f;
    for (int i = 0; i < kRideCols; ++i) f[i] = toField(r[i], types[kRide][i]);
    // Positions 12 to 15 follow the ride's twelve columns: the driver's name and avatar, then the
    // vehicle's model and plate.
    f[12] = toField(ua[uName], types[kUser][uName]);
    f[13] = toField(ua[uAvatar], types[kUser][uAvatar]);
    uint32_t v = firstVerified(*r[rDriver]);
    // Works like an outer join: without a verified vehicle the ride yields one row with NULL model
    // and plate. With two verified vehicles the loop below yields the ride twice.
    if (v == SlotMap::kEmpty) {
      f[14] = toField(std::nullopt, types[kVehicle][vModel]);
      f[15] = toField(std::nullopt, types[kVehicle][vPlate]);
      out.add(f);
      return;
    }
    for (; v != SlotMap::kEmpty; v = nextVerified[v]) {
      std::array<Value, kVehicleCols> va;
      decodeRow(vehicles.rows[v], va);
      f[14] = toField(va[vModel], types[kVehicle][vModel]);
      f[15] = toField(va[vPlate], types[kVehicle][vPlate]);
      out.add(f);
    }
  }
};

namespace {

// A held value for each unchanged out-of-line column, or an error when the copy has none.
template <std::size_t N>
Result<bool> resolve(const Op& op, const std::array<Value, N>* held, std::array<Value, N>& vals) {
  for (std::size_t i = 0; i < N; ++i) {
    if (op.cols[i].kind != Column::Kind::kUnchangedToast) {
      vals[i] = op.cols[i].value();
      continue;
    }
    // PostgreSQL sends only a marker for such a value, so without a held row it cannot be
    // recovered. Storing NULL would make the copy silently wrong.
    if (!held) {
      return Error{"column " + columnName(op.table, static_cast<int>(i)) +
                   " arrived unchanged for a row the memory copy does not hold"};
    }
    vals[i] = (*held)[i];
  }
  return true;
}

}  // namespace

// Runs under the write lock that flush() in apply() holds. Deleting a row that is not held is no
// error, since closed rides are not kept. An upsert replaces the row instead of patching it: the
// new values are gathered, the rows under the old key and under the new id go, and the new row is
// added. An update of id 7 to 9 thus clears both 7 and 9.
Result<bool> Data::applyOp(const Op& op) {
  if (op.kind == Op::kTruncate) {
    truncate(op.table);
    return true;
  }
  if (op.kind == Op::kDelete) {
    if (op.table == kRide) {
      uint32_t s = findRide(*op.oldKey);
      if (s != SlotMap::kEmpty) removeRide(s);
    } else if (op.table == kUser) {
      removeUser(*op.oldKey);
    } else {
      removeVehicle(*op.oldKey);
    }
    return true;
  }
  if (op.cols[0].kind != Column::Kind::kBinary) {
    return Error{"column " + columnName(op.table, 0) + " arrived without a value"};
  }
  // Without an old key, the row to replace is the one under the new id.
  std::string_view key = op.oldKey ? std::string_view(*op.oldKey) : op.cols[0].data;
  if (op.table == kRide) {
    uint32_t s = findRide(key);
    std::array<Value, kRideCols> held;
    if (s != SlotMap::kEmpty) decodeRow(rideRow[s], held);
    const auto* h = s != SlotMap::kEmpty ? &held : nullptr;
    // A ride that is not open needs nothing but its status.
    Value status = op.cols[rStatus].kind == Column::Kind::kUnchangedToast
                       ? (h ? held[rStatus] : Value{})
                       : op.cols[rStatus].value();
    if (op.cols[rStatus].kind == Column::Kind::kUnchangedToast && !h) {
      return Error{"column " + columnName(kRide, rStatus) +
                   " arrived unchanged for a row the memory copy does not hold"};
    }
    // Decided before resolve(), so a closed ride with other columns marked unchanged does not fail
    // for want of a held row. A ride that has just been closed leaves the copy here.
    if (!isOpen(status, types[kRide][rStatus])) {
      if (h) removeRide(s);
      uint32_t other = findRide(op.cols[rId].data);
      if (other != SlotMap::kEmpty) removeRide(other);
      return true;
    }
    std::array<Value, kRideCols> vals;
    auto r = resolve(op, h, vals);
    if (!r) return r;
    // The new row before the old one goes: its values may borrow from the held row.
    std::size_t size = encodedSize(vals);
    // addRide() then reads from this buffer, which outlives the call, while the held row that vals
    // may point into is already freed.
    std::unique_ptr<char[]> copy(new char[size]);
    encode(vals, copy.get());
    std::array<Value, kRideCols> owned;
    decodeRow(copy.get(), owned);
    if (h) removeRide(s);
    uint32_t other = findRide(op.cols[rId].data);
    if (other != SlotMap::kEmpty) removeRide(other);
    return addRide(owned);
  }
  // Users and vehicles: the held row (if any) answers unchanged values, then the row is replaced.
  RowTable& table = op.table == kUser ? users : vehicles;
  uint32_t s = table.find(key);
  // Copied out because unchanged values are taken as views into it, and the removals below free
  // the original.
  std::string held = s != SlotMap::kEmpty
                         ? std::string(table.rows[s], Data::rowSize(table.rows[s], op.cols.size()))
                         : std::string();
  if (op.table == kUser) {
    std::array<Value, kUserCols> heldVals, vals;
    if (s != SlotMap::kEmpty) decodeRow(held.data(), heldVals);
    auto r = resolve(op, s != SlotMap::kEmpty ? &heldVals : nullptr, vals);
    if (!r) return r;
    removeUser(key);
    // If the id did not change, the first call has already removed the row and this one finds
    // nothing. If it did, a row held under the new id goes too, so that add() meets an absent key.
    removeUser(op.cols[uId].data);
    addUser(vals);
    return true;
  }
  std::array<Value, kVehicleCols> heldVals, vals;
  if (s != SlotMap::kEmpty) decodeRow(held.data(), heldVals);
  auto r = resolve(op, s != SlotMap::kEmpty ? &heldVals : nullptr, vals);
  if (!r) return r;
  removeVehicle(key);
  removeVehicle(op.cols[vId].data);
  addVehicle(vals);
  return true;
}

Store::ReadLock::ReadLock(const Store& s) {
  // Readers pass the turnstile before they ask for the shared lock, so whoever holds it keeps new
  // readers out while the present ones finish. It is released when the constructor ends; the
  // shared lock stays with the object.
  std::lock_guard<std::mutex> turnstile(s.turnstile_);
  lock_ = std::shared_lock<std::shared_mutex>(s.mutex_);
}

Store::Store() : data_(std::make_unique<Data>()) {}
// Defined here, where Data is complete, because the unique_ptr has to delete it.
Store::~Store() = default;

namespace {

Result<std::vector<replication::SnapshotReader::TextRow>> ask(replication::SnapshotReader& reader,
                                                              const std::string& sql) {
  return reader.query(sql);
}

std::string publishError() {
  return std::string("publication \"") + Store::kPublication +
         "\" does not publish \"Ride\", \"User\" and \"Vehicle\"";
}

// The maps compare keys as raw bytes, so two columns can be joined only if equal values have equal
// bytes. text and varchar may be mixed, as both send the bare characters. Blank-padded char is
// refused: its equality ignores trailing blanks.
bool joinable(uint32_t a, uint32_t b) {
  auto isText = [](uint32_t o) { return o == pg::kTextOid || o == pg::kVarcharOid; };
  if (isText(a) && isText(b)) return true;
  if (a != b) return false;
  // Types whose equality is equality of their binary values.
  return a == pg::kNameOid || a == pg::kUuidOid || a == pg::kInt2Oid || a == pg::kInt4Oid ||
         a == pg::kInt8Oid;
}

// Checks the publication and the tables' shape; fills data.oids and data.types.
Result<bool> checkShape(replication::SnapshotReader& reader, Data& data) {
  // The casts find the tables through the search path and fail the query when one does not exist.
  auto oids = ask(reader,
                  "SELECT '\"Ride\"'::regclass::oid, '\"User\"'::regclass::oid, "
                  "'\"Vehicle\"'::regclass::oid");
  if (!oids) return Error{oids.error()};
  if (oids->size() != 1 || (*oids)[0].size() != kTables) return Error{"unexpected table oids"};
  for (int t = 0; t < kTables; ++t) data.oids[t] = std::stoul((*oids)[0][t].value_or("0"));

  // A publication that left out one of the four kinds would let the copy drift from the tables
  // without any error.
  auto pub = ask(reader, std::string("SELECT pubinsert AND pubupdate AND pubdelete AND "
                                     "pubtruncate FROM pg_publication WHERE pubname = '") +
                             Store::kPublication + "'");
  if (!pub) return Error{pub.error()};
  if (pub->empty()) return Error{publishError()};
  if ((*pub)[0].empty() || (*pub)[0][0] != std::optional<std::string>("t")) {
    return Error{std::string("publication \"") + Store::kPublication +
                 "\" does not publish inserts, updates, deletes and truncates"};
  }
  // Compared by oid, so a table of the same name in another schema does not count.
  auto published = ask(reader,
                       std::string("SELECT format('%I.%I', schemaname, tablename)::regclass::oid "
                                   "FROM pg_publication_tables WHERE pubname = '") +
                           Store::kPublication + "'");
  if (!published) return Error{published.error()};
  for (int t = 0; t < kTables; ++t) {
    bool found = false;
    for (const auto& row : *published) {
      found = found || (!row.empty() && row[0] == std::to_string(data.oids[t]));
    }
    if (!found) return Error{publishError()};
  }

  for (int t = 0; t < kTables; ++t) {
    // Finds the columns of the replica identity: the primary key by default, or the chosen index.
    // Identity FULL or NOTHING gives NULL and a composite key gives a list such as "id,driverId";
    // both are refused, as the copy looks rows up by id alone.
    auto key = ask(reader,
                   "SELECT (SELECT string_agg(a.attname, ',' ORDER BY a.attnum) FROM pg_index i "
                   "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
                   "WHERE i.indrelid = c.oid AND CASE c.relreplident WHEN 'd' THEN i.indisprimary "
                   "WHEN 'i' THEN i.indisreplident ELSE false END) FROM pg_class c WHERE c.oid = " +
                       std::to_string(data.oids[t]));
    if (!key) return Error{key.error()};
    if (key->size() != 1 || (*key)[0].empty() || (*key)[0][0] != std::optional<std::string>("id")) {
      return Error{"table " + quoteIdent(kTableNames[t]) +
                   " has a replica identity other than its column \"id\""};
    }
    auto types = reader.columnTypes(copySelect(t));
    if (!types) return Error{types.error()};
    if (types->size() != kColumns[t].size()) return Error{"unexpected column count"};
    data.types[t] = *types;
  }

  // Type names and kinds, for the enum check and the messages.
  std::string list;
  for (int t = 0; t < kTables; ++t) {
    for (uint32_t o : data.types[t]) list += (list.empty() ? "" : ",") + std::to_string(o);
  }
  auto info = ask(reader, "SELECT oid, typtype, format_type(oid, NULL) FROM pg_type WHERE oid IN (" +
                              list + ")");
  if (!info) return Error{info.error()};
  std::unordered_map<uint32_t, std::pair<std::string, std::string>> typeInfo;
  for (const auto& row : *info) {
    if (row.size() == 3 && row[0]) {
      typeInfo[std::stoul(*row[0])] = {row[1].value_or(""), row[2].value_or("")};
    }
  }
  auto unsupported = [&](int t, int c, const std::string& what) {
    uint32_t o = data.types[t][c];
    std::string name = typeInfo.count(o) ? typeInfo[o].second : std::to_string(o);
    return Error{"column " + columnName(t, c) + " has type " + name + ", " + what};
  };
  uint32_t start = data.types[kRide][rStart];
  // Both types arrive as eight-byte microsecond counts, the form that startKey() and emit() read.
  if (start != pg::kTimestampOid && start != pg::kTimestamptzOid) {
    return unsupported(kRide, rStart, "which the memory search cannot evaluate");
  }
  uint32_t status = data.types[kRide][rStatus];
  bool textual = status == pg::kTextOid || status == pg::kVarcharOid ||
                 status == pg::kBpcharOid || status == pg::kNameOid;
  // A type kind of "e" is an enum. Its binary form is the label itself, so isOpen() can compare it
  // like text.
  if (!textual && !(typeInfo.count(status) && typeInfo[status].first == "e")) {
    return unsupported(kRide, rStatus, "which the memory search cannot evaluate");
  }
  if (data.types[kVehicle][vVerified] != pg::kBoolOid) {
    return unsupported(kVehicle, vVerified, "which the memory search cannot evaluate");
  }
  const uint32_t userId = data.types[kUser][uId];
  if (!joinable(data.types[kRide][rDriver], userId)) {
    return unsupported(kRide, rDriver, "which the memory search cannot join with \"User\".\"id\"");
  }
  if (!joinable(data.types[kVehicle][vDriver], userId)) {
    return unsupported(kVehicle, vDriver,
                       "which the memory search cannot join with \"User\".\"id\"");
  }
  return true;
}

}  // namespace

Result<bool> Store::load(replication::SnapshotReader& reader) {
  std::unique_ptr<Data> old;
  {
    WriteLock lock(*this);
    loaded_ = false;
    midTransaction_ = false;
    old = std::move(data_);
  }
  // Destroyed outside the lock so that searches do not wait while the rows are freed, and before
  // the new copy is filled so that the two do not occupy memory together. If the load then fails,
  // data_ stays null and loaded_ false.
  old.reset();
  // Searches do not touch the copy while it is not loaded: it is filled without the lock.
  auto fresh = std::make_unique<Data>();
  Data& d = *fresh;
  auto shape = checkShape(reader, d);
  if (!shape) return shape;

  auto users = reader.copyBinary(copySelect(kUser), d.types[kUser],
                                 [&](std::span<const Field> f) -> Result<bool> {
                                   d.addUser(valuesOf<kUserCols>(f));
                                   return true;
                                 });
  if (!users) return Error{users.error()};
  auto vehicles = reader.copyBinary(copySelect(kVehicle), d.types[kVehicle],
                                    [&](std::span<const Field> f) -> Result<bool> {
                                      d.addVehicle(valuesOf<kVehicleCols>(f));
                                      return true;
                                    });
  if (!vehicles) return Error{vehicles.error()};
  auto rides = reader.copyBinary(copySelect(kRide), d.types[kRide],
                                 [&](std::span<const Field> f) -> Result<bool> {
                                   const auto v = valuesOf<kRideCols>(f);
                                   // Applies the test that applyOp() uses for streamed rows, so
                                   // the snapshot and the stream agree on which rides are held.
                                   if (!isOpen(v[rStatus], d.types[kRide][rStatus])) return true;
                                   // addRide() expects an id that is not held, so a repeated id
                                   // keeps the last row.
                                   uint32_t s = d.findRide(v[rId].value_or(std::string_view{}));
                                   if (s != SlotMap::kEmpty) d.removeRide(s);
                                   return d.addRide(v);
                                 });
  if (!rides) return Error{rides.error()};
  // Vectors grown one entry at a time carry spare capacity, which adds up over many small pairs.
  for (auto& [key, v] : d.pairs) v.shrink_to_fit();

  // Only the pointer swap needs the lock, since the new copy is already complete.
  WriteLock lock(*this);
  data_ = std::move(fresh);
  loaded_ = true;
  return true;
}

namespace {

// Returns -1 for a table that is not part of the copy; callers skip its messages.
int tableOf(const Data& d, uint32_t oid) {
  for (int t = 0; t < kTables; ++t) {
    if (d.oids[t] == oid) return t;
  }
  return -1;
}

// The needed columns of `tuple`, by the relation's positions.
Result<std::vector<Col>> take(const Data& d, int t, const replication::Tuple& tuple) {
  std::vector<Col> cols(kColumns[t].size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    int pos = d.relPos[t][i];
    if (pos >= static_cast<int>(tuple.size())) {
      return Error{"a change to " + quoteIdent(kTableNames[t]) + " without column " +
                   columnName(t, static_cast<int>(i))};
    }
    const Column& c = tuple[pos];
    // The rows from the snapshot are binary and values are used as raw bytes, so a text value
    // could not be mixed in.
    if (c.kind == Column::Kind::kText) {
      return Error{"column " + columnName(t, static_cast<int>(i)) + " arrived in text format"};
    }
    cols[i].kind = c.kind;
    cols[i].data = std::string(c.data);
  }
  return cols;
}

Result<std::string> oldKey(const Data& d, int t, const replication::Tuple& tuple) {
  int pos = d.relPos[t][0];
  if (pos >= static_cast<int>(tuple.size()) || tuple[pos].kind != Column::Kind::kBinary) {
    return Error{"a change to " + quoteIdent(kTableNames[t]) + " without its old key"};
  }
  return std::string(tuple[pos].data);
}

// Matches the columns by name, so a different column order changes only the recorded positions.
// relPos is replaced after all checks have passed; a refused relation leaves the old positions in
// place.
Result<bool> relation(Data& d, const replication::Relation& rel) {
  int t = tableOf(d, rel.oid);
  if (t < 0) return true;
  std::vector<int> pos;
  for (std::size_t i = 0; i < kColumns[t].size(); ++i) {
    int at = -1;
    for (std::size_t j = 0; j < rel.columns.size(); ++j) {
      if (rel.columns[j].name == kColumns[t][i]) at = static_cast<int>(j);
    }
    if (at < 0) {
      return Error{"column " + columnName(t, static_cast<int>(i)) + " is no longer published"};
    }
    if (rel.columns[at].typeOid != d.types[t][i]) {
      return Error{"column " + columnName(t, static_cast<int>(i)) + " changed type"};
    }
    pos.push_back(at);
  }
  // Exactly the id column must carry the key flag, because deletes and updates identify their row
  // by it.
  for (std::size_t j = 0; j < rel.columns.size(); ++j) {
    if (rel.columns[j].key != (rel.columns[j].name == "id")) {
      return Error{"table " + quoteIdent(kTableNames[t]) +
                   " has a replica identity other than its column \"id\""};
    }
  }
  d.relPos[t] = std::move(pos);
  return true;
}

}  // namespace

Result<bool> Store::apply(const replication::Message& m) {
  // Read without a lock: loaded_ is changed by load() and by flush() below, on this same thread.
  if (!loaded_) return Error{"the memory copy is not loaded"};
  Data& d = *data_;
  // Relations and buffering touch nothing a search reads; only flush() takes the write lock.
  auto flush = [&](bool last) -> Result<bool> {
    // Held for the whole batch, so a search sees a transaction that fits into one batch either
    // entirely or not at all.
    WriteLock lock(*this);
    for (const Op& op : d.pending) {
      auto r = d.applyOp(op);
      if (!r) {
        // The changes before the failing one are already in the copy, so it matches no state of
        // the database and must not be searched until the next load.
        loaded_ = false;
        d.pending.clear();
        return r;
      }
    }
    d.pending.clear();
    // After a chunk that is not the last, searches get kNotReady until the commit has been
    // applied.
    midTransaction_ = !last;
    return true;
  };
  auto queue = [&](Op op) -> Result<bool> {
    d.pending.push_back(std::move(op));
    // A change outside a transaction is applied at once. Within one, 25,000 changes are applied as
    // two chunks of 10,000 and the remaining 5,000 at the commit.
    if (!d.inTransaction) return flush(true);
    if (d.pending.size() >= kChunk) return flush(false);
    return true;
  };
  auto known = [&](uint32_t oid, int& t) -> Result<bool> {
    t = tableOf(d, oid);
    if (t >= 0 && d.relPos[t].empty()) {
      return Error{"a change to " + quoteIdent(kTableNames[t]) + " before its relation"};
    }
    return true;
  };

  if (const auto* rel = std::get_if<replication::Relation>(&m)) return relation(d, *rel);
  if (std::holds_alternative<replication::Begin>(m)) {
    d.inTransaction = true;
    return true;
  }
  if (std::holds_alternative<replication::Commit>(m)) {
    d.inTransaction = false;
    // Needed even when nothing is pending, because it clears the midTransaction_ that an earlier
    // chunk may have set.
    return flush(true);
  }
  int t = -1;
  if (const auto* ins = std::get_if<replication::Insert>(&m)) {
    auto k = known(ins->relOid, t);
    // One return covers two cases: k is an error when the table's relation has not been seen, and
    // success when the table is not part of the copy.
    if (!k || t < 0) return k;
    auto cols = take(d, t, ins->newTuple);
    if (!cols) return Error{cols.error()};
    return queue(Op{Op::kUpsert, t, std::nullopt, std::move(*cols)});
  }
  if (const auto* up = std::get_if<replication::Update>(&m)) {
    auto k = known(up->relOid, t);
    if (!k || t < 0) return k;
    auto cols = take(d, t, up->newTuple);
    if (!cols) return Error{cols.error()};
    Op op{Op::kUpsert, t, std::nullopt, std::move(*cols)};
    // PostgreSQL sends the old key when the update changed it; otherwise applyOp() falls back on
    // the new id.
    if (up->oldKind != 0) {
      auto key = oldKey(d, t, up->oldTuple);
      if (!key) return Error{key.error()};
      op.oldKey = std::move(*key);
    }
    return queue(std::move(op));
  }
  if (const auto* del = std::get_if<replication::Delete>(&m)) {
    auto k = known(del->relOid, t);
    if (!k || t < 0) return k;
    auto key = oldKey(d, t, del->oldTuple);
    if (!key) return Error{key.error()};
    return queue(Op{Op::kDelete, t, std::move(*key), {}});
  }
  if (const auto* tr = std::get_if<replication::Truncate>(&m)) {
    for (uint32_t oid : tr->relOids) {
      t = tableOf(d, oid);
      if (t < 0) continue;
      auto r = queue(Op{Op::kTruncate, t, std::nullopt, {}});
      if (!r) return r;
    }
    return true;
  }
  return true;  // Ignored
}

Store::Answer Store::search(const matching::Trip& trip, int64_t thresholdMicros,
                            matching::MatchCollector& out) const {
  ReadLock lock(*this);
  // Has to come before data_ is used, which is null during a load and after a failed one.
  if (!loaded_ || midTransaction_) return Answer::kNotReady;
  const Data& d = *data_;

  int64_t threshold = thresholdMicros - kPgEpochUnixMicros;
  if (d.types[kRide][rStart] == pg::kTimestampOid) {
    // The server reads the threshold's local wall clock, its offset ignored.
    int64_t seconds = thresholdMicros / 1000000 - (thresholdMicros % 1000000 < 0 ? 1 : 0);
    time_t tt = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // At two hours east of UTC this adds 7,200,000,000, turning the instant into the wall clock
    // that a plain timestamp column holds.
    threshold += int64_t{tm.tm_gmtoff} * 1000000;
  }

  bool bounded = indexable(trip.oLat) && indexable(trip.oLng) && indexable(trip.dLat) &&
                 indexable(trip.dLng);
  // Without usable trip coordinates there is no window to narrow by, so all rides are emitted,
  // those under kUnindexed among them.
  if (!bounded) {
    for (const auto& [pair, entries] : d.pairs) {
      for (const Entry& e : entries) d.emit(e.row, threshold, out);
    }
    return Answer::kAnswered;
  }
  const Window o(trip.oLat, trip.oLng), dst(trip.dLat, trip.dLng);
  // Kept per thread so that later searches reuse the allocated space; hence the clearing first.
  thread_local std::vector<uint32_t> oCells, dCells;
  oCells.clear();
  dCells.clear();
  o.cells(oCells);
  dst.cells(dCells);
  constexpr int kBatch = 16;
  const char* batch[kBatch];
  int batched = 0;
  // In stages, so that the fetches of a batch overlap: the rides' rows (asked for when batched),
  // the id tables' entries for their drivers, the drivers' and vehicles' rows, then the rows out.
  auto flush = [&] {
    std::string_view driver[kBatch];
    for (int i = 0; i < batched; ++i) {
      std::array<Value, 2> head;
      decodeRow(batch[i], head);
      driver[i] = head[1].value_or(std::string_view{});
      d.users.ids.prefetch(driver[i]);
      d.verifiedHeads.prefetch(driver[i]);
    }
    for (int i = 0; i < batched; ++i) {
      uint32_t u = d.users.find(driver[i]);
      if (u != SlotMap::kEmpty) __builtin_prefetch(d.users.rows[u]);
      uint32_t v = d.firstVerified(driver[i]);
      if (v != SlotMap::kEmpty) __builtin_prefetch(d.vehicles.rows[v]);
    }
    for (int i = 0; i < batched; ++i) d.emit(batch[i], threshold, out);
    batched = 0;
  };
  for (uint32_t oc : oCells) {
    for (uint32_t dc : dCells) {
      // Each origin cell is tried with each destination cell, so 20 and 30 cells mean 600 lookups.
      // Most of the work for absent pairs ends here.
      auto it = d.pairs.find(uint64_t{oc} << 32 | dc);
      if (it == d.pairs.end()) continue;
      for (const Entry& e : it->second) {
        if (!o.admits(e.oLat, e.oLng) || !dst.admits(e.dLat, e.dLng)) continue;
        // The rows lie all over the heap: ask for a few ahead so their fetches overlap.
        __builtin_prefetch(e.row);
        __builtin_prefetch(e.row + 64);
        batch[batched++] = e.row;
        // Emptying the batch at 16 keeps the next write inside the array.
        if (batched == kBatch) flush();
      }
    }
  }
  // Emits the remainder that did not fill a batch; with nothing left it does nothing.
  flush();
  // These rides have no cell, so no window can rule them out and they are emitted for each trip.
  if (auto it = d.pairs.find(kUnindexed); it != d.pairs.end()) {
    for (const Entry& e : it->second) d.emit(e.row, threshold, out);
  }
  return Answer::kAnswered;
}

void Store::purgeBefore(int64_t thresholdMicros) {
  if (!loaded_) return;
  Data& d = *data_;
  // The 48 hours exceed any time zone offset that search() may add to its threshold for a plain
  // timestamp column, so a ride is not dropped while a search could still accept it.
  const int64_t cutoff = thresholdMicros - kPgEpochUnixMicros - 48 * kMicrosPerHour;
  // The only writer is this thread: the victims can be found without blocking searches.
  std::vector<uint32_t> victims;
  for (uint32_t s = 0; s < d.rideRow.size(); ++s) {
    // A ride with a NULL start has kNever as its key and is removed as well; emit() would not let
    // it through anyway.
    if (d.rideRow[s] && d.rideStart[s] < cutoff) victims.push_back(s);
  }
  if (victims.empty()) return;
  WriteLock lock(*this);
  for (uint32_t s : victims) d.removeRide(s);
}

Store::Stats Store::stats() const {
  ReadLock lock(*this);
  Stats s;
  // data_ is null while a load is running or after one has failed.
  if (!data_) return s;
  const Data& d = *data_;
  s.rides = d.rides;
  s.users = d.users.count;
  s.vehicles = d.vehicles.count;
  // Rows and their allocation headers, slot arrays, the id tables, the pairs with their entries.
  uint64_t bytes = d.rowBytes + d.rides * 16;
  // The four arrays indexed by ride slot take 8 + 8 + 8 + 4 = 28 bytes per slot on a 64-bit
  // platform, free slots and spare capacity included.
  bytes += d.rideRow.capacity() * (sizeof(char*) + sizeof(int64_t) + sizeof(uint64_t) + 4);
  bytes += d.rideIds.bytes();
  bytes += d.pairs.bucket_count() * sizeof(void*);
  for (const auto& [k, v] : d.pairs) bytes += 64 + v.capacity() * sizeof(Entry);
  bytes += d.users.heapBytes() + d.vehicles.heapBytes() + d.verifiedHeads.bytes() +
           d.nextVerified.capacity() * sizeof(uint32_t);
  s.bytes = bytes;
  return s;
}

}  // namespace velmor::memory
