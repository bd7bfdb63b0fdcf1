// The JSON writer on arbitrary texts, doubles and instants, alone and as whole match lists: the
// output must be strict, compact JSON that reads back to the same texts (each byte that starts no
// valid UTF-8 sequence replaced by U+FFFD), to the same doubles bit for bit (-0 included), in the
// shortest digits and the notation the answer format prescribes, and to the same instants; and
// encoding must fail, with no text, exactly when a double is not finite or a year is outside
// 0..9999.
#include "json/writer.h"
#include "matching/match_json.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velmor::Instant;
using velmor::matching::MatchResponse;

// The local zone the target runs in: a fixed offset, so no time zone database is involved.
constexpr const char* kLocalZone = "VLM-05:30";
// POSIX TZ strings count westward, so the "-05:30" in kLocalZone means 5 h 30 min ahead of UTC:
// the offset here is +19800 seconds. kLocalZone, this value and the "+05:30" in checkInstant
// describe one zone and must change together.
constexpr int64_t kLocalOffsetSeconds = 5 * 3600 + 30 * 60;

// Aborting is how a broken property becomes a crash that the fuzzer reports with its input.
// Callers rely on this not returning: the reader has no error results, and the checks read on as
// if the condition held.
[[noreturn]] void fail(const std::string& what, std::string_view output) {
  std::fprintf(stderr, "json writer: %s\n  output: [", what.c_str());
  for (unsigned char c : output) {
    if (c >= 0x20 && c < 0x7f) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "]\n");
  std::abort();
}

// ---- A strict JSON reader (RFC 8259, UTF-8 text, no whitespace allowed between tokens) ----

struct Value {
  // value() sets the kind for the other four forms but leaves this default in place for true,
  // false and null.
  enum class Kind { kString, kNumber, kArray, kObject, kLiteral } kind = Kind::kLiteral;
  std::string text;  // decoded string, or the number's text, or the literal
  // A vector rather than a map keeps the written order and any duplicate key, which the position
  // checks in member() and the key counts in checkMatchList depend on.
  std::vector<std::pair<std::string, std::unique_ptr<Value>>> members;  // object members
  std::vector<std::unique_ptr<Value>> items;                            // array items
};

// A recursive-descent parser over one text. pos_ is the next unread byte and moves only forward;
// any departure from the grammar ends in fail(), so a Value that comes back is complete.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // The value must take up the whole text. Even a final line feed is refused here, which is why
  // checkMatchList cuts it off before parsing.
  std::unique_ptr<Value> document() {
    auto v = value(0);
    if (pos_ != in_.size()) fail("text after the JSON value at " + std::to_string(pos_), in_);
    return v;
  }

  // Reads one value at the start of `in_`; stops after it.
  std::unique_ptr<Value> value(int depth) {
    // Bounds the recursion. A match list goes no deeper than 3: the array is 0, a match 1, its
    // driver 2 and the driver's texts 3.
    if (depth > 16) fail("nesting too deep", in_);
    auto v = std::make_unique<Value>();
    const char c = peek();
    if (c == '"') {
      v->kind = Value::Kind::kString;
      v->text = string();
    } else if (c == '[') {
      v->kind = Value::Kind::kArray;
      ++pos_;
      // The empty array is settled before the loop, because the loop demands a value first. That
      // also refuses a trailing comma: in "[1,]" value() meets the bracket and finds no value.
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v->items.push_back(value(depth + 1));
        // next() has already stepped past the separator, so the error below reports pos_ - 1.
        const char sep = next();
        if (sep == ']') break;
        if (sep != ',') fail("expected , or ] at " + std::to_string(pos_ - 1), in_);
      }
    } else if (c == '{') {
      v->kind = Value::Kind::kObject;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return v;
      }
      for (;;) {
        // string() skips its first byte without looking at it, so the quote has to be confirmed
        // here. After a comma this also refuses a closing brace.
        if (peek() != '"') fail("expected a key at " + std::to_string(pos_), in_);
        std::string key = string();
        if (next() != ':') fail("expected : at " + std::to_string(pos_ - 1), in_);
        v->members.emplace_back(std::move(key), value(depth + 1));
        const char sep = next();
        if (sep == '}') break;
        if (sep != ',') fail("expected , or } at " + std::to_string(pos_ - 1), in_);
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v->kind = Value::Kind::kNumber;
      v->text = number();
    } else {
      // Only the prefix is compared. In "nullx" the literal is taken and the x is left for the
      // caller, which fails on it as a wrong separator or as trailing text.
      for (std::string_view lit : {"true", "false", "null"}) {
        if (in_.substr(pos_, lit.size()) == lit) {
          pos_ += lit.size();
          v->text = lit;
          return v;
        }
      }
      fail("no JSON value at " + std::to_string(pos_), in_);
    }
    return v;
  }

 private:
  // Looks without consuming. The NUL returned at the end starts no token, so callers need no
  // separate end check before comparing.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  // Consumes one byte and treats the end of the text as an error; used where the grammar requires
  // another byte.
  char next() {
    if (pos_ >= in_.size()) fail("unexpected end", in_);
    return in_[pos_++];
  }
  bool digitAt(std::size_t i) const { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::string number() {
    // The text is returned unconverted because checkNumber judges its digits and notation, which a
    // double would no longer show.
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "012" reads as 0 and the remaining "12" then fails in the
    // caller.
    if (peek() == '0') {
      ++pos_;
    } else if (digitAt(pos_)) {
      while (digitAt(pos_)) ++pos_;
    } else {
      fail("number without digits at " + std::to_string(start), in_);
    }
    if (peek() == '.') {
      ++pos_;
      if (!digitAt(pos_)) fail("no digit after the point at " + std::to_string(pos_), in_);
      while (digitAt(pos_)) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digitAt(pos_)) fail("no exponent digits at " + std::to_string(pos_), in_);
      while (digitAt(pos_)) ++pos_;
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  // Reads exactly four hex digits of either case, the first one most significant: "20ac" builds
  // 0x2, 0x20, 0x20A, 0x20AC.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = next();
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad \\u escape at " + std::to_string(pos_ - 1), in_);
      }
    }
    return v;
  }

  static void putUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at i (Unicode table 3-7), 0 when there is none.
  std::size_t utf8Length(std::size_t i) const {
    // Past the end this yields 0x100, which lies above every range tested below, so a sequence cut
    // off by the end of the text counts as malformed without separate length checks.
    auto at = [&](std::size_t k) -> unsigned {
      return k < in_.size() ? static_cast<unsigned char>(in_[k]) : 0x100;
    };
    // The default bounds fit an ordinary continuation byte. The calls that narrow them do so for
    // the second byte: after E0 and F0 to refuse overlong forms, after ED to refuse surrogates,
    // after F4 to refuse code points above U+10FFFF.
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return at(k) >= lo && at(k) <= hi;
    };
    const unsigned c = at(i);
    if (c < 0x80) return 1;
    // C0 and C1 are left out since they could only begin overlong forms of ASCII; they fall
    // through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
  }

  std::string string() {
    // The caller has already seen the quote with peek(). On return pos_ is just past the closing
    // quote.
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= in_.size()) fail("unterminated string", in_);
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Only bytes below 0x20 have to be escaped in JSON; 0x7F may stand raw and passes.
      if (c < 0x20) fail("raw control byte in a string at " + std::to_string(pos_), in_);
      if (c != '\\') {
        // Whole sequences are copied at once, so a continuation byte is never examined as if it
        // began a character.
        const std::size_t len = utf8Length(pos_);
        if (len == 0) fail("invalid UTF-8 in a string at " + std::to_string(pos_), in_);
        out.append(in_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      ++pos_;
      const char e = next();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          // A low surrogate is legal only as the second half of a pair, and the branch below
          // consumes that half itself. One met here therefore has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate escape", in_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The two calls run left to right and the second is skipped if the first already
            // differs, so the bytes are read in order.
            if (next() != '\\' || next() != 'u')
              fail("high surrogate escape without a low one", in_);
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("high surrogate escape without a low one", in_);
            // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          putUtf8(out, cp);
          break;
        }
        default:
          fail(std::string("bad escape \\") + e, in_);
      }
    }
  }

  // A view, not a copy: the text must outlive the reader. The Values own their strings, so they
  // may outlive both.
  std::string_view in_;
  std::size_t pos_ = 0;
};

// ---- What the writer must have produced ----

// The text as it must read back: each byte that does not start a well-formed UTF-8 sequence
// becomes U+FFFD, and decoding goes on at the next byte.
std::string withReplacements(std::string_view s) {
  // Works on the input text with the same byte ranges as Reader::utf8Length, and the two must
  // agree. Only one byte is given up per failure: E2 82 41 becomes U+FFFD, U+FFFD, "A", not a
  // single replacement for the broken pair.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    auto at = [&](std::size_t k) -> unsigned {
      return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100;
    };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return at(k) >= lo && at(k) <= hi;
    };
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c == 0xE0) {
      len = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = cont(i + 1) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xED) {
      len = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    } else if (c == 0xF0) {
      len = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    } else if (c == 0xF4) {
      len = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Bytes that must never stand raw in the output: they end HTML script blocks or JavaScript
// string literals (<, >, &, U+2028, U+2029).
void checkHtmlSafe(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '<' || c == '>' || c == '&') fail("raw < > or & in the output", out);
    if (out.substr(i, 3) == "\xE2\x80\xA8" || out.substr(i, 3) == "\xE2\x80\xA9") {
      fail("raw U+2028 or U+2029 in the output", out);
    }
  }
}

// Comparing bits tells -0 from 0, which == on doubles would call equal.
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The significant digits of a decimal text (sign, point, exponent, leading and trailing zeros
// removed).
std::string significantDigits(std::string_view text) {
  // Makes texts in different notations comparable: "0.00125" and "1.25e-3" both give "125", and
  // "1200" gives "12". A zero in any spelling gives "0", so it counts as one digit.
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Expects a finite `want`; callers have ruled out the rest. The value is checked first, then the
// digit count, then the notation, so the later checks may assume that the text denotes the right
// number.
void checkNumber(const std::string& text, double want, std::string_view out) {
  const double back = std::strtod(text.c_str(), nullptr);
  if (bitsOf(back) != bitsOf(want)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", want);
    fail("number " + text + " does not read back as " + buf, out);
  }
  // Without a precision, to_chars produces the fewest digits that read back to the same double,
  // which makes its digit count the measure for the writer's text.
  char shortest[64];
  const char* end =
      std::to_chars(shortest, shortest + sizeof shortest, want, std::chars_format::scientific).ptr;
  // Several strings of the shortest length may read back alike; only the length is prescribed.
  if (significantDigits(text).size() !=
      significantDigits(std::string_view(shortest, end - shortest)).size()) {
    fail("number " + text + " is longer than the shortest digits " +
             std::string(shortest, static_cast<std::size_t>(end - shortest)),
         out);
  }
  // The magnitude decides, so negative numbers switch notation at the same limits. 1e-6 and
  // 9.999999999999999e20 are plain, 9.999999999999999e-7 and 1e21 take an exponent. Zero is named
  // separately because it lies below the lower limit.
  const double mag = std::fabs(want);
  const bool plain = want == 0 || (mag >= 1e-6 && mag < 1e21);
  const std::size_t e = text.find('e');
  if (plain != (e == std::string::npos)) fail("number " + text + " in the wrong notation", out);
  // An exponent is known to be present here, as the check above would have failed otherwise.
  // "1e+21" and "1e-7" pass; "1e21" and "1e-07" do not.
  if (!plain && (e + 1 >= text.size() || (text[e + 1] != '+' && text[e + 1] != '-') ||
                 (e + 2 < text.size() && text[e + 2] == '0'))) {
    fail("exponent of " + text + " is not signed without leading zeros", out);
  }
  // The point matters: "100" is fine because its zeros carry the value, while "1.50" and "1.0" are
  // refused.
  if (plain && text.find('.') != std::string::npos && text.back() == '0') {
    fail("number " + text + " has trailing zeros", out);
  }
}

// The instant's wall clock in the zone it is written in, or nullopt when its year lies outside
// 0..9999 (which no writer may encode).
struct Civil {
  // The parts are wall-clock values in the instant's own zone: secondOfDay runs from 0 to 86399
  // and micros from 0 to 999999, also for instants before 1970. offset is in seconds east of UTC.
  int year;
  unsigned month, day;
  int64_t secondOfDay, micros, offset;
};
std::optional<Civil> civilOf(Instant t) {
  using namespace std::chrono;
  const int64_t offset = t.local ? kLocalOffsetSeconds : 0;
  // C++ division rounds towards zero, so a negative remainder needs one second less. For -1
  // microsecond this gives second -1 and micros 999999, that is 23:59:59.999999 on the last day of
  // 1969.
  const int64_t secondsFloor = t.unixMicros / 1000000 - (t.unixMicros % 1000000 < 0 ? 1 : 0);
  const int64_t micros = (t.unixMicros % 1000000 + 1000000) % 1000000;
  // The offset is added before the day is worked out, so the year limits apply to the local date.
  // A local instant one hour before year 0 in UTC is 04:30 on 1 January of year 0 and is accepted.
  const int64_t wall = secondsFloor + offset;
  const int64_t days = wall / 86400 - (wall % 86400 < 0 ? 1 : 0);
  const int64_t first = sys_days(year{0} / January / 1).time_since_epoch().count();
  const int64_t last = sys_days(year{9999} / December / 31).time_since_epoch().count();
  // Must come before the calendar conversion: arbitrary 64-bit instants reach years far beyond
  // what std::chrono::year can represent.
  if (days < first || days > last) return std::nullopt;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               wall - days * 86400,
               micros,
               offset};
}

// Builds the one accepted spelling from civilOf and compares whole strings, so zero padding,
// fraction and zone suffix are all checked together. Year 7 must appear as "0007".
void checkInstant(const std::string& text, Instant t, std::string_view out) {
  const std::optional<Civil> c = civilOf(t);
  if (!c) fail("an instant outside the years 0..9999 was written", out);
  char want[64];
  int n = std::snprintf(want, sizeof want, "%04d-%02u-%02uT%02lld:%02lld:%02lld", c->year, c->month,
                        c->day, static_cast<long long>(c->secondOfDay / 3600),
                        static_cast<long long>(c->secondOfDay / 60 % 60),
                        static_cast<long long>(c->secondOfDay % 60));
  std::string expected(want, n);
  // Trailing zeros of the fraction are dropped: 500000 gives ".5" and 1200 gives ".0012". A zero
  // fraction has to be skipped altogether, since trimming it would leave a bare point.
  if (c->micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(c->micros));
    std::string f(frac);
    f.erase(f.find_last_not_of('0') + 1);
    expected += f;
  }
  expected += c->offset == 0 ? "Z" : "+05:30";
  if (text != expected) fail("instant " + text + " should be " + expected, out);
}

// Doubles and instants drawn so that most are ordinary but every bit pattern and every year can
// turn up.
// Values at the edges of the number format: signed zeros, the notation limits, the smallest and
// largest doubles, and the integers where doubles stop being exact.
constexpr double kEdges[] = {0.0,
                             -0.0,
                             1e21,
                             -1e21,
                             9.999999999999999e20,
                             1e-6,
                             -1e-6,
                             9.999999999999999e-7,
                             5e-324,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             -1.7976931348623157e308,
                             9007199254740992.0,
                             9007199254740994.0,
                             -9007199254740993.0,
                             0.1,
                             1e23,
                             12.25,
                             HUGE_VAL,
                             -HUGE_VAL,
                             NAN};

// When the input runs out the provider returns the lowest value of a range, so the draw falls to
// case 0 with zero bits and yields 0.0.
double drawDouble(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      // Raw bits reach NaNs, infinities and subnormal numbers, which the range-based cases cannot
      // produce.
      const uint64_t bits = fdp.ConsumeIntegral<uint64_t>();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 1:
      return fdp.ConsumeFloatingPointInRange<double>(-1e4, 1e4);
    case 2:
      // Numbers with at most one decimal, from 0 to 3000: a rounded 12345 becomes 1234.5.
      return std::round(fdp.ConsumeFloatingPointInRange<double>(0, 30000)) / 10;
    case 3:
      // Hundredths of either sign, such as 1999 becoming 19.99.
      return static_cast<double>(fdp.ConsumeIntegral<int32_t>()) / 100;
    default:
      return fdp.PickValueInArray(kEdges);
  }
}

// Half the draws take any 64-bit count, most of which lie far outside the writable years. The
// others stay within a day of those years; that margin exceeds the local offset, so both limits
// can be crossed in either zone.
Instant drawInstant(FuzzedDataProvider& fdp) {
  Instant t;
  t.local = fdp.ConsumeBool();
  if (fdp.ConsumeBool()) {
    t.unixMicros = fdp.ConsumeIntegral<int64_t>();
  } else {
    // Around the years 0 and 9999 and everything between.
    t.unixMicros = fdp.ConsumeIntegralInRange<int64_t>(
        -62167219200LL * 1000000 - 86400LL * 1000000, 253402300800LL * 1000000 + 86400LL * 1000000);
  }
  return t;
}

// Up to 48 arbitrary bytes, so NULs, quotes and broken UTF-8 all occur.
std::string drawText(FuzzedDataProvider& fdp) { return fdp.ConsumeRandomLengthString(48); }

// Checks position as well as name, which fixes the key order. The reference points into the parsed
// document and is valid only as long as that is.
const Value& member(const Value& object, std::size_t i, std::string_view key,
                    std::string_view out) {
  if (object.kind != Value::Kind::kObject || i >= object.members.size() ||
      object.members[i].first != key) {
    fail("member " + std::to_string(i) + " is not \"" + std::string(key) + "\"", out);
  }
  return *object.members[i].second;
}

// The kind is tested first because a number or literal also keeps its spelling in `text` and could
// otherwise match by chance.
void expectString(const Value& v, std::string_view raw, std::string_view out) {
  if (v.kind != Value::Kind::kString) fail("a text was not written as a string", out);
  if (v.text != withReplacements(raw)) fail("a text does not read back", out);
}

void expectNumber(const Value& v, double want, std::string_view out) {
  if (v.kind != Value::Kind::kNumber) fail("a double was not written as a number", out);
  checkNumber(v.text, want, out);
}

// Draws a list, predicts whether it can be encoded, encodes it and then compares the parsed result
// field by field. The prediction is made from the drawn values alone, without asking the writer.
void checkMatchList(FuzzedDataProvider& fdp) {
  std::vector<MatchResponse> matches(fdp.ConsumeIntegralInRange<std::size_t>(0, 3));
  bool encodable = true;
  for (MatchResponse& m : matches) {
    m.RideID = drawText(fdp);
    m.Driver.ID = drawText(fdp);
    m.Driver.Name = drawText(fdp);
    m.Driver.Avatar = drawText(fdp);
    m.Driver.VehicleModel = drawText(fdp);
    m.Driver.VehiclePlate = drawText(fdp);
    m.OriginName = drawText(fdp);
    m.DestName = drawText(fdp);
    m.Price = drawDouble(fdp);
    m.PriceShare = drawDouble(fdp);
    m.MatchPercentage = fdp.ConsumeIntegral<int64_t>();
    m.OriginDistanceM = drawDouble(fdp);
    m.DestDistanceM = drawDouble(fdp);
    m.StartTime = drawInstant(fdp);
    // One unwritable field in one match spoils the whole list, so the flag gathers over all
    // matches and never returns to true.
    for (double d : {m.Price, m.PriceShare, m.OriginDistanceM, m.DestDistanceM}) {
      encodable = encodable && std::isfinite(d);
    }
    encodable = encodable && civilOf(m.StartTime).has_value();
  }

  auto encoded = velmor::matching::encodeMatches(matches);
  // Both directions count: success on an unwritable list fails here, and an error on a writable
  // one fails just below.
  if (!encodable) {
    if (encoded)
      fail("a list with a non-finite double or a year outside 0..9999 was encoded", *encoded);
    return;
  }
  if (!encoded) fail("a writable list failed to encode: " + encoded.error(), "");
  const std::string& out = *encoded;
  // Three bytes is the shortest possible body, "[]" and the line feed for an empty list.
  if (out.size() < 3 || out.back() != '\n') fail("the body does not end in a line feed", out);
  const std::string_view body(out.data(), out.size() - 1);
  checkHtmlSafe(body);
  auto doc = Reader(body).document();
  if (doc->kind != Value::Kind::kArray || doc->items.size() != matches.size()) {
    fail("not an array of " + std::to_string(matches.size()) + " matches", out);
  }
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const MatchResponse& m = matches[i];
    const Value& obj = *doc->items[i];
    // Together with the fixed positions asked for below, the count rules out extra, missing and
    // repeated keys. A value that is no object has no members and fails here too.
    if (obj.members.size() != 10) fail("a match does not have ten keys", out);
    expectString(member(obj, 0, "rideId", out), m.RideID, out);
    const Value& driver = member(obj, 1, "driver", out);
    if (driver.members.size() != 5) fail("the driver does not have five keys", out);
    expectString(member(driver, 0, "id", out), m.Driver.ID, out);
    expectString(member(driver, 1, "name", out), m.Driver.Name, out);
    expectString(member(driver, 2, "avatar", out), m.Driver.Avatar, out);
    expectString(member(driver, 3, "vehicleModel", out), m.Driver.VehicleModel, out);
    expectString(member(driver, 4, "vehiclePlate", out), m.Driver.VehiclePlate, out);
    expectString(member(obj, 2, "originName", out), m.OriginName, out);
    expectString(member(obj, 3, "destName", out), m.DestName, out);
    expectNumber(member(obj, 4, "price", out), m.Price, out);
    expectNumber(member(obj, 5, "priceShare", out), m.PriceShare, out);
    const Value& pct = member(obj, 6, "matchPercentage", out);
    // Compared as text: the percentage may be any 64-bit integer, and a double would lose digits
    // beyond 2^53.
    if (pct.kind != Value::Kind::kNumber || pct.text != std::to_string(m.MatchPercentage)) {
      fail("matchPercentage " + pct.text + " should be " + std::to_string(m.MatchPercentage), out);
    }
    expectNumber(member(obj, 7, "originDistanceMeters", out), m.OriginDistanceM, out);
    expectNumber(member(obj, 8, "destDistanceMeters", out), m.DestDistanceM, out);
    const Value& start = member(obj, 9, "startTime", out);
    if (start.kind != Value::Kind::kString) fail("startTime is not a string", out);
    checkInstant(start.text, m.StartTime, out);
  }
}

// One text alone, from all the bytes left: the case that reaches every byte sequence fastest.
void checkOneString(std::string_view raw) {
  // The writer appends, so it is given a buffer that already holds something; the first byte is
  // dropped again before the checks.
  std::string out = "x";
  velmor::json::appendString(out, raw);
  const std::string_view written = std::string_view(out).substr(1);
  checkHtmlSafe(written);
  auto doc = Reader(written).document();
  if (doc->kind != Value::Kind::kString) fail("not a string", written);
  if (doc->text != withReplacements(raw)) fail("the text does not read back", written);
}

void checkOneDouble(double v) {
  std::string out = "x";
  const bool ok = velmor::json::appendDouble(out, v);
  if (ok != std::isfinite(v))
    fail("appendDouble accepted a non-finite value or refused a finite one", out);
  if (!ok) {
    // A refusal must leave the buffer exactly as it was, so that no partial number can end up in a
    // caller's output.
    if (out != "x") fail("a refused double left text behind", out);
    return;
  }
  const std::string_view written = std::string_view(out).substr(1);
  auto doc = Reader(written).document();
  if (doc->kind != Value::Kind::kNumber) fail("a double is not a JSON number", written);
  checkNumber(doc->text, v, written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Has to happen before the first instant is encoded, because checkInstant expects local times in
  // this zone. tzset() makes the C library take up the changed variable.
  setenv("TZ", kLocalZone, 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte selects the check, so an empty input has nothing to select with.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 4, for example, gives 1 and tests a single double. The remaining bytes,
  // possibly none, are the data for the chosen check.
  switch (data[0] % 3) {
    case 0:
      checkOneString(rest);
      break;
    case 1: {
      FuzzedDataProvider fdp(data + 1, size - 1);
      checkOneDouble(drawDouble(fdp));
      break;
    }
    default: {
      FuzzedDataProvider fdp(data + 1, size - 1);
      checkMatchList(fdp);
    }
  }
  return 0;
}
