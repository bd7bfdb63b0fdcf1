/*
 * Passes each candidate row through a column count check, conversion, a latitude test and the full
 * distances, and appends the survivors to the caller's vector. A row that fails a step is dropped
 * without telling the caller, so one unreadable row does not end a search.
 */
#include "matching/collect.h"

#include "log/log.h"
#include "matching/scoring.h"
#include "metrics/service.h"

#include <string>
#include <string_view>

namespace velmor::matching {

namespace {

constexpr std::string_view kDefaultVehicleModel = "Xiaomi Scooter Pro 4";

// A null vehicle model gets the default and a null plate or avatar becomes empty text; a driver
// without a verified vehicle reaches this through the statement's LEFT JOIN.
MatchResponse fillMatch(const CandidateRow& row, double distOrigin, double distDest) {
  const Ride& ride = row.ride;
  MatchResponse m;
  m.RideID = ride.ID;
  m.Driver.ID = ride.DriverID;
  m.Driver.Name = row.driverName;
  m.Driver.Avatar = row.driverAvatar.value_or(std::string_view{});
  m.Driver.VehicleModel = row.vModel.value_or(kDefaultVehicleModel);
  m.Driver.VehiclePlate = row.vPlate.value_or(std::string_view{});
  m.OriginName = ride.OriginName;
  m.DestName = ride.DestName;
  m.Price = ride.Price;
  m.PriceShare = priceShare(ride.Price);
  m.MatchPercentage = matchPercentage(distOrigin, distDest);
  m.OriginDistanceM = displayDistance(distOrigin);
  m.DestDistanceM = displayDistance(distDest);
  m.StartTime = ride.StartTime;
  return m;
}

}  // namespace

// Keeps a reference to matches, which must outlive the collector; results are added after whatever
// it already holds.
MatchCollector::MatchCollector(const Trip& trip, std::vector<MatchResponse>& matches)
    : fromOrigin_(trip.oLat, trip.oLng, kSearchRadiusM),
      fromDest_(trip.dLat, trip.dLng, kSearchRadiusM),
      matches_(matches) {}

void MatchCollector::add(std::span<const pg::Field> columns) {
  // Counted before the checks, so rows() includes the rows that are then rejected.
  ++rows_;
  if (columns.size() != kCandidateColumns) {
    metrics::scanError();
    log::info("Scan error: expected " + std::to_string(kCandidateColumns) + " columns, got " +
              std::to_string(columns.size()));
    return;
  }
  // A fixed-size span requires exactly this many elements, which the check above ensures.
  std::span<const pg::Field, kCandidateColumns> fields(columns.data(), kCandidateColumns);
  auto row = convertRow(fields, scratch_);
  if (!row) {
    metrics::scanError();
    log::info("Scan error: " + row.error());
    return;
  }
  const Ride& ride = row->ride;
  // Most rows lie far away; their latitude alone rules them out before any trigonometry.
  if (fromOrigin_.beyond(ride.OriginLat) || fromDest_.beyond(ride.DestLat)) return;
  double distOrigin = fromOrigin_.to(ride.OriginLat, ride.OriginLng);
  double distDest = fromDest_.to(ride.DestLat, ride.DestLng);
  if (!withinRadius(distOrigin, distDest)) return;
  matches_.push_back(fillMatch(*row, distOrigin, distDest));
}

}  // namespace velmor::matching
