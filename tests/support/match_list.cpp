/*
 * Checks a body by its first and last characters and cuts it by text search, without parsing JSON.
 * Sorting makes two lists comparable whatever their row order, and repeated objects are kept.
 */
#include "support/match_list.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::testing {

bool isMatchList(const std::string& body) {
  // The shortest list, "[]" and a line feed, has 3 bytes.
  return body.size() >= 3 && body.front() == '[' && body.compare(body.size() - 2, 2, "]\n") == 0;
}

std::vector<std::string> matchObjects(const std::string& body) {
  std::vector<std::string> out;
  if (!isMatchList(body)) {
    ADD_FAILURE() << "not a match list: " << body;
    return out;
  }
  std::string inner = body.substr(1, body.size() - 3);
  if (inner.empty()) return out;
  const std::string boundary = R"(},{"rideId":)";
  std::size_t from = 0;
  for (std::size_t at; (at = inner.find(boundary, from)) != std::string::npos; from = at + 2) {
    // The cut keeps the closing brace and skips the comma. In {"rideId":1},{"rideId":2} the
    // boundary is at 11, so the first piece is 12 characters and the next starts at 13.
    out.push_back(inner.substr(from, at + 1 - from));
  }
  out.push_back(inner.substr(from));
  std::sort(out.begin(), out.end());
  return out;
}

std::string sqlQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Doubles each single quote: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace velmor::testing
