// The nearby search's statement and parameters for a list of trips, exactly as the service sends
// them with its ride index in place, so that pgbench can run the same statements
// (bench/index-designs.sh).
//   nearby-params SQL_FILE < trips > parameters
// Reads trips, one a line: number, origin latitude, origin longitude, destination latitude,
// destination longitude (white space between). Writes, per trip, its number and the parameters
// after the first (the time threshold, which pgbench supplies), separated by tabs, and writes
// the statement to SQL_FILE. The statement depends on how many face rectangles a trip needs; all
// trips must need the same statement (true of trips away from the edges of the cube's faces).
#include "matching/nearby_statements.h"
#include "matching/region.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace velmor::matching;
  if (argc != 2) {
    std::cerr << "usage: nearby-params SQL_FILE < trips > parameters\n";
    return 2;
  }
  std::string name;
  std::string sql;
  long i = 0;
  Trip trip;
  while (std::cin >> i >> trip.oLat >> trip.oLng >> trip.dLat >> trip.dLng) {
    const CandidateStatement s = nearbyStatement(nearbyRegion(trip), true, 0);
    if (name.empty()) {
      name = s.statement.name;
      sql = s.statement.sql;
    } else if (s.statement.name != name) {
      std::cerr << "nearby-params: trip " << i << " needs statement " << s.statement.name
                << ", the trips before it " << name << "\n";
      return 1;
    }
    std::cout << i;
    for (std::size_t p = 1; p < s.params.size(); ++p) {
      std::cout << '\t' << (s.params[p] ? *s.params[p] : std::string("\\N"));
    }
    std::cout << '\n';
  }
  if (!std::cin.eof()) {
    std::cerr << "nearby-params: a line after trip " << i << " is not five numbers\n";
    return 1;
  }
  if (name.empty()) {
    std::cerr << "nearby-params: no trips\n";
    return 1;
  }
  std::ofstream out(argv[1]);
  out << sql;
  if (!out) {
    std::cerr << "nearby-params: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
