// Reading the service's answers and writing fixtures: a match list as a multiset of its match
// objects (neither search mode fixes the database's row order), and SQL literals.
#pragma once

#include <string>
#include <vector>

namespace velmor::testing {

// Whether `body` is a match list: "[...]" and a line feed.
bool isMatchList(const std::string& body);
// The match objects of a list body, sorted; a failure of the running test when `body` is not a
// list. `},{"rideId":` cannot occur inside a string: its quotes would be escaped.
std::vector<std::string> matchObjects(const std::string& body);

// `s` as an SQL string literal.
std::string sqlQuoted(const std::string& s);

}  // namespace velmor::testing
