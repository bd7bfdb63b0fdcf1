// Binary-format decoding checked against a real server: each value is fetched in binary and
// compared with what the server itself says about it in text (its text output, extract(epoch)).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matching/row.h"
#include "pg/binary.h"
#include "support/test_env.h"

namespace velmor::pg {
namespace {

namespace vt = velmor::testing;

// Runs small SELECTs over one libpq connection and hands the raw binary cells to the decoders for
// doubles, 64-bit integers, instants and text, and to the candidate row conversion. The query
// helpers return an owned PGresult; fieldAt turns one of its cells into a Field, and textAt reads
// the server's text from the neighbouring column when that is the expected value. The cell
// pointers belong to the PGresult, so a result has to stay alive while its fields are in use. Each
// test gets its own connection and open transaction from SetUp. A failed statement aborts that
// transaction, and the server then refuses further queries until TearDown rolls it back.
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// One connection inside a transaction that is rolled back, so the enum type created here
// leaves nothing behind.
class RowConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = vt::connectAdmin();
    // A failed connection has already been recorded as a test failure, so the setup stops before
    // it sends SQL over it.
    if (HasFailure()) return;
    // A zone far from UTC: timestamps without time zone must come back as stored anyway.
    vt::execSql(conn_.get(),
                "BEGIN; SET LOCAL TimeZone = 'America/New_York';"
                "CREATE TYPE rowconv_status AS ENUM ('OPEN', 'CLOSED')");
  }
  void TearDown() override {
    // TearDown also runs when SetUp gave up early, so the connection may be null or broken here.
    // ROLLBACK is accepted even after an error has aborted the transaction, and it undoes both the
    // enum type and the SET LOCAL.
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) vt::execSql(conn_.get(), "ROLLBACK");
  }

  // Runs `sql` with every result column in binary format.
  PgResultPtr binaryQuery(const std::string& sql) {
    // The final 1 asks for binary results. That flag covers the whole result, which is why textAt
    // can be used on the text columns of the same row. PQexecParams takes one statement per call,
    // so `sql` cannot be a list of statements.
    PgResultPtr res(
        PQexecParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
    // must return one. A failed query therefore still reaches the caller, as a result without
    // rows.
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK)
        << PQresultErrorMessage(res.get()) << "in: " << sql;
    return res;
  }

  // The value of `expr` in binary (column 0) beside `textExpr` applied to it (column 1).
  PgResultPtr valueAndText(const std::string& expr, const std::string& textExpr = "v::text") {
    // The inner select names the value v so that both columns show one evaluation of it. For
    // gen_random_uuid() this matters: calling it once per column would compare two different
    // uuids.
    return binaryQuery("SELECT v, " + textExpr + " FROM (SELECT " + expr + " AS v) s");
  }

  vt::PgConnPtr conn_;
};

// SQL NULL becomes length -1. PQgetlength reports 0 for a NULL as well as for an empty string, so
// without the PQgetisnull check the two would look the same to the decoders.
Field fieldAt(const PGresult* res, int row, int col) {
  return {PQftype(res, col), PQgetvalue(res, row, col),
          PQgetisnull(res, row, col) ? -1 : PQgetlength(res, row, col)};
}

// A text column in binary format is just its bytes.
std::string textAt(const PGresult* res, int row, int col) {
  return std::string(PQgetvalue(res, row, col), PQgetlength(res, row, col));
}

// Any NaN matches any other NaN, whatever its payload. Other values must agree bit for bit, so
// -0.0 and 0.0 count as different, which == would not notice.
bool sameDouble(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// extract(epoch ...) text ("-210863520000.000000", "1746057600") in whole microseconds.
int64_t epochTextMicros(const std::string& s) {
  // The sign is kept apart and applied last, because the whole part alone can lose it. "-0.000001"
  // has a whole part of 0 and a fraction of 1, and comes out as -1 microsecond.
  size_t i = 0;
  bool negative = s[i] == '-';
  if (negative) ++i;
  int64_t micros = 0;
  for (; i < s.size() && s[i] != '.'; ++i) micros = micros * 10 + (s[i] - '0');
  int fracDigits = 0;
  int64_t frac = 0;
  if (i < s.size()) {
    for (++i; i < s.size() && fracDigits < 6; ++i, ++fracDigits) frac = frac * 10 + (s[i] - '0');
  }
  // Scales a short fraction up to six digits: ".5" is read as 5 with one digit, then multiplied by
  // ten five times to give 500000. Without a decimal point the fraction stays 0.
  for (; fracDigits < 6; ++fracDigits) frac *= 10;
  micros = micros * 1'000'000 + frac;
  return negative ? -micros : micros;
}

TEST_F(RowConversion, NumericBecomesTheDoubleStrtodReadsFromItsServerText) {
  // The smallest subnormal is about 4.94e-324 and half of it about 2.47e-324, so 2.4e-324 must
  // become 0 and 2.5e-324 must round up to the subnormal. 9007199254740993 is 2^53 + 1, a tie
  // between two doubles that goes to the even 9007199254740992. With 1200 zeros and then a 1
  // behind the point it lies just above the tie and must give 9007199254740994, so a decoder may
  // not simply drop distant digits.
  const std::vector<std::string> literals = {
      "'NaN'",
      "'Infinity'",
      "'-Infinity'",
      "0",
      "0.000",
      "0.1",
      "-0.1",
      "5.000",
      "52.520008",
      "123456789.987654321",
      "'1e-20'",
      "'1e-7'",
      "0.000001",
      "'1e300'",
      "'-1e300'",
      "'1e400'",
      "'1e-400'",
      "'5e-324'",
      "'2.4e-324'",
      "'2.5e-324'",
      "'1.7976931348623157e308'",
      "'1.797693134862315807e308'",  // just past halfway to the next power of two: infinity
      "9007199254740993",
      // Halfway between two doubles but for one digit far beyond the first thousand.
      "('9007199254740993.' || repeat('0', 1200) || '1')",
      "('9007199254740993.' || repeat('0', 1200))",
  };
  for (const auto& lit : literals) {
    auto res = valueAndText("(" + lit + ")::numeric");
    ASSERT_EQ(PQntuples(res.get()), 1) << lit;
    auto got = decodeDouble(fieldAt(res.get(), 0, 0));
    ASSERT_TRUE(got.ok()) << lit << ": " << got.error();
    // strtod gets the server's full decimal text, so the expected value is rounded once, straight
    // from the exact number. Overflow gives infinity and underflow gives zero or a subnormal, and
    // the decoder has to agree instead of reporting an error.
    double want = std::strtod(textAt(res.get(), 0, 1).c_str(), nullptr);
    EXPECT_TRUE(sameDouble(*got, want)) << lit << ": got " << *got << ", want " << want;
  }
}

// The row number g steers the shape: its parity the sign, g % 70 the repeated blocks, g % 661 -
// 345 an exponent from -345 to 315. For g = 1 that is a positive number of at most 31 digits times
// 1e-344, at most about 1e-313 and so in the subnormal range. At 69 repeats of up to 15 digits the
// length reaches 1051.
TEST_F(RowConversion, RandomLongNumericsRoundLikeStrtod) {
  // Random digit strings of 16 to over 1000 significant digits (beyond the point where the
  // decoder stops copying digits), with exponents from the subnormals to past the largest double.
  auto res = binaryQuery(
      "SELECT v, v::text FROM (SELECT (CASE WHEN g % 2 = 0 THEN '-' ELSE '' END"
      " || (floor(random() * 9e15) + 1e15)::int8::text"
      " || repeat(floor(random() * 1e15)::int8::text, g % 70)"
      " || 'e' || (g % 661 - 345))::numeric AS v FROM generate_series(1, 3000) g) s");
  ASSERT_EQ(PQntuples(res.get()), 3000);
  int mismatches = 0;
  for (int row = 0; row < PQntuples(res.get()); ++row) {
    auto got = decodeDouble(fieldAt(res.get(), row, 0));
    ASSERT_TRUE(got.ok()) << got.error();
    std::string text = textAt(res.get(), row, 1);
    double want = std::strtod(text.c_str(), nullptr);
    // The counter goes up on a mismatch only, since && skips the increment when the values agree.
    // The first five are printed with their full text, which can be pasted into the literal list
    // above because random() gives new digits on the next run; the rest are just counted.
    if (!sameDouble(*got, want) && ++mismatches <= 5) {
      ADD_FAILURE() << text << ": got " << *got << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(RowConversion, FloatsAndIntegersBecomeTheDoubleOfTheirServerText) {
  // Negative integers stand in parentheses because a cast binds tighter than the minus sign:
  // -32768::int2 would first cast 32768, which does not fit an int2. '-0' depends on the bitwise
  // comparison in sameDouble, and 9007199254740993::int8 has to round to the even neighbour as the
  // numeric does.
  const std::vector<std::string> exprs = {
      "0.1::float8",
      "'-0'::float8",
      "'NaN'::float8",
      "'-Infinity'::float8",
      "'1e-310'::float8",
      "'1.7976931348623157e308'::float8",
      "1.5::real",
      "1.1::real",
      "'3.4028235e38'::real",
      "'1e-45'::real",
      "(-32768)::int2",
      "2147483647::int4",
      "9007199254740993::int8",
  };
  for (const auto& expr : exprs) {
    auto res = valueAndText(expr);
    Field f = fieldAt(res.get(), 0, 0);
    auto got = decodeDouble(f);
    ASSERT_TRUE(got.ok()) << expr << ": " << got.error();
    // For 1.1::real the text is "1.1". strtof gives the nearest float, about 1.10000002384, and
    // that is the value the column holds; strtod on the same text would give the double nearest to
    // 1.1 and fail a correct decoder.
    std::string text = textAt(res.get(), 0, 1);
    // A real is widened from the float its text reads back as, not re-read as a double.
    double want = f.oid == kFloat4Oid ? static_cast<double>(std::strtof(text.c_str(), nullptr))
                                      : std::strtod(text.c_str(), nullptr);
    EXPECT_TRUE(sameDouble(*got, want)) << expr << ": got " << *got << ", want " << want;
  }
}

TEST_F(RowConversion, IntegerTargetTakesWholeValuesInRangeOnly) {
  // The limits are tried from both sides: 9223372036854775807 converts, one more does not, and the
  // same holds at the negative end. The lowest value is written with numeric_limits because C++
  // has no signed literal for 9223372036854775808 to negate. For failing rows `want` is a filler
  // that is not compared.
  struct Case {
    const char* expr;
    int64_t want;
    const char* error;  // part of the error text; nullptr when the value converts
  } const cases[] = {
      {"(-32768)::int2", -32768, nullptr},
      {"(-2147483648)::int4", -2147483648LL, nullptr},
      {"(-9223372036854775808)::int8", std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775807::numeric", std::numeric_limits<int64_t>::max(), nullptr},
      {"(-9223372036854775808)::numeric", std::numeric_limits<int64_t>::min(), nullptr},
      {"5.000::numeric", 5, nullptr},
      {"1e18::float8", 1'000'000'000'000'000'000, nullptr},
      {"16777216::real", 16777216, nullptr},
      {"9223372036854775808::numeric", 0,
       "cannot store 9223372036854775808 into integer: outside the signed 64-bit range"},
      {"(-9223372036854775809)::numeric", 0, "-9223372036854775809 into integer: outside"},
      {"'1e19'::float8", 0, "cannot store 1e+19 into integer: outside"},
      {"2.5::numeric", 0, "cannot store 2.5 into integer: not a whole number"},
      {"0.0001::numeric", 0, "cannot store 0.0001 into integer: not a whole number"},
      {"2.5::float8", 0, "cannot store 2.5 into integer: not a whole number"},
      {"'NaN'::numeric", 0, "cannot store NaN into integer"},
      {"'Infinity'::float8", 0, "cannot store Infinity into integer: outside"},
      {"'7'::text", 0, "cannot store a column of type OID 25 into integer"},
  };
  for (const auto& c : cases) {
    auto res = valueAndText(c.expr);
    auto got = decodeInt(fieldAt(res.get(), 0, 0));
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.expr;
    } else {
      ASSERT_FALSE(got.ok()) << c.expr << ": got " << *got;
      // A substring match, so that a row can name just the telling part of the message, such as
      // the value and the reason.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.expr << ": " << got.error();
    }
  }
}

TEST_F(RowConversion, InstantsMatchExtractEpoch) {
  // PostgreSQL's binary timestamps and dates count from 2000-01-01, while unixMicros counts from
  // 1970, 946684800 seconds earlier. The values on both sides of 2000 and just before 1970
  // therefore check the shift and the negative results: '1969-12-31'::date has to give
  // -86400000000. The timestamptz without an offset is read in New York's summer time, so 08:30
  // means 12:30 UTC.
  const std::vector<std::string> exprs = {
      "'2025-05-01 08:30:00.123456'::timestamp",
      "'2000-01-01 00:00:00'::timestamp",
      "'1999-12-31 23:59:59.999999'::timestamp",
      "'1969-12-31 23:59:59.999999'::timestamp",
      "'1969-07-20 20:17:40'::timestamp",
      "'4713-01-01 00:00:00 BC'::timestamp",
      "'294247-01-01 00:00:00'::timestamp",  // close to the end of the int64 microsecond range
      "'2025-05-01 08:30:00.123456+02'::timestamptz",
      "'2025-05-01 08:30:00'::timestamptz",  // read in the session's zone
      "'1960-03-01 12:00:00.5-05'::timestamptz",
      "'2025-05-01'::date",
      "'2000-01-01'::date",
      "'1969-12-31'::date",
      "'1900-01-01'::date",
      "'0044-03-15 BC'::date",
  };
  for (const auto& expr : exprs) {
    auto res = valueAndText(expr, "extract(epoch from v)::text");
    Field f = fieldAt(res.get(), 0, 0);
    auto got = decodeInstant(f);
    ASSERT_TRUE(got.ok()) << expr << ": " << got.error();
    EXPECT_EQ(got->unixMicros, epochTextMicros(textAt(res.get(), 0, 1))) << expr;
    // `local` is true for timestamptz and false for timestamp and date. It records the column
    // type, not the session's zone.
    EXPECT_EQ(got->local, f.oid == kTimestamptzOid) << expr;
  }
}

TEST_F(RowConversion, InfiniteAndOutOfRangeInstantsFail) {
  // The finite timestamps are valid in PostgreSQL and fit in 64 bits when counted from 2000.
  // Counted from 1970 they are 30 years of microseconds larger and pass the int64 limit, which
  // falls on 10 January 294247. The text expected for the timestamptz is its UTC time, although
  // the session's zone is New York.
  struct Case {
    const char* expr;
    const char* error;
  } const cases[] = {
      {"'infinity'::timestamp", "cannot store infinity into an instant"},
      {"'-infinity'::timestamp", "cannot store -infinity into an instant"},
      {"'infinity'::timestamptz", "cannot store infinity into an instant"},
      {"'-infinity'::timestamptz", "cannot store -infinity into an instant"},
      {"'infinity'::date", "cannot store infinity into an instant"},
      {"'-infinity'::date", "cannot store -infinity into an instant"},
      {"'294247-02-01 00:00:00'::timestamp",
       "cannot store timestamp 294247-02-01 00:00:00.000000 into an instant: out of range"},
      {"'294276-12-31 23:59:59.999999+00'::timestamptz",
       "cannot store timestamptz 294276-12-31 23:59:59.999999 into an instant: out of range"},
      {"'5874897-12-31'::date", "cannot store date 5874897-12-31 into an instant: out of range"},
      {"'2025-05-01'::text", "cannot store a column of type OID 25 into instant"},
  };
  for (const auto& c : cases) {
    auto res = valueAndText(c.expr);
    auto got = decodeInstant(fieldAt(res.get(), 0, 0));
    ASSERT_FALSE(got.ok()) << c.expr;
    EXPECT_EQ(got.error(), c.error) << c.expr;
  }
}

TEST_F(RowConversion, TextTargetReadsCharacterTypesEnumsUuidsAndIntegers) {
  // Integers and uuids travel as raw bytes in binary format, so their text has to be built by the
  // decoder, with lower-case hex and hyphens for a uuid. The upper-case input shows that the
  // spelling used in the SQL does not survive.
  struct Case {
    const char* expr;
    const char* want;  // nullptr: the server's own text output of the value
  } const cases[] = {
      {"'plain'::text", nullptr},
      {"''::text", nullptr},
      {"'Grüße <&> \"x\"'::varchar(20)", nullptr},
      {"'x'::name", nullptr},
      {"'ab'::char(4)", "ab  "},  // the padding is part of the value (v::text would drop it)
      {"'CLOSED'::rowconv_status", nullptr},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"gen_random_uuid()", nullptr},
      {"(-32768)::int2", nullptr},
      {"(-2147483648)::int4", nullptr},
      {"(-9223372036854775808)::int8", nullptr},
  };
  for (const auto& c : cases) {
    auto res = valueAndText(c.expr);
    TextScratch scratch;
    auto got = decodeText(fieldAt(res.get(), 0, 0), scratch);
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error();
    // std::string must not be built from a null pointer, so `want` is tested before it is
    // converted.
    EXPECT_EQ(*got, c.want ? std::string(c.want) : textAt(res.get(), 0, 1)) << c.expr;
  }
  auto res = valueAndText("'OPEN'::rowconv_status");
  // The OID of an enum is assigned when the type is created and differs between databases, so it
  // cannot be listed like a built-in one. This checks that such a type lies at or above
  // kFirstUserOid.
  EXPECT_GE(PQftype(res.get(), 0), kFirstUserOid) << "an enum should carry a user type OID";

  // These types have a text form on the server, but the text decoder refuses them instead of
  // inventing one. Numeric is among them although integers are accepted. The expected message
  // takes the OID from the result, so no type numbers are fixed here.
  for (const char* refused : {"true", "'{}'::jsonb", "'\\x00'::bytea", "1.5::numeric"}) {
    auto r = valueAndText(refused);
    TextScratch scratch;
    auto got = decodeText(fieldAt(r.get(), 0, 0), scratch);
    ASSERT_FALSE(got.ok()) << refused;
    EXPECT_EQ(got.error(), "cannot store a column of type OID " +
                               std::to_string(PQftype(r.get(), 0)) + " into text");
  }
}

// --- rows shaped like the candidate query's -------------------------------------------------

using matching::CandidateRow;
using matching::convertRow;
using velmor::Instant;
using matching::kCandidateColumns;
using matching::RowScratch;

// The candidate query's select list over literal rows; `n` only orders them.
std::string candidateRows(const std::vector<std::string>& rows) {
  // The order of this list is a contract with convertRow, which finds columns by position, counted
  // from 0: availableSeats is 9, startTime 10 and name 12, as the expected errors show. The quoted
  // names keep their capitals, which PostgreSQL would otherwise fold to lower case.
  std::string sql =
      "SELECT r.id, r.\"driverId\", r.\"originName\", r.\"originLat\", r.\"originLng\","
      " r.\"destName\", r.\"destLat\", r.\"destLng\", r.price, r.\"availableSeats\","
      " r.\"startTime\", r.status, r.name, r.avatar, r.model, r.plate FROM (VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The index goes in front of the caller's sixteen values as n. VALUES promises no row order,
    // and the tests address rows by number, so the final ORDER BY n is needed.
    sql += (i ? ", (" : "(") + std::to_string(i) + ", " + rows[i] + ")";
  }
  return sql +
         ") AS r(n, id, \"driverId\", \"originName\", \"originLat\", \"originLng\", \"destName\","
         " \"destLat\", \"destLng\", price, \"availableSeats\", \"startTime\", status, name,"
         " avatar, model, plate) ORDER BY n";
}

Result<CandidateRow> convertAt(const PGresult* res, int row, RowScratch& scratch) {
  std::array<Field, kCandidateColumns> fields;
  // Builds the whole row of fields before converting, NULLs included as length -1, so that
  // convertRow decides which columns may be absent.
  for (int col = 0; col < kCandidateColumns; ++col) fields[col] = fieldAt(res, row, col);
  return convertRow(fields, scratch);
}

TEST_F(RowConversion, CandidateRowsFailAloneAtTheirFirstBadColumn) {
  // The first row fixes the column types: text ids, a uuid driver, numeric and real
  // coordinates, an enum status.
  auto res = binaryQuery(candidateRows({
      "'ride-1'::text, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, 'Alexanderplatz'::varchar,"
      " 52.5219::float8, 13.4132::numeric, 'Potsdamer <Platz>'::text, 52.5::real,"
      " 13.376::float8, 12.50::numeric(10,2), 3::int4, '2025-05-01 08:30:00.123456'::timestamp,"
      " 'OPEN'::rowconv_status, 'Anna'::text, NULL::text, ''::text, 'B-AB 123'::text",
      "'ride-2', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', 'A', 1, 2, 'B', 3, 4, 5, 1,"
      " '2025-05-02 09:00', 'OPEN', NULL, 'a.png', 'M', 'P'",
      "'ride-3', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13', 'A', 1, 2, 'B', 3, 4, 5, 1,"
      " 'infinity', 'OPEN', 'Carl', NULL, 'M', 'P'",
      "'ride-4', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a14', 'Ostkreuz', -0.5, 'NaN', 'Wedding',"
      " 52.55, 13.36, 'Infinity', 0, '1999-12-31 23:59:59.999999', 'CLOSED', 'Dora',"
      " 'https://x/d.png', NULL, NULL",
  }));
  ASSERT_EQ(PQntuples(res.get()), 4);
  // One scratch serves all four rows. The checks on a row are finished before the next is
  // converted, and the last row must still succeed after two failures with the same scratch.
  RowScratch scratch;

  auto first = convertAt(res.get(), 0, scratch);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& r = first->ride;
  EXPECT_EQ(r.ID, "ride-1");
  EXPECT_EQ(r.DriverID, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(r.OriginName, "Alexanderplatz");
  EXPECT_EQ(r.OriginLat, 52.5219);
  // Exact comparison works because the numeric must round to the same double as the C++ literal.
  // The real column's 52.5 needs no rounding, as it is exact in a float.
  EXPECT_EQ(r.OriginLng, 13.4132);
  EXPECT_EQ(r.DestName, "Potsdamer <Platz>");
  EXPECT_EQ(r.DestLat, 52.5);
  EXPECT_EQ(r.DestLng, 13.376);
  EXPECT_EQ(r.Price, 12.5);
  EXPECT_EQ(r.Seats, 3);
  // 2025-05-01 08:30 taken as UTC is second 1746088200. The New York session zone must not add its
  // four hours, since the column has no time zone.
  EXPECT_EQ(r.StartTime, (Instant{1'746'088'200'123'456, false}));
  EXPECT_EQ(r.Status, "OPEN");
  EXPECT_EQ(first->driverName, "Anna");
  EXPECT_EQ(first->driverAvatar, std::nullopt);
  ASSERT_TRUE(first->vModel.has_value());  // empty, not absent
  EXPECT_EQ(*first->vModel, "");
  EXPECT_EQ(first->vPlate, "B-AB 123");

  auto second = convertAt(res.get(), 1, scratch);
  ASSERT_FALSE(second.ok());
  // A NULL name rejects the row, while the NULL avatar, model and plate elsewhere in this test
  // become empty optionals.
  EXPECT_EQ(second.error(), "column 12 (u.name): cannot store NULL into text");

  auto third = convertAt(res.get(), 2, scratch);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "column 10 (r.\"startTime\"): cannot store infinity into an instant");

  auto fourth = convertAt(res.get(), 3, scratch);
  ASSERT_TRUE(fourth.ok()) << fourth.error();
  EXPECT_EQ(fourth->ride.DriverID, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a14");
  EXPECT_EQ(fourth->ride.OriginLat, -0.5);
  // NaN is not equal to itself, so it needs isnan. Neither it nor the infinite price makes the
  // conversion fail.
  EXPECT_TRUE(std::isnan(fourth->ride.OriginLng));
  EXPECT_EQ(fourth->ride.Price, std::numeric_limits<double>::infinity());
  EXPECT_EQ(fourth->ride.Seats, 0);
  // One microsecond before 2000-01-01, so the value on the wire is -1 and the shift to 1970 gives
  // 946684799999999.
  EXPECT_EQ(fourth->ride.StartTime, (Instant{946'684'799'999'999, false}));
  EXPECT_EQ(fourth->ride.Status, "CLOSED");
  EXPECT_EQ(fourth->driverAvatar, "https://x/d.png");
  EXPECT_EQ(fourth->vModel, std::nullopt);
  EXPECT_EQ(fourth->vPlate, std::nullopt);
}

TEST_F(RowConversion, CandidateRowsAcceptOtherColumnTypes) {
  // Integer ids, numeric seats, a time zone on the start and a text status; the second row's
  // seats are fractional.
  auto res = binaryQuery(candidateRows({
      "42::int8, 'driver-7'::text, 'A'::text, 52::int4, 13.25::real, 'B'::name, 52.1::numeric,"
      " 13.1::numeric, 20::int2, 4.0::numeric, '2025-05-01 08:30:00+02'::timestamptz,"
      " 'OPEN'::varchar, 'Eve'::text, 'e.png'::text, 'Model 3'::text, 'X'::char(3)",
      "43, 'driver-8', 'A', 52, 13.25, 'B', 52.1, 13.1, 20, 2.5, '2025-05-01 08:30:00+02',"
      " 'OPEN', 'Fay', NULL, NULL, NULL",
  }));
  ASSERT_EQ(PQntuples(res.get()), 2);
  RowScratch scratch;

  auto first = convertAt(res.get(), 0, scratch);
  ASSERT_TRUE(first.ok()) << first.error();
  // The int8 id arrives as eight bytes and is turned into decimal text, because ids are text in
  // the converted row.
  EXPECT_EQ(first->ride.ID, "42");
  EXPECT_EQ(first->ride.OriginLat, 52.0);
  EXPECT_EQ(first->ride.OriginLng, 13.25);
  EXPECT_EQ(first->ride.DestName, "B");
  EXPECT_EQ(first->ride.DestLat, 52.1);
  EXPECT_EQ(first->ride.Price, 20.0);
  EXPECT_EQ(first->ride.Seats, 4);
  // 08:30 at +02 is 06:30 UTC, second 1746081000. The flag is true here because the column is a
  // timestamptz.
  EXPECT_EQ(first->ride.StartTime, (Instant{1'746'081'000'000'000, true}));
  EXPECT_EQ(first->ride.Status, "OPEN");
  // char(3) pads 'X' with two spaces, and the padding stays in the plate.
  EXPECT_EQ(first->vPlate, "X  ");

  auto second = convertAt(res.get(), 1, scratch);
  ASSERT_FALSE(second.ok());
  // Seats share one numeric column in both rows: 4.0 is whole and converts to 4, while 2.5 is
  // refused instead of being rounded.
  EXPECT_EQ(second.error(),
            "column 9 (r.\"availableSeats\"): cannot store 2.5 into integer: not a whole number");
}

}  // namespace
}  // namespace velmor::pg
