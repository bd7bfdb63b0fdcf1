// The rides the end-to-end suites seed into a database of their own, the search that tells them
// apart, and the names and ports those suites make up for their runs.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

#include "support/service.h"

namespace velmor::testing {

// The password of the test cluster's "velmor" role.
constexpr const char* kTestPassword = "velmor-test-pw";
// Both seeded rides near Berlin lie within the radius of this trip; the others do not.
constexpr const char* kNearRidesSearch =
    "/matching/find?originLat=52.525&originLng=13.41&destLat=52.51&destLng=13.37";
constexpr const char* kDatabaseFailedBody = "{\"error\": \"Database query failed\"}\n";

// The project's tables and four rides: two near Berlin that the search above matches, one far
// away and one that is not open.
void seedRides(PGconn* conn);
// A whole match list with both near rides and neither of the others.
bool holdsBothNearRides(const std::string& body);
bool isDatabaseFailure(const std::optional<HttpResponse>& reply);

// A database of its own on the test cluster, seeded with the rides above, dropped afterwards.
class SeededDatabase {
 public:
  explicit SeededDatabase(const std::string& prefix);
  ~SeededDatabase();
  SeededDatabase(const SeededDatabase&) = delete;
  SeededDatabase& operator=(const SeededDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A URL for the "velmor" role on loopback, with application_name when `appName` is given.
std::string pgUrl(int port, const std::string& database, const std::string& appName = "",
                  const std::string& password = kTestPassword);
std::string readTextFile(const std::string& path);
// prefix_<pid>_<serial>: unique within the machine, usable as a database or application name.
std::string uniqueName(const std::string& prefix);
// A TCP port on loopback that nothing listens on right now.
int freeLoopbackPort();

}  // namespace velmor::testing
