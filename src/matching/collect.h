// Turns candidate rows into matches: each row converted as the row reader converts it (a row that
// fails is one "Scan error:" line), measured from both ends of the trip, and kept when both ends
// lie within the search radius. The database searches and the memory search feed it alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matching/haversine.h"
#include "matching/records.h"
#include "matching/region.h"
#include "matching/row.h"
#include "pg/binary.h"

namespace velmor::matching {

class MatchCollector {
 public:
  MatchCollector(const Trip& trip, std::vector<MatchResponse>& matches);

  // One candidate row, its columns in the candidate statement's order.
  void add(std::span<const pg::Field> columns);
  uint64_t rows() const { return rows_; }

 private:
  const DistanceFrom fromOrigin_;
  const DistanceFrom fromDest_;
  std::vector<MatchResponse>& matches_;
  RowScratch scratch_;
  uint64_t rows_ = 0;
};

}  // namespace velmor::matching
