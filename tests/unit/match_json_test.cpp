/*
 * Checks encodeMatches, which turns a list of matches into one JSON array ending in a newline, or
 * into an error when a value cannot be written. The tests start from the same two sample matches:
 * one compares the whole document, and the others spoil fields and expect a message naming the
 * zero-based match index, the field and the bad value.
 */
#include "matching/match_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velmor::matching {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The LL suffix makes the scaling to microseconds 64-bit; the product would overflow a 32-bit int.
constexpr int64_t kMay1st0830Utc = 1746088200LL * 1000000;  // 2025-05-01T08:30:00Z
constexpr int64_t kYear10000 = 253402300800LL * 1000000;    // 10000-01-01T00:00:00Z
constexpr int64_t kYear0 = -62167219200LL * 1000000;        // 0000-01-01T00:00:00Z

std::vector<MatchResponse> twoMatches() {
  MatchResponse first;
  first.RideID = "ride-1";
  // The initialisers are positional: id, name, avatar, vehicle model, plate. All are text, so
  // swapping two would still compile and only show up in the document comparison.
  first.Driver = {"u-1", "Anna <A&B>", "", "Xiaomi Scooter Pro 4", ""};
  first.OriginName = "Porta \"Nuova\"";
  first.DestName = "Lingotto\n";
  first.Price = 25.25;
  first.PriceShare = 12.63;
  first.MatchPercentage = 97;
  first.OriginDistanceM = 750;
  first.DestDistanceM = 0;
  first.StartTime = {kMay1st0830Utc, false};

  MatchResponse second;
  second.RideID = "ride-2";
  second.Driver = {"u-2", "Bruno", "https://cdn.example/a.png", "Fiat 500", "AB123CD"};
  second.OriginName = "Zürich HB";
  second.DestName = "Bern\\West";
  // The two prices straddle the switch to exponent form: 1e21 is written 1e+21, while 5e20 is
  // written out as 21 digits.
  second.Price = 1e21;
  second.PriceShare = 5e20;
  second.MatchPercentage = 80;
  second.OriginDistanceM = 3000;
  second.DestDistanceM = 2999.9;
  second.StartTime = {kYear0 + 123456, false};
  return {first, second};
}

TEST(EncodeMatches, EmptyListIsEmptyArray) {
  const Result<std::string> body = encodeMatches({});
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "[]\n");
}

TEST(EncodeMatches, WholeDocumentByteForByte) {
  const Result<std::string> body = encodeMatches(twoMatches());
  ASSERT_TRUE(body.ok()) << body.error();
  const std::string expected =
      R"([{"rideId":"ride-1","driver":{"id":"u-1","name":"Anna \u003cA\u0026B\u003e","avatar":"",)"
      R"("vehicleModel":"Xiaomi Scooter Pro 4","vehiclePlate":""},"originName":"Porta \"Nuova\"",)"
      R"("destName":"Lingotto\n","price":25.25,"priceShare":12.63,"matchPercentage":97,)"
      R"("originDistanceMeters":750,"destDistanceMeters":0,"startTime":"2025-05-01T08:30:00Z"},)"
      R"({"rideId":"ride-2","driver":{"id":"u-2","name":"Bruno",)"
      R"("avatar":"https://cdn.example/a.png","vehicleModel":"Fiat 500","vehiclePlate":"AB123CD"},)"
      R"("originName":"Zürich HB","destName":"Bern\\West","price":1e+21,)"
      R"("priceShare":500000000000000000000,"matchPercentage":80,"originDistanceMeters":3000,)"
      R"("destDistanceMeters":2999.9,"startTime":"0000-01-01T00:00:00.123456Z"}])"
      "\n";
  EXPECT_EQ(*body, expected);
}

TEST(EncodeMatches, UnwritableValueFailsTheWholeList) {
  struct Case {
    std::function<void(MatchResponse&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {[](MatchResponse& m) { m.Price = kNaN; }, "match 1: price is NaN"},
      {[](MatchResponse& m) { m.PriceShare = kInf; }, "match 1: priceShare is +Inf"},
      {[](MatchResponse& m) { m.OriginDistanceM = -kInf; },
       "match 1: originDistanceMeters is -Inf"},
      {[](MatchResponse& m) { m.DestDistanceM = kNaN; }, "match 1: destDistanceMeters is NaN"},
      {[](MatchResponse& m) {
         m.StartTime = {kYear10000, false};
       },
       "match 1: startTime year 10000 outside 0..9999"},
      {[](MatchResponse& m) {
         m.StartTime = {kYear0 - 1, false};
       },
       "match 1: startTime year -1 outside 0..9999"},
  };
  for (const Case& c : cases) {
    // A fresh list for each case keeps one spoiled field from carrying over and hiding the next
    // error.
    std::vector<MatchResponse> matches = twoMatches();
    c.spoil(matches[1]);
    const Result<std::string> body = encodeMatches(matches);
    ASSERT_FALSE(body.ok()) << c.error;
    EXPECT_EQ(body.error(), c.error);
  }
}

// Both matches are unwritable. Price precedes destDistanceMeters within a match, yet match 0 is
// reported, so list order decides before field order.
TEST(EncodeMatches, FirstUnwritableMatchIsNamed) {
  std::vector<MatchResponse> matches = twoMatches();
  matches[0].DestDistanceM = kNaN;
  matches[1].Price = kNaN;
  const Result<std::string> body = encodeMatches(matches);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "match 0: destDistanceMeters is NaN");
}

}  // namespace
}  // namespace velmor::matching
