// One libpq connection driven without blocking on an Asio executor: results are read as the socket
// becomes readable, so a thread waits for no database.
#pragma once

#include "pg/settings.h"
#include "pg/wire.h"
#include "util/result.h"

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's text for a failed connection or command, on one line.
std::string oneLine(std::string_view message);
// A failure the server reported: "ERROR: message (SQLSTATE code)"; libpq's own text otherwise.
std::string describeFailure(const PGresult* result, PGconn* conn);

// Whether a session still is what target_session_attrs asked for, from what the server last
// reported (PostgreSQL 14 and later): in_hot_standby and default_transaction_read_only, nullopt
// when the server does not report it. What is not reported counts as fitting.
bool sessionFits(SessionTarget target, std::optional<bool> hotStandby,
                 std::optional<bool> defaultReadOnly);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects with libpq's blocking call (which honours connect_timeout per host); run it on a
  // thread of its own. The error is libpq's description of the failure.
  static Result<PGconn*> connect(const ConnSettings& settings);

  // Takes over a connected PGconn and watches its socket on `executor`. On failure the PGconn is
  // finished.
  static Result<std::unique_ptr<Connection>> adopt(PGconn* conn,
                                                   boost::asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* raw() const { return conn_; }
  boost::asio::posix::stream_descriptor& socket() { return socket_; }
  // True when the socket carries the protocol in the clear (no TLS or GSS encryption), so that the
  // service may read and write it itself while libpq is idle.
  bool plainSocket() const { return plain_; }
  wire::MessageBuffer& wireBuffer() { return wireBuffer_; }

  // Sends what libpq still holds for the server.
  boost::asio::awaitable<Result<bool>> flush();
  // The next result of the command in flight, null once its results are done; an error when the
  // connection itself failed.
  boost::asio::awaitable<Result<ResultPtr>> nextResult();
  // A round trip with an empty statement.
  boost::asio::awaitable<bool> ping();

  // For an idle connection: reads what the server sent unasked and tells whether it closed the
  // connection. Never waits.
  bool serverClosed();

  // Connected, no command in flight, not inside a transaction.
  bool reusable() const;

  // Whether the named statement is prepared on this connection.
  bool prepared(std::string_view name) const;
  void setPrepared(std::string_view name, bool prepared);
  // A ParameterStatus the service read itself from the socket, where libpq does not see it.
  void noteParameter(std::string_view name, std::string_view value);
  // Whether the server, as last reported through libpq or the socket, still fits `target`: a
  // primary turned read-only or a standby promoted does not fit what it fitted at connect time.
  bool fits(SessionTarget target);

  Clock::time_point openedAt;
  Clock::time_point expiresAt;
  Clock::time_point idleSince;
  // Set when a command failed in a way that leaves the connection or its prepared statement in
  // doubt: the pool closes it instead of lending it again.
  bool discard = false;

 private:
  Connection(PGconn* conn, boost::asio::any_io_executor executor);

  PGconn* conn_;
  // A duplicate of libpq's socket, owned by this object. libpq closes its own descriptor when it
  // finds the connection broken, and the number may then go to a socket another thread opens;
  // watching the duplicate means the event loop never touches a number that is no longer ours.
  boost::asio::posix::stream_descriptor socket_;
  bool plain_;
  wire::MessageBuffer wireBuffer_;
  std::vector<std::string> prepared_;  // a handful of names at most

  // A server setting that can change during a session: the latest value reported either to
  // libpq or on the service's own reads, whichever came last.
  struct Reported {
    const char* name;
    std::optional<bool> on;
    std::string libpqValue;  // libpq's value when last looked at: a change is a new report
  };
  void syncFromLibpq();
  Reported hotStandby_{"in_hot_standby", std::nullopt, {}};
  Reported defaultReadOnly_{"default_transaction_read_only", std::nullopt, {}};
};

}  // namespace velmor::pg
