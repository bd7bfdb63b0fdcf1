// sanitizePgURL on arbitrary text: idempotent, never longer than its input, the input unchanged
// when no query piece is dropped, and otherwise exactly the kept pieces behind the untouched head.
#include "config/sanitize.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char* what, std::string_view in, std::string_view out) {
  if (ok) return;
  std::fprintf(stderr, "sanitizePgURL: %s\n  input:  [%.*s]\n  output: [%.*s]\n", what,
               static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data());
  std::abort();
}

// The query pieces after the first "?", split at every "&" (empty pieces included).
std::vector<std::string_view> queryPieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t amp = query.find('&');
    pieces.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return pieces;
    query.remove_prefix(amp + 1);
  }
}

bool dropped(std::string_view piece) { return piece.empty() || piece.substr(0, 7) == "schema="; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = velmor::config::sanitizePgURL(in);

  require(out.size() <= in.size(), "longer than the input", in, out);
  require(velmor::config::sanitizePgURL(out) == out, "not idempotent", in, out);

  const std::size_t q = in.find('?');
  if (q == std::string_view::npos) {
    require(out == in, "changed a text without \"?\"", in, out);
    return 0;
  }
  require(std::string_view(out).substr(0, q) == in.substr(0, q), "changed the text before \"?\"",
          in, out);

  std::string expected(in.substr(0, q));
  bool anyDropped = false;
  bool first = true;
  for (std::string_view piece : queryPieces(in.substr(q + 1))) {
    if (dropped(piece)) {
      anyDropped = true;
      continue;
    }
    expected += first ? '?' : '&';
    expected += piece;
    first = false;
  }
  if (!anyDropped) require(out == in, "changed although nothing is dropped", in, out);
  require(out == expected, "not the kept pieces in order", in, out);
  return 0;
}
