// A database of its own on the test cluster, with the project's tables and four rides, for the
// end-to-end suites that run the service against it and hold or break it from the side.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace velmor::testing {

// The password of the cluster's "velmor" role.
inline constexpr const char* kTestPassword = "velmor-test-pw";
// Both seeded rides near Berlin lie within the radius of this trip; the others do not.
inline constexpr const char* kNearRidesSearch =
    "/matching/find?originLat=52.525&originLng=13.41&destLat=52.51&destLng=13.37";

// A URL for the "velmor" role on loopback, with application_name when `appName` is given.
std::string pgUrl(int port, const std::string& database, const std::string& appName = "",
                  const std::string& password = kTestPassword);
// `prefix` with this process's id and a serial number: a name no other test uses at once.
std::string uniqueName(const std::string& prefix);

// The project's tables and four rides: two near Berlin that kNearRidesSearch matches, one far away
// and one that is not open.
void seedRides(PGconn* conn);
// The body of a full answer to kNearRidesSearch.
bool holdsBothNearRides(const std::string& body);

// A seeded database of its own on the test cluster, named after `prefix`, dropped afterwards.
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

}  // namespace velmor::testing
