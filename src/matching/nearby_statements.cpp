#include "matching/nearby_statements.h"

#include "matching/candidates.h"

#include <algorithm>
#include <charconv>

namespace velmor::matching {

namespace {

// A double in the fewest digits that read back as the same double (the server parses them with
// strtod, so the region's bounds arrive bit for bit).
void appendShortest(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string column(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + "\"" + std::string(name) + "\"";
}

}  // namespace

// Each coordinate finite, within kIndexedDegrees, and 0 or at least kTinyDegrees from it (NaN
// fails every comparison but "=", NULL makes the test unknown): only such rides are placed by
// the index, and only for them are the sines and cosines taken, since the server refuses the
// cosine of an infinity and a product that rounds a non-zero value to 0.
std::string nearbyPlacedTest(std::string_view prefix) {
  std::string limit;
  appendShortest(limit, kIndexedDegrees);
  std::string tiny;
  appendShortest(tiny, kTinyDegrees);
  std::string out;
  for (const char* name : {"originLat", "originLng", "destLat", "destLng"}) {
    if (!out.empty()) out += " AND ";
    const std::string c = column(prefix, name);
    out += "abs(" + c + ") <= " + limit + " AND (abs(" + c + ") >= " + tiny + " OR " + c + " = 0)";
  }
  return out;
}

std::array<std::string, 3> nearbyUnitVectorSql(std::string_view prefix, std::string_view lat,
                                               std::string_view lng) {
  const std::string cosLat = "cos(radians(" + column(prefix, lat) + "))";
  return {cosLat + " * cos(radians(" + column(prefix, lng) + "))",
          cosLat + " * sin(radians(" + column(prefix, lng) + "))",
          "sin(radians(" + column(prefix, lat) + "))"};
}

namespace {

// An end point's face coordinates (see region.h): the face is that of the coordinate largest in
// magnitude, the first of x, y, z on a tie.
std::array<std::string, 2> faceSql(std::string_view prefix, const char* lat, const char* lng) {
  auto [x, y, z] = nearbyUnitVectorSql(prefix, lat, lng);
  auto abs = [](const std::string& e) { return "abs(" + e + ")"; };
  auto offset = [](const std::string& e, int face) {
    std::string positive;
    std::string negative;
    appendShortest(positive, kFaceOffset * face);
    appendShortest(negative, kFaceOffset * (face + 1));
    return "CASE WHEN " + e + " >= 0 THEN " + positive + " ELSE " + negative + " END";
  };
  std::string onX = "WHEN " + abs(x) + " >= " + abs(y) + " AND " + abs(x) + " >= " + abs(z);
  std::string onY = "WHEN " + abs(y) + " >= " + abs(z);
  std::string u = "CASE " + onX + " THEN " + y + " / " + abs(x) + " + " + offset(x, 0) + " " + onY +
                  " THEN " + x + " / " + abs(y) + " + " + offset(y, 2) + " ELSE " + x + " / " +
                  abs(z) + " + " + offset(z, 4) + " END";
  std::string v = "CASE " + onX + " THEN " + z + " / " + abs(x) + " " + onY + " THEN " + z + " / " +
                  abs(y) + " ELSE " + y + " / " + abs(z) + " END";
  return {u, v};
}

// The key of the rides the index does not place, far from every face, and a box around it.
constexpr std::string_view kUnplacedKey = "box(point(1000, 1000), point(1000, 1000))";
constexpr std::string_view kAroundUnplacedKey = "'(999,999),(1001,1001)'::box";

// Per end, the cap test k . centre >= minDot, with the centres in parameter `centres` (six
// values) and the bounds in `minDots` (two values).
std::string capsTest(const std::string& centres, const std::string& minDots) {
  std::string out;
  const std::array<std::array<const char*, 2>, 2> ends{
      {{"originLat", "originLng"}, {"destLat", "destLng"}}};
  for (int end = 0; end < 2; ++end) {
    auto k = nearbyUnitVectorSql("r.", ends[end][0], ends[end][1]);
    if (end > 0) out += " AND ";
    out += "(";
    for (int i = 0; i < 3; ++i) {
      if (i > 0) out += " + ";
      out += k[i] + " * (" + centres + "::float8[])[" + std::to_string(end * 3 + i + 1) + "]";
    }
    out += ") >= (" + minDots + "::float8[])[" + std::to_string(end + 1) + "]";
  }
  return out;
}

// The candidate statement up to and including its WHERE line, without the trailing whitespace.
std::string candidateHead() {
  std::string_view q = kCandidateQuery;
  while (!q.empty() && (q.back() == '\t' || q.back() == '\n')) q.remove_suffix(1);
  return std::string(q);
}

// A rectangle of each end makes one slot: the key lies within the box spanned by the two lower
// corners and spans the box of the two upper ones. Most trips need one slot, a trip near the
// edge of a face two to nine; a statement per count keeps the common one small enough for the
// server to plan once per connection rather than once per search. A NULL box (the slot of a trip
// that can match nothing) is answered by the index without looking.
constexpr int kMaxSlots = 9;

std::string param(int n) { return "$" + std::to_string(n); }

struct IndexedStatement {
  std::string name;
  std::string sql;
};

const IndexedStatement& nearbyIndexedStatement(int slots) {
  static const std::array<IndexedStatement, kMaxSlots + 1> statements = [] {
    std::array<IndexedStatement, kMaxSlots + 1> out;
    std::string key = nearbyIndexKey("r.");
    for (int n = 1; n <= kMaxSlots; ++n) {
      std::string arms;
      for (int i = 0; i < n; ++i) {
        arms += "(" + key + " <@ " + param(2 + 2 * i) + "::box AND " + key + " @> " +
                param(3 + 2 * i) + "::box)\n\t\t    OR ";
      }
      out[n].name = "velmor_nearby_" + std::to_string(n);
      out[n].sql = candidateHead() + "\n\t\t  AND (" + arms + key + " <@ " +
                   std::string(kAroundUnplacedKey) + ")\n\t\t  AND CASE WHEN " +
                   nearbyPlacedTest("r.") + " THEN " +
                   capsTest(param(2 + 2 * n), param(3 + 2 * n)) + " ELSE true END\n";
    }
    return out;
  }();
  return statements[std::clamp(slots, 1, kMaxSlots)];
}

const std::string& nearbyScanQuery() {
  static const std::string sql = [] {
    return candidateHead() + "\n\t\t  AND CASE WHEN " + nearbyPlacedTest("r.") + " THEN " +
           capsTest("$2", "$3") + " ELSE true END\n";
  }();
  return sql;
}

constexpr std::string_view kNearbyScanName = "velmor_nearby_scan";

template <std::size_t N>
std::string arrayParam(const std::array<double, N>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    appendShortest(out, values[i]);
  }
  out += '}';
  return out;
}

// A box from two corners, in the server's text form.
std::string boxParam(double x1, double y1, double x2, double y2) {
  std::string out = "(";
  appendShortest(out, x1);
  out += ',';
  appendShortest(out, y1);
  out += "),(";
  appendShortest(out, x2);
  out += ',';
  appendShortest(out, y2);
  out += ')';
  return out;
}

}  // namespace

std::string nearbyIndexKey(std::string_view prefix) {
  auto [uo, vo] = faceSql(prefix, "originLat", "originLng");
  auto [ud, vd] = faceSql(prefix, "destLat", "destLng");
  std::string shift;
  appendShortest(shift, kDestinationShift);
  return "(CASE WHEN " + nearbyPlacedTest(prefix) + " THEN box(point(" + uo + ", " + vo +
         "), point(" + ud + " + " + shift + ", " + vd + " + " + shift + ")) ELSE " +
         std::string(kUnplacedKey) + " END)";
}

CandidateStatement fullStatement(int64_t thresholdMicros) {
  return {{kCandidateStatementName, kCandidateQuery}, {thresholdParam(thresholdMicros)}};
}

CandidateStatement nearbyStatement(const Region& region, bool indexed, int64_t thresholdMicros) {
  if (region.kind == Region::Kind::kEverything) return fullStatement(thresholdMicros);
  CandidateStatement out;
  out.params.push_back(thresholdParam(thresholdMicros));
  if (indexed) {
    const int slots = region.rectCount[0] * region.rectCount[1];
    const IndexedStatement& indexedStatement = nearbyIndexedStatement(slots);
    // A few hundred rows through the index: parallel workers would cost more than the search.
    out.statement = {indexedStatement.name, indexedStatement.sql, true};
    for (int o = 0; o < region.rectCount[0]; ++o) {
      for (int d = 0; d < region.rectCount[1]; ++d) {
        const FaceRect& a = region.rects[0][o];
        const FaceRect& b = region.rects[1][d];
        out.params.push_back(
            boxParam(a.uLo, a.vLo, b.uHi + kDestinationShift, b.vHi + kDestinationShift));
        out.params.push_back(
            boxParam(a.uHi, a.vHi, b.uLo + kDestinationShift, b.vLo + kDestinationShift));
      }
    }
    if (slots == 0) {
      out.params.push_back(std::nullopt);
      out.params.push_back(std::nullopt);
    }
  } else {
    out.statement = {kNearbyScanName, nearbyScanQuery()};
  }
  out.params.push_back(arrayParam(region.centre));
  out.params.push_back(arrayParam(region.minDot));
  return out;
}

}  // namespace velmor::matching
