// The few messages of PostgreSQL's extended-query protocol the service speaks itself: building the
// statement's Parse, Bind, Describe, Execute and Sync, and reading the server's replies straight
// from a receive buffer, so that a row costs no allocation and no copy.
#pragma once

#include "pg/binary.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::pg::wire {

// Parse (only when `parse`; for a named statement preceded by a Close of that name, so that a
// statement the server still holds is replaced), Bind with text parameters and binary results,
// Describe of the portal, Execute, Sync. `serial` gives Execute a row limit (kSerialRowLimit, far
// above any result): the server runs a plan that may be fetched from again without parallel
// workers; a result that reached it would end in PortalSuspended instead of CommandComplete.
inline constexpr uint32_t kSerialRowLimit = 0x7fffffff;
std::string executeMessages(bool parse, std::string_view statementName, std::string_view sql,
                            std::span<const std::optional<std::string>> params,
                            bool serial = false);

struct Message {
  char type;
  std::string_view body;
};

// A receive buffer that hands out whole backend messages.
class MessageBuffer {
 public:
  // Takes no memory until the first read.
  explicit MessageBuffer(std::size_t initial = 128 * 1024) : initial_(initial) {}
  // The next complete message, or nullopt when more bytes are needed. A message claiming an
  // impossible length sets `malformed`.
  std::optional<Message> next();
  // Room for the next read (at least `minimum` bytes; grows for a message larger than the buffer).
  std::span<char> prepare();
  void commit(std::size_t n) { end_ += n; }
  bool malformed() const { return malformed_; }
  void reset() {
    begin_ = end_ = needed_ = 0;
    malformed_ = false;
  }
  // Gives back memory a very large message made the buffer take.
  void trim();

 private:
  std::size_t initial_;
  std::vector<char> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t needed_ = 0;  // size of the incomplete message at begin_, when known
  bool malformed_ = false;
};

// The type OIDs of the columns a RowDescription announces; nullopt when malformed.
std::optional<std::vector<uint32_t>> columnTypes(std::string_view body);
// Fills `fields` with the columns of a DataRow (views into the message); false when malformed or
// when the column count differs from `types`.
bool dataRow(std::string_view body, std::span<const uint32_t> types, std::vector<Field>& fields);
// "ERROR: message (SQLSTATE code)" from an ErrorResponse.
std::string errorText(std::string_view body);
// The name and value of a ParameterStatus; nullopt when malformed.
std::optional<std::pair<std::string_view, std::string_view>> parameterStatus(std::string_view body);

}  // namespace velmor::pg::wire
