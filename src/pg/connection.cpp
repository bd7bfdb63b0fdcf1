/*
 * Runs a libpq connection without blocking an executor thread. connect makes the blocking
 * connection and switches it to nonblocking mode; adopt then wraps the PGconn and gives Asio a
 * duplicate of its socket to wait on. Once a command is queued, flush pushes it out and nextResult
 * is called until it yields null, which leaves the connection idle again. Session settings reach
 * the object by two routes, libpq and the service's own socket reads, and are merged so that fits
 * judges by the newest report.
 */
#include "pg/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velmor::pg {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {
// Makes a failed wait come back as an error code in a tuple instead of an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}

std::string oneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      // A run of breaks and tabs becomes one space and a leading run vanishes:
      // "failed:\n\tretry\n" gives "failed: retry".
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string describeFailure(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // Without both fields there is no server report to format, so libpq's own text is used below.
    if (code != nullptr && primary != nullptr) {
      const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
      if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
      std::string out = severity != nullptr ? severity : "ERROR";
      out.append(": ").append(primary).append(" (SQLSTATE ").append(code).append(")");
      return out;
    }
    std::string text = oneLine(PQresultErrorMessage(result));
    if (!text.empty()) return text;
  }
  return oneLine(PQerrorMessage(conn));
}

bool sessionFits(SessionTarget target, std::optional<bool> hotStandby,
                 std::optional<bool> defaultReadOnly) {
  // libpq's own test at connect time: a session is read-only when either setting is on.
  const bool readOnly = hotStandby == true || defaultReadOnly == true;
  // Not simply !readOnly: with a setting unreported and the other off, both flags are false, so
  // the session fits kReadWrite and kReadOnly alike.
  const bool readWrite = hotStandby == false && defaultReadOnly == false;
  switch (target) {
    case SessionTarget::kReadWrite: return !readOnly;
    case SessionTarget::kReadOnly: return !readWrite;
    case SessionTarget::kPrimary: return hotStandby != true;
    case SessionTarget::kStandby: return hotStandby != false;
    case SessionTarget::kAny:
    case SessionTarget::kPreferStandby: return true;
  }
  return true;
}

Result<PGconn*> Connection::connect(const ConnSettings& settings) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  keys.reserve(settings.libpq.size() + settings.socketDefaults.size() + 1);
  values.reserve(settings.libpq.size() + settings.socketDefaults.size() + 1);
  for (const auto* list : {&settings.libpq, &settings.socketDefaults}) {
    for (const auto& [key, value] : *list) {
      keys.push_back(key.c_str());
      values.push_back(value.c_str());
    }
  }
  // libpq finds the end of the two arrays by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return Error{"out of memory allocating a connection"};
  if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0) {
    // The text belongs to conn, so it is copied before PQfinish frees it.
    std::string message = oneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return Error{message};
  }
  return conn;
}

Result<std::unique_ptr<Connection>> Connection::adopt(PGconn* conn,
                                                      asio::any_io_executor executor) {
  constexpr std::string_view kFailure = "cannot watch the connection's socket: ";
  std::unique_ptr<Connection> c;
  try {
    // From here c owns conn, and the error returns below finish it through the destructor. If the
    // constructor throws, no destructor runs, hence the PQfinish in the handler.
    c.reset(new Connection(conn, std::move(executor)));
  } catch (...) {
    PQfinish(conn);  // taken over even when taking it over fails
    throw;
  }
  int watched = fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    int err = errno;
    return Error{std::string(kFailure) + std::strerror(err)};
  }
  boost::system::error_code ec;
  c->socket_.assign(watched, ec);
  // A failed assign leaves the duplicate outside socket_, so the destructor would not close it.
  if (ec) {
    ::close(watched);
    return Error{std::string(kFailure) + ec.message()};
  }
  return c;
}

Connection::Connection(PGconn* conn, asio::any_io_executor executor)
    : conn_(conn), socket_(executor), plain_(!PQsslInUse(conn) && !PQgssEncInUse(conn)) {
  // Records the connect-time values as the baseline. Without it, the first sync in fits would take
  // them for new reports and overwrite a later one from noteParameter.
  syncFromLibpq();
}

Connection::~Connection() {
  // The watch ends while the duplicate's number is still ours (release takes it out of the event
  // loop), then libpq says goodbye to the server and closes its own descriptor.
  if (socket_.is_open()) ::close(socket_.release());
  PQfinish(conn_);
}

asio::awaitable<Result<bool>> Connection::flush() {
  for (;;) {
    // PQflush returns 0 when everything is sent, 1 while data is still queued and -1 on failure.
    int r = PQflush(conn_);
    if (r == 0) co_return true;
    if (r < 0) co_return Error{oneLine(PQerrorMessage(conn_))};
    auto [ec] = co_await socket_.async_wait(Descriptor::wait_write, kUseTuple);
    if (ec) co_return Error{ec.message()};
  }
}

asio::awaitable<Result<ResultPtr>> Connection::nextResult() {
  for (;;) {
    // Checked before waiting, because the result may already sit in libpq's buffer and the socket
    // might then never become readable again.
    if (!PQisBusy(conn_)) co_return ResultPtr(PQgetResult(conn_));
    auto [ec] = co_await socket_.async_wait(Descriptor::wait_read, kUseTuple);
    if (ec || !PQconsumeInput(conn_)) {
      discard = true;
      co_return Error{ec ? ec.message() : oneLine(PQerrorMessage(conn_))};
    }
  }
}

asio::awaitable<bool> Connection::ping() {
  if (!PQsendQuery(conn_, "")) co_return false;
  if (!(co_await flush())) co_return false;
  bool ok = true;
  for (;;) {
    auto r = co_await nextResult();
    if (!r) co_return false;
    if (!*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    // An unexpected status is remembered rather than returned at once, so the loop still drains
    // the results up to the final null. On the early false returns the command may still be in
    // flight; the pool closes the connection when ping fails.
    if (st != PGRES_EMPTY_QUERY && st != PGRES_COMMAND_OK) ok = false;
  }
  co_return ok && PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::serverClosed() {
  return !PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK;
}

bool Connection::prepared(std::string_view name) const {
  return std::find(prepared_.begin(), prepared_.end(), name) != prepared_.end();
}

// Bookkeeping only: nothing is sent to the server. Names are kept unique, so erasing one entry is
// enough, and repeating a call changes nothing.
void Connection::setPrepared(std::string_view name, bool prepared) {
  auto it = std::find(prepared_.begin(), prepared_.end(), name);
  if (prepared && it == prepared_.end()) prepared_.emplace_back(name);
  if (!prepared && it != prepared_.end()) prepared_.erase(it);
}

void Connection::syncFromLibpq() {
  for (Reported* r : {&hotStandby_, &defaultReadOnly_}) {
    const char* value = PQparameterStatus(conn_, r->name);
    // Only a changed value counts as a report. If libpq still says "off" after noteParameter
    // stored "on", the two libpq values match and the newer "on" survives. A null value leaves the
    // setting as it was, nullopt if never reported.
    if (value != nullptr && r->libpqValue != value) {
      r->libpqValue = value;
      r->on = r->libpqValue == "on";
    }
  }
}

void Connection::noteParameter(std::string_view name, std::string_view value) {
  for (Reported* r : {&hotStandby_, &defaultReadOnly_}) {
    // libpqValue stays untouched, so the next sync does not mistake libpq's older value for a
    // change.
    if (name == r->name) r->on = value == "on";
  }
}

bool Connection::fits(SessionTarget target) {
  if (target == SessionTarget::kAny || target == SessionTarget::kPreferStandby) return true;
  syncFromLibpq();
  return sessionFits(target, hotStandby_.on, defaultReadOnly_.on);
}

bool Connection::reusable() const {
  // PQTRANS_IDLE also rules out a failed transaction that still awaits its rollback.
  return !discard && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace velmor::pg
