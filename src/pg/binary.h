// Decoders for one field of a PostgreSQL result in binary format (network byte order). Each
// decoder accepts the column types that may feed one kind of target value and turns everything
// else -- NULL, an unsupported type, a malformed or out-of-range value -- into an error text.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/instant.h"
#include "util/result.h"

namespace velmor::pg {

// Built-in type OIDs (pg_type.oid); they are fixed across PostgreSQL versions.
inline constexpr uint32_t kBoolOid = 16;
inline constexpr uint32_t kByteaOid = 17;
inline constexpr uint32_t kNameOid = 19;
inline constexpr uint32_t kInt8Oid = 20;
inline constexpr uint32_t kInt2Oid = 21;
inline constexpr uint32_t kInt4Oid = 23;
inline constexpr uint32_t kTextOid = 25;
inline constexpr uint32_t kFloat4Oid = 700;
inline constexpr uint32_t kFloat8Oid = 701;
inline constexpr uint32_t kBpcharOid = 1042;
inline constexpr uint32_t kVarcharOid = 1043;
inline constexpr uint32_t kDateOid = 1082;
inline constexpr uint32_t kTimestampOid = 1114;
inline constexpr uint32_t kTimestamptzOid = 1184;
inline constexpr uint32_t kNumericOid = 1700;
inline constexpr uint32_t kUuidOid = 2950;
// Types created in a database (enums among them) get OIDs from here up.
inline constexpr uint32_t kFirstUserOid = 16384;

// One field as libpq hands it over. len == -1 means NULL (data is then unused).
struct Field {
  uint32_t oid;
  const char* data;
  int32_t len;
};

// Room for a text that has to be produced rather than borrowed from the row: a uuid (36
// characters) or an integer in decimal (at most 20).
struct TextScratch {
  char buf[48];
};

// The field's characters. Borrowed from the field for character and enum types, written into
// `scratch` for uuid and integers; either way valid only as long as both of those are.
Result<std::string_view> decodeText(const Field& f, TextScratch& scratch);
// float8, float4 (widened exactly), int2/4/8, numeric (nearest double; NaN and the infinities
// carried over).
Result<double> decodeDouble(const Field& f);
// int2/4/8; numeric, float4 and float8 only when whole and within the signed 64-bit range.
Result<int64_t> decodeInt(const Field& f);
// timestamp (wall clock read as UTC), timestamptz (the instant, written in local time), date
// (midnight UTC). Infinite values and values beyond the microsecond range of int64 fail.
Result<velmor::Instant> decodeInstant(const Field& f);

}  // namespace velmor::pg
