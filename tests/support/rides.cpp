/*
 * Gives a test its own database: a unique name is made, the database is created over an admin
 * connection, and a second connection into it loads the schema and fixed rows. The destructor
 * drops it by the same name, so tests do not share rows.
 */
#include "support/rides.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "support/test_env.h"

namespace velmor::testing {

std::string pgUrl(int port, const std::string& database, const std::string& appName,
                  const std::string& password) {
  std::string url =
      "postgresql://velmor:" + password + "@127.0.0.1:" + std::to_string(port) + "/" + database;
  if (!appName.empty()) url += "?application_name=" + appName;
  return url;
}

std::string uniqueName(const std::string& prefix) {
  // One counter serves all prefixes, and the atomic increment gives concurrent calls different
  // numbers. In process 4711 the first call with "rides" returns rides_4711_0.
  static std::atomic<int> serial{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(serial.fetch_add(1));
}

// Expects a new database, since the tables are created before the rows go in. Drivers are inserted
// ahead of the vehicles and rides that name them. Each ride that should not match fails for its
// own reason: ride-far is open with seats but distant, while ride-full has the coordinates of
// ride-near-1 but no seats and another status.
void seedRides(PGconn* conn) {
  std::ifstream schema(std::string(VELMOR_TEST_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream ss;
  ss << schema.rdbuf();
  execSql(conn, ss.str());
  execSql(conn, R"SQL(
    INSERT INTO "User" (id, email, name, avatar) VALUES
      ('drv-1', 'one@example.com', 'Driver One', NULL),
      ('drv-2', 'two@example.com', 'Driver Two', 'https://img.example/2.png');
    INSERT INTO "Vehicle" (id, "driverId", model, plate, verified) VALUES
      ('veh-1', 'drv-1', 'Cargo Bike', 'B-VZ 1', true);
    INSERT INTO "Ride" (id, "driverId", "originName", "originLat", "originLng", "destName",
                        "destLat", "destLng", price, "availableSeats", "startTime", status) VALUES
      ('ride-near-1', 'drv-1', 'Alexanderplatz', 52.5219, 13.4132, 'Potsdamer Platz', 52.5096,
       13.3759, 12.5, 3, TIMESTAMP '2099-05-01 08:30:00', 'OPEN'),
      ('ride-near-2', 'drv-2', 'Rosenthaler Platz', 52.5297, 13.4015, 'Kulturforum', 52.5087,
       13.3676, 9.99, 1, TIMESTAMP '2099-05-02 17:45:00', 'OPEN'),
      ('ride-far', 'drv-1', 'Marienplatz', 48.1374, 11.5755, 'Olympiapark', 48.1755, 11.5518,
       30, 2, TIMESTAMP '2099-05-01 09:00:00', 'OPEN'),
      ('ride-full', 'drv-2', 'Alexanderplatz', 52.5219, 13.4132, 'Potsdamer Platz', 52.5096,
       13.3759, 12.5, 0, TIMESTAMP '2099-05-01 10:00:00', 'FULL');
  )SQL");
}

// The name goes into SQL unquoted, where PostgreSQL folds it to lower case, but is used as written
// to connect, so the prefix must be a plain lower-case identifier.
SeededDatabase::SeededDatabase(const std::string& prefix) : name_(uniqueName(prefix)) {
  auto admin = connectAdmin();
  execSql(admin.get(), "CREATE DATABASE " + name_);
  auto conn = connectAdmin(name_);
  seedRides(conn.get());
}

SeededDatabase::~SeededDatabase() {
  // A database cannot be dropped from a session inside it, hence the admin connection. FORCE ends
  // sessions still open there, such as those of a running service, which would otherwise make the
  // drop fail.
  auto admin = connectAdmin();
  execSql(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

}  // namespace velmor::testing
