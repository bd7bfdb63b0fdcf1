/*
 * Encodes one parameterized query as PostgreSQL extended-protocol messages and decodes what the
 * server sends back. The messages for a query go into a single string, ending in the Sync that
 * closes the exchange. Incoming bytes land in the space `prepare()` returns, `next()` cuts them
 * into messages, and the functions at the end decode message bodies. Messages and fields are views
 * into the buffer, not copies, so use them up before calling `prepare()` or `trim()`, which may
 * move or free the bytes.
 */
#include "pg/wire.h"

#include <algorithm>
#include <cstring>

namespace velmor::pg::wire {

namespace {

void putInt32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void putInt16(std::string& out, uint16_t v) {
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}

void putCString(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

uint32_t getInt32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

uint16_t getInt16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

// Writes a message: type byte, then its length (counting itself) once the body is known.
template <class Body>
void message(std::string& out, char type, Body&& body) {
  out.push_back(type);
  // An offset, not a pointer, because `body` may make the string reallocate.
  std::size_t lengthAt = out.size();
  putInt32(out, 0);
  body();
  // The count starts at the length field, so it leaves out the type byte: an empty body gives 4.
  uint32_t len = static_cast<uint32_t>(out.size() - lengthAt);
  std::string patch;
  putInt32(patch, len);
  std::memcpy(out.data() + lengthAt, patch.data(), 4);
}

}  // namespace

std::string executeMessages(bool parse, std::string_view statementName, std::string_view sql,
                            std::span<const std::optional<std::string>> params, bool serial) {
  std::string out;
  out.reserve(64 + (parse ? sql.size() : 0) + params.size() * 40);
  // Parse fails if a named statement already exists, while closing an unknown name is no error.
  // The unnamed statement is simply replaced, so it needs no Close.
  if (parse && !statementName.empty()) {
    message(out, 'C', [&] {
      out.push_back('S');
      putCString(out, statementName);
    });
  }
  if (parse) {
    message(out, 'P', [&] {
      putCString(out, statementName);
      putCString(out, sql);
      putInt16(out, 0);  // parameter types: the server infers them
    });
  }
  message(out, 'B', [&] {
    putCString(out, "");  // unnamed portal
    putCString(out, statementName);
    putInt16(out, 0);  // every parameter in text format
    putInt16(out, static_cast<uint16_t>(params.size()));
    for (const auto& p : params) {
      if (!p) {
        // No bytes follow a NULL; an empty string is sent as length 0 instead.
        putInt32(out, 0xffffffffu);  // -1: NULL
        continue;
      }
      putInt32(out, static_cast<uint32_t>(p->size()));
      out.append(*p);
    }
    putInt16(out, 1);  // one result format for every column:
    putInt16(out, 1);  // binary
  });
  message(out, 'D', [&] {
    out.push_back('P');
    putCString(out, "");
  });
  message(out, 'E', [&] {
    putCString(out, "");
    // With a non-zero limit PostgreSQL runs the plan without parallel workers.
    putInt32(out, serial ? kSerialRowLimit : 0);  // 0: no row limit
  });
  message(out, 'S', [] {});
  return out;
}

std::optional<Message> MessageBuffer::next() {
  std::size_t avail = end_ - begin_;
  // Type byte plus four length bytes, the least that tells the message size.
  if (avail < 5) return std::nullopt;
  const char* p = data_.data() + begin_;
  uint32_t len = getInt32(p + 1);
  if (len < 4 || len > (1u << 30)) {
    malformed_ = true;
    return std::nullopt;
  }
  std::size_t total = std::size_t{len} + 1;
  // `begin_` stays put, so the same message is tried again once more bytes are in; `needed_` tells
  // `prepare()` how much room it takes.
  if (avail < total) {
    needed_ = total;
    return std::nullopt;
  }
  begin_ += total;
  needed_ = 0;
  return Message{p[0], std::string_view(p + 5, len - 4)};
}

std::span<char> MessageBuffer::prepare() {
  // Keep the unread tail at the front, then make sure the incomplete message fits.
  if (begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With the tail at offset 0, `needed_` compares directly with the buffer size. At least 4096
  // bytes are free afterwards, so the span is never empty.
  std::size_t want = std::max({needed_, end_ + 4096, initial_});
  if (want > data_.size()) data_.resize(std::max(want, data_.size() * 2));
  return std::span<char>(data_.data() + end_, data_.size() - end_);
}

void MessageBuffer::trim() {
  // Shrinks only when the unread bytes fit the initial size: with `initial_` 8192, a buffer above
  // 32768 bytes holding at most 8192 unread.
  if (data_.size() > 4 * initial_ && end_ - begin_ <= initial_) {
    std::vector<char> smaller(initial_);
    std::memcpy(smaller.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_.swap(smaller);
  }
}

std::optional<std::vector<uint32_t>> columnTypes(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  const char* p = body.data();
  const char* end = p + body.size();
  uint16_t n = getInt16(p);
  p += 2;
  std::vector<uint32_t> types;
  types.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr || end - (nul + 1) < 18) return std::nullopt;
    p = nul + 1;
    // table oid (4), column number (2), type oid (4), type size (2), type modifier (4), format (2)
    types.push_back(getInt32(p + 6));
    p += 18;
  }
  return types;
}

bool dataRow(std::string_view body, std::span<const uint32_t> types, std::vector<Field>& fields) {
  if (body.size() < 2) return false;
  const char* p = body.data();
  const char* end = p + body.size();
  uint16_t n = getInt16(p);
  p += 2;
  if (n != types.size()) return false;
  fields.resize(n);
  for (uint16_t i = 0; i < n; ++i) {
    if (end - p < 4) return false;
    int32_t len = static_cast<int32_t>(getInt32(p));
    p += 4;
    // -1 marks NULL and has no bytes; other negative lengths are rejected.
    if (len < -1 || (len > 0 && end - p < len)) return false;
    // Points into `body`; NULL shows only in the length, as the pointer is set either way.
    fields[i] = Field{types[i], p, len};
    if (len > 0) p += len;
  }
  // Leftover bytes make the row invalid too.
  return p == end;
}

std::string errorText(std::string_view body) {
  std::string_view severity, localized, code, primary;
  std::size_t i = 0;
  while (i < body.size() && body[i] != '\0') {
    char field = body[i++];
    std::size_t nul = body.find('\0', i);
    if (nul == std::string_view::npos) break;
    std::string_view value = body.substr(i, nul - i);
    i = nul + 1;
    switch (field) {
      case 'V': severity = value; break;
      case 'S': localized = value; break;
      case 'C': code = value; break;
      case 'M': primary = value; break;
      default: break;
    }
  }
  // 'V' is the untranslated severity, which older servers don't send. A typical result is "ERROR:
  // division by zero (SQLSTATE 22012)".
  if (severity.empty()) severity = localized.empty() ? std::string_view("ERROR") : localized;
  std::string out(severity);
  out.append(": ").append(primary);
  if (!code.empty()) out.append(" (SQLSTATE ").append(code).append(")");
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> parameterStatus(
    std::string_view body) {
  const std::size_t nameEnd = body.find('\0');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  const std::size_t valueEnd = body.find('\0', nameEnd + 1);
  if (valueEnd == std::string_view::npos) return std::nullopt;
  // For "TimeZone\0UTC\0" the zeros are at 8 and 12, so the value has 12 - 8 - 1 = 3 characters.
  return std::pair{body.substr(0, nameEnd), body.substr(nameEnd + 1, valueEnd - nameEnd - 1)};
}

}  // namespace velmor::pg::wire
