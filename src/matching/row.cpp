#include "matching/row.h"

#include <bit>
#include <cstring>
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

// The column types a well-kept database has, decoded without the general decoders' error
// plumbing. Anything else (NULL where a value is needed, another type, an odd length, a value at
// the edge of a range) returns false, and the general path decodes the row instead: it gives the
// same values and produces the failure texts.
namespace fast {

constexpr int64_t kPgEpochUnixMicros = 946'684'800'000'000;  // 2000-01-01 in Unix microseconds
constexpr int64_t kSafeMicros = int64_t{1} << 62;             // far from overflow and infinity

uint64_t be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

uint32_t be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

bool text(const Field& f, std::string_view& out) {
  if (f.len < 0) return false;
  switch (f.oid) {
    case pg::kTextOid:
    case pg::kVarcharOid:
    case pg::kBpcharOid:
    case pg::kNameOid:
      break;
    default:
      if (f.oid < pg::kFirstUserOid) return false;  // an enum travels as its label
  }
  out = std::string_view(f.data, static_cast<std::size_t>(f.len));
  return true;
}

bool optionalText(const Field& f, std::optional<std::string_view>& out) {
  if (f.len == -1) {
    out.reset();
    return true;
  }
  return text(f, out.emplace());
}

bool real(const Field& f, double& out) {
  if (f.oid != pg::kFloat8Oid || f.len != 8) return false;
  out = std::bit_cast<double>(be64(f.data));
  return true;
}

bool integer(const Field& f, int64_t& out) {
  if (f.oid == pg::kInt4Oid && f.len == 4) {
    out = static_cast<int32_t>(be32(f.data));
    return true;
  }
  if (f.oid == pg::kInt8Oid && f.len == 8) {
    out = static_cast<int64_t>(be64(f.data));
    return true;
  }
  return false;
}

bool instant(const Field& f, Instant& out) {
  if ((f.oid != pg::kTimestampOid && f.oid != pg::kTimestamptzOid) || f.len != 8) return false;
  auto pgMicros = static_cast<int64_t>(be64(f.data));
  if (pgMicros >= kSafeMicros || pgMicros <= -kSafeMicros) return false;
  out = Instant{pgMicros + kPgEpochUnixMicros, f.oid == pg::kTimestamptzOid};
  return true;
}

bool convert(std::span<const Field, kCandidateColumns> f, CandidateRow& row) {
  Ride& r = row.ride;
  return text(f[0], r.ID) && text(f[1], r.DriverID) && text(f[2], r.OriginName) &&
         real(f[3], r.OriginLat) && real(f[4], r.OriginLng) && text(f[5], r.DestName) &&
         real(f[6], r.DestLat) && real(f[7], r.DestLng) && real(f[8], r.Price) &&
         integer(f[9], r.Seats) && instant(f[10], r.StartTime) && text(f[11], r.Status) &&
         text(f[12], row.driverName) && optionalText(f[13], row.driverAvatar) &&
         optionalText(f[14], row.vModel) && optionalText(f[15], row.vPlate);
}

}  // namespace fast

}  // namespace

Result<CandidateRow> convertRow(std::span<const Field, kCandidateColumns> fields,
                                RowScratch& scratch) {
  CandidateRow row;
  if (fast::convert(fields, row)) return row;
  row = CandidateRow{};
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
