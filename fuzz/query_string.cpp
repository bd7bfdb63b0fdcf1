// text::queryValue on arbitrary query strings and names, checked three ways: against a plain
// model of the reading rules, for returning only the decoding of some piece's value, and for
// finding a value that was encoded and placed first in the query.
#include "text/query_string.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char* what, std::string_view query, std::string_view name,
             std::string_view got, std::string_view want = {}) {
  if (ok) return;
  auto show = [](const char* label, std::string_view s) {
    std::fprintf(stderr, "  %s [", label);
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7f) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fprintf(stderr, "]\n");
  };
  std::fprintf(stderr, "queryValue: %s\n", what);
  show("query:", query);
  show("name: ", name);
  show("got:  ", got);
  show("want: ", want);
  std::abort();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; nullopt when a "%" lacks its two hex digits.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '+') {
      out += ' ';
      ++i;
    } else if (s[i] != '%') {
      out += s[i++];
    } else if (i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct Piece {
  std::string name;
  std::string value;
};

// The pieces that survive the rules, decoded, in query order.
std::vector<Piece> survivingPieces(std::string_view query) {
  std::vector<Piece> out;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    auto name = formDecode(piece.substr(0, eq));
    auto value =
        formDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!name || !value) continue;
    out.push_back(Piece{*name, *value});
  }
  return out;
}

// Encodes s so that it reads back as s inside one piece; `choices` decides which of the bytes
// that may stand as they are get escaped anyway, and how spaces and hex digits are written.
std::string formEncode(std::string_view s, FuzzedDataProvider& choices, bool isName) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    const uint8_t how = choices.ConsumeIntegral<uint8_t>();
    const bool mustEscape = c == '&' || c == ';' || c == '%' || c == '+' || (isName && c == '=');
    if (c == ' ' && (how & 1) == 0) {
      out += '+';
    } else if (mustEscape || c == ' ' || (how & 2) != 0) {
      const char* hex = (how & 4) != 0 ? kLower : kUpper;
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

constexpr std::array<std::string_view, 6> kServiceNames = {"originLat", "originLng", "destLat",
                                                           "destLng",   "a",         ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t nameChoice = fdp.ConsumeIntegral<uint8_t>();
  const std::string name = nameChoice < kServiceNames.size() * 32
                               ? std::string(kServiceNames[nameChoice % kServiceNames.size()])
                               : fdp.ConsumeRandomLengthString(32);
  const std::string query = fdp.ConsumeRandomLengthString(4096);
  const std::string planted = fdp.ConsumeRandomLengthString(64);

  const std::string got = velmor::text::queryValue(query, name);

  // The model: the first surviving piece with that exact name gives the value.
  const std::vector<Piece> pieces = survivingPieces(query);
  std::string want;
  for (const Piece& p : pieces) {
    if (p.name == name) {
      want = p.value;
      break;
    }
  }
  require(got == want, "differs from the reading rules", query, name, got, want);

  // Whatever comes back is the decoded value of some surviving piece.
  bool fromSomePiece = got.empty();
  for (const Piece& p : pieces) fromSomePiece = fromSomePiece || p.value == got;
  require(fromSomePiece, "returned a text that no piece holds", query, name, got);

  // An encoded name=value placed first is what the name reads back, whatever follows it.
  const std::string encoded =
      formEncode(name, fdp, true) + "=" + formEncode(planted, fdp, false) + "&" + query;
  const std::string back = velmor::text::queryValue(encoded, name);
  require(back == planted, "lost a value placed first", encoded, name, back, planted);
  return 0;
}
