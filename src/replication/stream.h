// One logical replication session with a PostgreSQL primary: a replication connection
// (replication=database, target_session_attrs=read-write) and a plain one beside it that reads
// the server's WAL position, a TEMPORARY pgoutput slot whose
// exported snapshot the handler copies its tables in, then the change stream from that slot,
// handed over in order. The session runs on the calling thread (blocking libpq, waiting with poll
// on the socket and a wake-up descriptor) until it is stopped or fails; a new session makes a new
// slot. The server drops a temporary slot when its connection ends, so a dead instance leaves
// nothing behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pg/binary.h"
#include "pg/settings.h"
#include "replication/pgoutput.h"
#include "util/result.h"

namespace velmor::replication {

// A failure of the session, with the server's SQLSTATE when the server sent one ("" otherwise),
// so that the caller can tell a missing setup (privilege, wal_level, slots) from a lost stream.
struct Failure {
  std::string sqlstate;
  std::string message;  // one line
};

// SQL inside the slot's snapshot (a REPEATABLE READ transaction on the replication connection,
// simple query protocol only).
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  // A small query's rows, values in text (nullopt for NULL).
  using TextRow = std::vector<std::optional<std::string>>;
  virtual Result<std::vector<TextRow>> query(const std::string& sql) = 0;
  // The column type OIDs of a query's result, without reading its rows.
  virtual Result<std::vector<uint32_t>> columnTypes(const std::string& sql) = 0;
  // COPY (<select>) TO STDOUT (FORMAT binary): each row handed over as fields (len -1 for NULL)
  // with the OIDs given, which must be as many as the query's columns. Rows are streamed, never
  // gathered; `row` returning an error stops the copy with that error.
  virtual Result<uint64_t> copyBinary(
      const std::string& select, std::span<const uint32_t> typeOids,
      const std::function<Result<bool>(std::span<const pg::Field>)>& row) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Called once per session, in the new slot's snapshot, before any message. An error ends the
  // session (reported by run()).
  virtual Result<bool> copy(SnapshotReader& reader) = 0;
  // Each decoded message, in stream order; `walStart` is its XLogData start position. An error
  // ends the session. A Commit returned from here counts as applied: its end position is what
  // the session reports to the server as written, flushed and applied.
  virtual Result<bool> apply(const Message& message, Lsn walStart) = 0;
  // Everything the server had flushed to its WAL at `requestedAt` has been applied: the applied
  // position reached the server's flush position as read then (through a plain connection
  // beside the replication one), as shown by a Commit or by a keepalive between transactions.
  virtual void caughtUp(std::chrono::steady_clock::time_point requestedAt) = 0;
  // The copy is done and the stream has started.
  virtual void streaming() = 0;
};

struct SessionOptions {
  pg::ConnSettings settings;  // the URL's settings; the session adds replication=database and
                              // target_session_attrs=read-write
  std::string publication;    // publication_names
  std::string slotPrefix = "velmor_memory";  // slot name: prefix + "_" + pid + "_" + counter
  // How often the session reads the server's WAL flush position and asks it for a keepalive
  // (standby status update with the reply-requested flag), which is also how often it reports
  // its position.
  std::chrono::milliseconds probeInterval{100};
  // How long connecting may take before the attempt fails.
  std::chrono::seconds connectTimeout{30};
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects, makes the slot, copies, streams. Returns when stop() was called (ok) or with the
  // failure that ended the session. Call once per Session object.
  Result<bool> run(StreamHandler& handler);
  // The failure behind run()'s last error, with its SQLSTATE.
  const Failure& failure() const { return failure_; }
  // Thread-safe; run() returns soon after (also from connecting or the copy).
  void stop();

  // The slot this session made ("" before), for the operators' and tests' eyes.
  std::string slotName() const;

 private:
  struct Impl;
  Impl* impl_;
  Failure failure_;
};

}  // namespace velmor::replication
