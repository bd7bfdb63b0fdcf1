// The records a match search moves through the service: the candidate row as read from the
// database, and the match that goes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/instant.h"

namespace velmor::matching {

// One candidate row. Texts borrow from the row being read (or from the conversion's scratch
// space): they stay valid only while that row is current.
struct Ride {
  std::string_view ID;
  std::string_view DriverID;
  std::string_view OriginName;
  double OriginLat = 0;
  double OriginLng = 0;
  std::string_view DestName;
  double DestLat = 0;
  double DestLng = 0;
  double Price = 0;
  int64_t Seats = 0;
  Instant StartTime;
  std::string_view Status;
};

// A ride row with the driver's and the verified vehicle's values read beside it.
struct CandidateRow {
  Ride ride;
  std::string_view driverName;
  std::optional<std::string_view> driverAvatar;
  std::optional<std::string_view> vModel;
  std::optional<std::string_view> vPlate;
};

struct DriverInfo {
  std::string ID;
  std::string Name;
  std::string Avatar;
  std::string VehicleModel;
  std::string VehiclePlate;
};

// One element of the match list; field order is the key order on the wire.
struct MatchResponse {
  std::string RideID;
  DriverInfo Driver;
  std::string OriginName;
  std::string DestName;
  double Price = 0;
  double PriceShare = 0;
  int64_t MatchPercentage = 0;
  double OriginDistanceM = 0;
  double DestDistanceM = 0;
  Instant StartTime;
};

}  // namespace velmor::matching
