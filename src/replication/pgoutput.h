// The messages of PostgreSQL's logical replication output plugin (pgoutput, protocol version 1,
// values in binary), decoded from the payload of one XLogData message. Only what a subscriber
// that keeps a copy of some tables needs: Type, Origin and logical Message decode to Ignored; a
// kind the decoder does not know is an error, since it may carry a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace velmor::replication {

using Lsn = uint64_t;

// One column value of a tuple. Views point into the decoded payload: valid while it is.
struct Column {
  enum class Kind : uint8_t {
    kNull,            // 'n'
    kUnchangedToast,  // 'u': an unchanged out-of-line value the server did not send
    kText,            // 't': the type's text output
    kBinary,          // 'b': the type's binary send format
  };
  Kind kind = Kind::kNull;
  std::string_view data;
};
using Tuple = std::vector<Column>;

struct RelationColumn {
  std::string name;
  uint32_t typeOid = 0;
  int32_t typeMod = -1;
  bool key = false;  // part of the replica identity
};

struct Relation {
  uint32_t oid = 0;
  std::string nspname;
  std::string relname;
  char replicaIdentity = 'd';  // d default, n nothing, f full, i index
  std::vector<RelationColumn> columns;
};

struct Begin {
  Lsn finalLsn = 0;
  int64_t commitTime = 0;  // microseconds since 2000-01-01 UTC
  uint32_t xid = 0;
};

struct Commit {
  Lsn commitLsn = 0;
  Lsn endLsn = 0;
  int64_t commitTime = 0;
};

struct Insert {
  uint32_t relOid = 0;
  Tuple newTuple;
};

struct Update {
  uint32_t relOid = 0;
  char oldKind = 0;  // 'K' old key, 'O' old full row, 0 none sent (the key did not change)
  Tuple oldTuple;    // empty when oldKind == 0
  Tuple newTuple;
};

struct Delete {
  uint32_t relOid = 0;
  char oldKind = 'K';  // 'K' key columns only (others null), 'O' the full old row
  Tuple oldTuple;
};

struct Truncate {
  std::vector<uint32_t> relOids;
  uint8_t options = 0;  // 1 CASCADE, 2 RESTART IDENTITY
};

struct Ignored {
  char tag = 0;  // 'Y' type, 'O' origin, 'M' logical message, ...
};

using Message = std::variant<Begin, Commit, Relation, Insert, Update, Delete, Truncate, Ignored>;

// Decodes one pgoutput message. Malformed input (truncated, unknown tuple kind, trailing bytes,
// unknown message kind) is an error naming what was wrong, never a crash or an out-of-bounds read.
Result<Message> decodeMessage(std::string_view payload);

}  // namespace velmor::replication
