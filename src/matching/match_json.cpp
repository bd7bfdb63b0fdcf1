/*
 * Builds one JSON text from a list of matches by alternating constant key fragments with encoded
 * values in a single string. A sizing pass reserves the memory first, then a loop appends the
 * matches in list order. The fragments carry the punctuation between values, so the append order
 * is what keeps the JSON well formed. When a double or the start time cannot be written, the loop
 * stops there and returns an error from one of two helpers.
 */
#include "matching/match_json.h"

#include <cmath>
#include <string_view>

#include "json/writer.h"

namespace velmor::matching {
namespace {

using namespace std::string_view_literals;

// The fixed text around each value, in wire order.
constexpr std::string_view kRideId = R"({"rideId":)"sv;
// Opens the nested driver object, which stays open until kOriginName, whose text begins with the
// closing brace. Moving or dropping one without the other unbalances the JSON.
constexpr std::string_view kDriverId = R"(,"driver":{"id":)"sv;
constexpr std::string_view kName = R"(,"name":)"sv;
constexpr std::string_view kAvatar = R"(,"avatar":)"sv;
constexpr std::string_view kVehicleModel = R"(,"vehicleModel":)"sv;
constexpr std::string_view kVehiclePlate = R"(,"vehiclePlate":)"sv;
constexpr std::string_view kOriginName = R"(},"originName":)"sv;
constexpr std::string_view kDestName = R"(,"destName":)"sv;
constexpr std::string_view kPrice = R"(,"price":)"sv;
constexpr std::string_view kPriceShare = R"(,"priceShare":)"sv;
constexpr std::string_view kMatchPercentage = R"(,"matchPercentage":)"sv;
constexpr std::string_view kOriginDistance = R"(,"originDistanceMeters":)"sv;
constexpr std::string_view kDestDistance = R"(,"destDistanceMeters":)"sv;
constexpr std::string_view kStartTime = R"(,"startTime":)"sv;

// Keys, the separating comma, the closing brace, the quotes of seven texts, and generous room for
// five doubles (at most 24 characters each), the percentage and the quoted instant.
constexpr size_t kPerMatchFixed =
    kRideId.size() + kDriverId.size() + kName.size() + kAvatar.size() + kVehicleModel.size() +
    kVehiclePlate.size() + kOriginName.size() + kDestName.size() + kPrice.size() +
    kPriceShare.size() + kMatchPercentage.size() + kOriginDistance.size() + kDestDistance.size() +
    kStartTime.size() + 2 + 7 * 2 + 5 * 24 + 2 + 40;

// The result only sizes the reservation, so a wrong estimate costs memory or a regrowth, not
// correctness. An empty list gives 3, exactly the length of "[]\n".
size_t estimatedSize(const std::vector<MatchResponse>& matches) {
  size_t size = 3;  // "[", "]", "\n"
  for (const MatchResponse& m : matches) {
    // Texts are counted unescaped: escapes are rare in names, and a rare regrowth is cheap.
    size += kPerMatchFixed + m.RideID.size() + m.Driver.ID.size() + m.Driver.Name.size() +
            m.Driver.Avatar.size() + m.Driver.VehicleModel.size() + m.Driver.VehiclePlate.size() +
            m.OriginName.size() + m.DestName.size();
  }
  return size;
}

// Call only with a value that is not finite: the test looks at NaN and then the sign, so 5.0 would
// be reported as +Inf. The index counts from zero, so "match 3" is the fourth element.
Error doubleError(size_t index, std::string_view field, double v) {
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error{"match " + std::to_string(index) + ": " + std::string(field) + " is " + what};
}

// Call only after the instant was refused, since the year is not tested again here. A year of
// 10000 in the first match gives "match 0: startTime year 10000 outside 0..9999".
Error startTimeError(size_t index, Instant t) {
  const std::optional<int64_t> year = json::instantYear(t);
  std::string message = "match " + std::to_string(index) + ": startTime ";
  if (year) {
    message += "year " + std::to_string(*year) + " outside 0..9999";
  } else {
    message += "has no offset in the local time zone";
  }
  return Error{std::move(message)};
}

}  // namespace

Result<std::string> encodeMatches(const std::vector<MatchResponse>& matches) {
  std::string out;
  out.reserve(estimatedSize(matches));
  out.push_back('[');
  for (size_t i = 0; i < matches.size(); ++i) {
    const MatchResponse& m = matches[i];
    if (i != 0) out.push_back(',');
    out.append(kRideId);
    json::appendString(out, m.RideID);
    out.append(kDriverId);
    json::appendString(out, m.Driver.ID);
    out.append(kName);
    json::appendString(out, m.Driver.Name);
    out.append(kAvatar);
    json::appendString(out, m.Driver.Avatar);
    out.append(kVehicleModel);
    json::appendString(out, m.Driver.VehicleModel);
    out.append(kVehiclePlate);
    json::appendString(out, m.Driver.VehiclePlate);
    out.append(kOriginName);
    json::appendString(out, m.OriginName);
    out.append(kDestName);
    json::appendString(out, m.DestName);
    out.append(kPrice);
    // Returning here discards the partly written text in `out`, so a caller never receives a
    // truncated array.
    if (!json::appendDouble(out, m.Price)) return doubleError(i, "price", m.Price);
    out.append(kPriceShare);
    if (!json::appendDouble(out, m.PriceShare)) return doubleError(i, "priceShare", m.PriceShare);
    out.append(kMatchPercentage);
    // An integer has no NaN or infinite form, so this value needs no failure branch.
    json::appendInt(out, m.MatchPercentage);
    out.append(kOriginDistance);
    if (!json::appendDouble(out, m.OriginDistanceM)) {
      return doubleError(i, "originDistanceMeters", m.OriginDistanceM);
    }
    out.append(kDestDistance);
    if (!json::appendDouble(out, m.DestDistanceM)) {
      return doubleError(i, "destDistanceMeters", m.DestDistanceM);
    }
    out.append(kStartTime);
    if (!json::appendInstant(out, m.StartTime)) return startTimeError(i, m.StartTime);
    out.push_back('}');
  }
  out.append("]\n"sv);
  return out;
}

}  // namespace velmor::matching
