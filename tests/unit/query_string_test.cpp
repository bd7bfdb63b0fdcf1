/*
 * Checks how queryValue finds one parameter in a URL query string and returns its decoded value. A
 * single parameterized test compares the result with the expected text, and three tables feed it:
 * lookup rules, percent and plus decoding, and pieces that must be skipped. A missing name and an
 * empty value both come back as an empty string, so the tables cannot tell these two apart.
 */
#include "text/query_string.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::text {
namespace {

struct Case {
  std::string query;
  std::string name;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.query << "\" [" << c.name << ']'; }

class QueryValueTest : public ::testing::TestWithParam<Case> {};

TEST_P(QueryValueTest, Value) {
  const Case& c = GetParam();
  EXPECT_EQ(queryValue(c.query, c.name), c.expected);
}

// In "originLatX=1&originLat=2" the first name merely starts with the wanted one, so the search
// goes on and returns 2.
INSTANTIATE_TEST_SUITE_P(
    Lookup, QueryValueTest,
    ::testing::Values(Case{"originLat=45.1&originLng=7.5", "originLat", "45.1"},
                      Case{"originLat=45.1&originLng=7.5", "originLng", "7.5"},
                      Case{"originLat=45.1", "destLat", ""}, Case{"", "originLat", ""},
                      // names are compared exactly: no case folding, no prefixes
                      Case{"OriginLat=45.1", "originLat", ""}, Case{"originLa=1", "originLat", ""},
                      Case{"originLatX=1&originLat=2", "originLat", "2"},
                      // the first occurrence wins, even when its value is empty
                      Case{"originLat=45.1&originLat=0", "originLat", "45.1"},
                      Case{"originLat=&originLat=45.1", "originLat", ""},
                      Case{"originLat&originLat=3", "originLat", ""},
                      Case{"originLat", "originLat", ""},
                      // only the first "=" splits
                      Case{"x=a=b", "x", "a=b"}, Case{"=5&x=1", "x", "1"},
                      // empty pieces are skipped
                      Case{"&&originLat=2&", "originLat", "2"}, Case{"&&&", "originLat", ""}));

// Splitting comes before decoding: "x=%26y%3D1" is one piece whose value becomes "&y=1". The NUL
// case needs an explicit length, or the expected string would be empty.
INSTANTIATE_TEST_SUITE_P(Decoding, QueryValueTest,
                         ::testing::Values(Case{"originLat=+45.1", "originLat", " 45.1"},
                                           Case{"originLat=%2B45.1", "originLat", "+45.1"},
                                           Case{"x=%41%62%2b", "x", "Ab+"},
                                           Case{"x=a+b+", "x", "a b "},
                                           Case{"x=%e2%82%AC", "x", "\xe2\x82\xac"},
                                           Case{"x=%00", "x", std::string("\0", 1)},
                                           Case{"x=%25", "x", "%"}, Case{"x=%26y%3D1", "x", "&y=1"},
                                           // names are decoded before they are compared
                                           Case{"origin%4Cat=7", "originLat", "7"},
                                           Case{"origin+Lat=1", "origin Lat", "1"},
                                           Case{"origin%20Lat=1", "origin Lat", "1"}));

// A semicolon or a broken escape discards the piece up to the next "&", not just the bad
// characters. So "a=1;b=2&originLat=3" loses both a and b and still yields 3. In "%%41" the first
// "%" lacks two hex digits, which is enough to drop the piece.
INSTANTIATE_TEST_SUITE_P(
    IgnoredPieces, QueryValueTest,
    ::testing::Values(
        Case{"originLat=45.1;x=1", "originLat", ""}, Case{"originLat=1;", "originLat", ""},
        Case{"a=1;b=2&originLat=3", "originLat", "3"}, Case{"originLat=4%GG", "originLat", ""},
        Case{"originLat=1%", "originLat", ""}, Case{"originLat=1%2", "originLat", ""},
        Case{"originLat=%%41", "originLat", ""},
        // a bad piece does not hide a later occurrence of the same name
        Case{"originLat=4%GG&originLat=5", "originLat", "5"},
        Case{"originLat=1;&originLat=2", "originLat", "2"},
        Case{"originLat%G=1&originLat=2", "originLat", "2"},
        Case{"%zz=1&originLat=2", "originLat", "2"}, Case{"originLat%=1", "originLat", ""}));

}  // namespace
}  // namespace velmor::text
