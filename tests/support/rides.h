// A database of its own on the test cluster with the wider system's tables and four rides, for
// end-to-end tests that search through the service binary.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace velmor::testing {

// The password of the test cluster's role (scripts/pg-cluster.sh sets it).
inline constexpr const char* kTestPassword = "velmor-test-pw";
// Both seeded rides near Berlin lie within the radius of this trip; the others do not.
inline constexpr const char* kSearch =
    "/matching/find?originLat=52.525&originLng=13.41&destLat=52.51&destLng=13.37";

std::string pgUrl(int port, const std::string& database, const std::string& appName = "",
                  const std::string& password = kTestPassword);
// A name no other test process or earlier call uses.
std::string uniqueName(const std::string& prefix);

// The project's tables and four rides: two near Berlin that the trip above matches, one far away
// and one that is not open.
void seedRides(PGconn* conn);

// A seeded database on the test cluster, dropped afterwards.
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
