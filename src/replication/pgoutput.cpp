/*
 * Turns one pgoutput payload into a typed Message. decodeMessage chooses the struct to fill by the
 * payload's first byte, and the readers pull its fields off a shared Cursor in wire order.
 * Failures stay in the Cursor, so decodeMessage can ignore what the readers return and ask once at
 * the end. Counts taken from the payload are checked against the bytes left before a vector is
 * sized by them. Relation and column names are copied out, but tuple values stay views, so the
 * payload must outlive the tuples.
 */
#include "replication/pgoutput.h"

#include <utility>

namespace velmor::replication {

namespace {

// Reads big-endian fields from the payload; the first read past the end (or any other fault)
// leaves a reason and makes every later read fail, so a decoder checks once per step.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  bool failed() const { return !reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // Keeps the first reason, since later failures are only its consequences. Returns false so that
  // a reader can record the fault and leave in one statement.
  bool fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }
  std::size_t left() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

  // Builds the value in 64 unsigned bits, so T may be at most 8 bytes wide; the final cast
  // restores the sign. The bytes FF FE read as int16_t give 65534, then -2. On failure `out` and
  // the position stay untouched.
  template <class T>
  bool integer(T& out, const char* what) {
    if (failed()) return false;
    if (left() < sizeof(T)) return fail(std::string("truncated ") + what);
    uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    }
    pos_ += sizeof(T);
    out = static_cast<T>(v);
    return true;
  }

  bool byte(char& out, const char* what) {
    uint8_t b = 0;
    if (!integer(b, what)) return false;
    out = static_cast<char>(b);
    return true;
  }

  // A NUL-terminated string.
  bool cstring(std::string& out, const char* what) {
    if (failed()) return false;
    // An empty string is valid: its terminator is found at pos_ itself, and the position moves on
    // by one.
    auto end = data_.find('\0', pos_);
    if (end == std::string_view::npos) return fail(std::string("unterminated ") + what);
    out.assign(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }

  // Hands out a view, not a copy. A length of 0 succeeds even at the end of the payload.
  bool bytes(std::size_t n, std::string_view& out, const char* what) {
    if (failed()) return false;
    if (left() < n) return fail(std::string("truncated ") + what);
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  // Never exceeds data_.size(), since each read checks before advancing; left() relies on that not
  // to wrap around.
  std::size_t pos_ = 0;
  std::string reason_;
};

bool readTuple(Cursor& c, Tuple& tuple) {
  int16_t count = 0;
  if (!c.integer(count, "tuple column count")) return false;
  if (count < 0) return c.fail("negative tuple column count");
  // Each column takes at least its kind byte: a count beyond that is a lie, not a reason to
  // reserve.
  if (static_cast<std::size_t>(count) > c.left()) return c.fail("truncated tuple");
  tuple.clear();
  tuple.reserve(static_cast<std::size_t>(count));
  for (int16_t i = 0; i < count; ++i) {
    char kind = 0;
    if (!c.byte(kind, "tuple column kind")) return false;
    // For 'n' and 'u' the data stays empty, as it does for a value of length 0, so only `kind`
    // tells these apart.
    Column col;
    switch (kind) {
      case 'n': col.kind = Column::Kind::kNull; break;
      case 'u': col.kind = Column::Kind::kUnchangedToast; break;
      case 't':
      case 'b': {
        col.kind = kind == 't' ? Column::Kind::kText : Column::Kind::kBinary;
        int32_t len = 0;
        if (!c.integer(len, "column length")) return false;
        // Must come before the cast to size_t, which would turn -1 into a huge length.
        if (len < 0) return c.fail("negative column length");
        if (!c.bytes(static_cast<std::size_t>(len), col.data, "column value")) return false;
        break;
      }
      default:
        return c.fail(std::string("unknown tuple column kind '") + kind + "'");
    }
    tuple.push_back(col);
  }
  return true;
}

// A tuple introduced by its marker byte ('N', 'K' or 'O'), which must be the one expected.
bool readMarkedTuple(Cursor& c, char expected, Tuple& tuple) {
  char marker = 0;
  if (!c.byte(marker, "tuple marker")) return false;
  if (marker != expected) {
    return c.fail(std::string("expected tuple marker '") + expected + "', got '" + marker + "'");
  }
  return readTuple(c, tuple);
}

// The first four reads go unchecked because a failure in any of them also makes the read of
// `count` fail.
bool readRelation(Cursor& c, Relation& r) {
  int16_t count = 0;
  c.integer(r.oid, "relation oid");
  c.cstring(r.nspname, "namespace");
  c.cstring(r.relname, "relation name");
  c.byte(r.replicaIdentity, "replica identity");
  if (!c.integer(count, "relation column count")) return false;
  if (count < 0) return c.fail("negative relation column count");
  // flags, name terminator, type oid and modifier: at least 10 bytes a column.
  if (static_cast<std::size_t>(count) > c.left() / 10) return c.fail("truncated relation columns");
  // The bound above keeps this allocation in proportion to the payload: with 25 bytes left, at
  // most 2 columns pass.
  r.columns.resize(static_cast<std::size_t>(count));
  for (auto& col : r.columns) {
    uint8_t flags = 0;
    c.integer(flags, "column flags");
    c.cstring(col.name, "column name");
    c.integer(col.typeOid, "column type");
    c.integer(col.typeMod, "column type modifier");
    col.key = (flags & 1) != 0;
  }
  return !c.failed();
}

// The old tuple is optional, so the first marker decides the layout: 'K' or 'O' means an old tuple
// and then a new one with its own 'N' marker. If the first marker is already 'N', it has been
// consumed, hence readTuple and not readMarkedTuple for the rest.
bool readUpdate(Cursor& c, Update& u) {
  char marker = 0;
  c.integer(u.relOid, "relation oid");
  if (!c.byte(marker, "tuple marker")) return false;
  if (marker == 'K' || marker == 'O') {
    u.oldKind = marker;
    if (!readTuple(c, u.oldTuple)) return false;
    return readMarkedTuple(c, 'N', u.newTuple);
  }
  if (marker != 'N') return c.fail(std::string("unknown update tuple marker '") + marker + "'");
  return readTuple(c, u.newTuple);
}

bool readDelete(Cursor& c, Delete& d) {
  c.integer(d.relOid, "relation oid");
  if (!c.byte(d.oldKind, "tuple marker")) return false;
  if (d.oldKind != 'K' && d.oldKind != 'O') {
    return c.fail(std::string("unknown delete tuple marker '") + d.oldKind + "'");
  }
  return readTuple(c, d.oldTuple);
}

bool readTruncate(Cursor& c, Truncate& t) {
  int32_t count = 0;
  c.integer(count, "relation count");
  if (!c.integer(t.options, "truncate options")) return false;
  if (count < 0) return c.fail("negative relation count");
  // Four bytes per oid: 10 bytes left allow 2 relations, and a count of 3 is refused. Dividing
  // what is left avoids a multiplication that could overflow.
  if (static_cast<std::size_t>(count) > c.left() / 4) return c.fail("truncated relation list");
  t.relOids.resize(static_cast<std::size_t>(count));
  for (auto& oid : t.relOids) c.integer(oid, "relation oid");
  return !c.failed();
}

}  // namespace

Result<Message> decodeMessage(std::string_view payload) {
  if (payload.empty()) return Error{"pgoutput: empty message"};
  const char tag = payload[0];
  Cursor c(payload.substr(1));
  Message out;
  switch (tag) {
    case 'B': {
      Begin b;
      c.integer(b.finalLsn, "final LSN");
      c.integer(b.commitTime, "commit time");
      c.integer(b.xid, "xid");
      out = b;
      break;
    }
    case 'C': {
      Commit m;
      uint8_t flags = 0;
      // Read only to move past the byte; the value is not kept.
      c.integer(flags, "commit flags");
      c.integer(m.commitLsn, "commit LSN");
      c.integer(m.endLsn, "end LSN");
      c.integer(m.commitTime, "commit time");
      out = m;
      break;
    }
    case 'R': {
      Relation r;
      readRelation(c, r);
      out = std::move(r);
      break;
    }
    case 'I': {
      Insert i;
      c.integer(i.relOid, "relation oid");
      readMarkedTuple(c, 'N', i.newTuple);
      out = std::move(i);
      break;
    }
    case 'U': {
      Update u;
      readUpdate(c, u);
      out = std::move(u);
      break;
    }
    case 'D': {
      Delete d;
      readDelete(c, d);
      out = std::move(d);
      break;
    }
    case 'T': {
      Truncate t;
      readTruncate(c, t);
      out = std::move(t);
      break;
    }
    // These return at once, so their bodies are neither read nor checked for trailing bytes.
    case 'Y':
    case 'O':
    case 'M':
      // Types, origins and logical messages carry nothing a copy of the tables needs.
      return Message{Ignored{tag}};
    default:
      // A kind this decoder does not know may be a change: skipping it would lose it silently.
      return Error{std::string("pgoutput: unknown message kind '") + tag + "'"};
  }
  // A successful decode must use up the payload: 'B' takes 8 + 8 + 4 bytes after its tag, so a
  // 21st is an error. After a failure leftover bytes are expected and say nothing new.
  if (!c.failed() && !c.atEnd()) c.fail("trailing bytes");
  // Discards the partly filled `out` and names the kind, as in "pgoutput 'I' message: truncated
  // tuple".
  if (c.failed()) return Error{std::string("pgoutput '") + tag + "' message: " + c.reason()};
  return out;
}

}  // namespace velmor::replication
