/*
 * Rebuilds the URL in one pass: the head is copied, then each kept piece is appended behind its
 * own separator, so a dropped piece leaves no stray "&" behind.
 */
#include "config/sanitize.h"

namespace velmor::config {

std::string sanitizePgURL(std::string_view url) {
  const size_t qIdx = url.find('?');
  if (qIdx == std::string_view::npos) return std::string(url);

  const std::string_view query = url.substr(qIdx + 1);
  std::string out(url.substr(0, qIdx));
  out.reserve(url.size());
  bool firstKept = true;
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty() && !piece.starts_with("schema=")) {
      // The first kept piece brings the "?" back: "u?schema=a&b=1" becomes "u?b=1".
      out += firstKept ? '?' : '&';
      out += piece;
      firstKept = false;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace velmor::config
