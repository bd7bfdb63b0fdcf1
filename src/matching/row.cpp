#include "matching/row.h"

#include <optional>
#include <string>

namespace velmor::matching {

namespace {

using pg::Field;

// The candidate query's select list, by position.
constexpr const char* kColumnNames[kCandidateColumns] = {
    "r.id",
    "r.\"driverId\"",
    "r.\"originName\"",
    "r.\"originLat\"",
    "r.\"originLng\"",
    "r.\"destName\"",
    "r.\"destLat\"",
    "r.\"destLng\"",
    "r.price",
    "r.\"availableSeats\"",
    "r.\"startTime\"",
    "r.status",
    "u.name",
    "u.avatar",
    "v.model",
    "v.plate",
};

// Converts columns in order and remembers the first failure.
class Converter {
 public:
  Converter(std::span<const Field, kCandidateColumns> fields, RowScratch& scratch)
      : fields_(fields), scratch_(scratch) {}

  // Each step does nothing once a column has failed: the row is lost as a whole.
  void text(int pos, std::string_view& out) {
    if (!failed()) take(pos, pg::decodeText(fields_[pos], scratch_.text[pos]), out);
  }
  void optionalText(int pos, std::optional<std::string_view>& out) {
    if (failed()) return;
    if (fields_[pos].len == -1) {
      out.reset();
      return;
    }
    take(pos, pg::decodeText(fields_[pos], scratch_.text[pos]), out.emplace());
  }
  void real(int pos, double& out) {
    if (!failed()) take(pos, pg::decodeDouble(fields_[pos]), out);
  }
  void integer(int pos, int64_t& out) {
    if (!failed()) take(pos, pg::decodeInt(fields_[pos]), out);
  }
  void instant(int pos, Instant& out) {
    if (!failed()) take(pos, pg::decodeInstant(fields_[pos]), out);
  }

  bool failed() const { return failedAt_ >= 0; }
  Error error() const {
    return Error{"column " + std::to_string(failedAt_) + " (" + kColumnNames[failedAt_] +
                 "): " + reason_};
  }

 private:
  template <class T>
  void take(int pos, Result<T> r, T& out) {
    if (!r) {
      failedAt_ = pos;
      reason_ = r.error();
      return;
    }
    out = *r;
  }

  std::span<const Field, kCandidateColumns> fields_;
  RowScratch& scratch_;
  int failedAt_ = -1;
  std::string reason_;
};

}  // namespace

Result<CandidateRow> convertRow(std::span<const Field, kCandidateColumns> fields,
                                RowScratch& scratch) {
  CandidateRow row;
  Ride& r = row.ride;
  Converter c(fields, scratch);
  c.text(0, r.ID);
  c.text(1, r.DriverID);
  c.text(2, r.OriginName);
  c.real(3, r.OriginLat);
  c.real(4, r.OriginLng);
  c.text(5, r.DestName);
  c.real(6, r.DestLat);
  c.real(7, r.DestLng);
  c.real(8, r.Price);
  c.integer(9, r.Seats);
  c.instant(10, r.StartTime);
  c.text(11, r.Status);
  c.text(12, row.driverName);
  c.optionalText(13, row.driverAvatar);
  c.optionalText(14, row.vModel);
  c.optionalText(15, row.vPlate);
  if (c.failed()) return c.error();
  return row;
}

}  // namespace velmor::matching
