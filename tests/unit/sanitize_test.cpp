#include "config/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::config {
namespace {

// "B" stands for any text without "?": the same rules must hold whatever precedes the query.
const std::vector<std::string> kBases = {
    "postgresql://velmor_admin@db.internal:5432/velmor",
    "postgres://u:p%40ss@[::1]:5433,h2/d",
    "host=h user=u",
    "",
};

struct Case {
  std::string suffix;    // appended to B
  std::string expected;  // appended to B
};

void PrintTo(const Case& c, std::ostream* os) { *os << "B" << c.suffix; }

class SanitizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeTest, CleansQueryAndIsIdempotent) {
  for (const std::string& base : kBases) {
    const std::string input = base + GetParam().suffix;
    const std::string cleaned = sanitizePgURL(input);
    EXPECT_EQ(cleaned, base + GetParam().expected) << "input: " << input;
    EXPECT_EQ(sanitizePgURL(cleaned), cleaned) << "input: " << input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeTest,
    ::testing::Values(Case{"", ""},  //
                      Case{"?schema=public", ""},
                      Case{"?sslmode=disable&schema=public", "?sslmode=disable"},
                      Case{"?schema=public&sslmode=disable", "?sslmode=disable"},
                      Case{"?a=1&schema=x&schema=y&b=2", "?a=1&b=2"},                         //
                      Case{"?", ""},                                                          //
                      Case{"?&", ""}, Case{"?schema=public&", ""},                            //
                      Case{"?&&sslmode=require&", "?sslmode=require"}, Case{"?schema=", ""},  //
                      Case{"?schema", "?schema"},                                             //
                      Case{"?Schema=public", "?Schema=public"},                               //
                      Case{"?schemas=x", "?schemas=x"},                                       //
                      Case{"?%73chema=public", "?%73chema=public"},                           //
                      Case{"?a=1?schema=x",
                           "?a=1?schema=x"},              // one piece, not starting with schema=
                      Case{"#f?schema=x", "#f"},          // the first "?" stands in the fragment
                      Case{"?a=1#f&schema=x", "?a=1#f"},  //
                      Case{"? schema=x", "? schema=x"},   // no trimming
                      Case{"?a=1&&b=2", "?a=1&b=2"},      // doubled "&" closes up
                      Case{"?pool_max_conns=3&schema=p&x", "?pool_max_conns=3&x"}));

TEST(SanitizeTest, KeywordValueStrings) {
  EXPECT_EQ(sanitizePgURL("host=h password=p?schema=x"), "host=h password=p");
  // Without a "?" even a schema key passes untouched.
  EXPECT_EQ(sanitizePgURL("host=h schema=public"), "host=h schema=public");
  EXPECT_EQ(sanitizePgURL(""), "");
}

TEST(SanitizeTest, UnchangedInputIsByteForByte) {
  // Bytes that a URL-aware cleaner might normalise (escapes, case, "+", NUL) survive.
  static constexpr char kRaw[] = "postgres://h/d?a=%2b+&B=\xff\0z&c=";
  const std::string input(kRaw, sizeof(kRaw) - 1);
  EXPECT_EQ(sanitizePgURL(input), input);
}

}  // namespace
}  // namespace velmor::config
