// Running a statement through a borrowed connection and reading its rows one at a time as they
// arrive (binary format), so that memory does not grow with the number of rows.
#pragma once

#include "pg/binary.h"
#include "pg/connection.h"
#include "pg/pool.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pg {

// A statement parameter in text form; nullopt sends NULL.
using Param = std::optional<std::string>;

struct Statement {
  std::string_view name;  // the name it is prepared under on each connection
  std::string_view sql;
  // Run without parallel workers, for statements that finish in a few milliseconds: starting a
  // worker costs more than that (measured: a 10 ms search took 50 ms with one worker). Honoured
  // on connections whose protocol the service speaks itself (not through TLS, where libpq sends).
  bool serial = false;
};

class RowStream {
 public:
  // Sends the statement with its text parameters (typed by the server; nullopt is NULL). With the
  // default execution mode the statement is prepared once per connection and reused; otherwise it
  // is sent unnamed each time. The error is the client's or the server's description of the
  // failure.
  static boost::asio::awaitable<Result<RowStream>> start(Lease lease, const Statement& statement,
                                                         std::span<const Param> params);

  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept = default;

  // What poll() found.
  enum class Poll {
    kRow,     // a row is current: see fields()
    kEnd,     // the rows are done and the connection has gone back to the pool
    kFailed,  // the server or the connection failed before the rows were done: see failure()
    kWait,    // nothing more has arrived yet: co_await receive(), then poll again
  };
  // Takes the next row from what has already arrived, never waiting: rows that arrived together
  // are handed out without a suspension each.
  Poll poll();
  // Waits until more of the server's answer has arrived (or the connection failed).
  boost::asio::awaitable<void> receive();
  const std::string& failure() const { return failure_; }

  // The current row's columns; valid until the next poll().
  std::span<const Field> fields() const { return fields_; }
  // Reads and discards what the statement still sends and returns the connection; harmless when
  // the rows are already done.
  boost::asio::awaitable<void> close();

 private:
  explicit RowStream(Lease lease) : lease_(std::move(lease)) {}
  // Rows read by the service itself from the socket (a connection in the clear).
  Poll pollWire();
  // Rows read through libpq's single-row mode (an encrypted connection).
  Poll pollLibpq();
  // Ends the stream: the connection goes back (closed by the pool when it is left in doubt).
  Poll finish(bool failed);
  Poll broken(std::string why);

  Lease lease_;
  bool wire_ = false;
  bool parseSent_ = false;
  std::string_view statementName_;  // names outlive the stream: they are constants
  bool draining_ = false;           // libpq: the rows are over, the rest of the results is read
  bool failed_ = false;
  std::string failure_;
  std::vector<uint32_t> types_;
  std::vector<Field> fields_;
  ResultPtr current_;
};

}  // namespace velmor::pg
