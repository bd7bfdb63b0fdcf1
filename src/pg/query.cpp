#include "pg/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmor::pg {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool usesPreparedStatement(const ConnSettings& s) {
  return s.execMode == QueryExecMode::kCacheStatement && s.statementCacheCapacity > 0;
}

// Prepares the statement through libpq; the connection stays usable when the server rejects it
// (a missing table or column), so a later search prepares it again.
asio::awaitable<Result<bool>> prepare(Connection& conn, const Statement& statement, int nParams) {
  std::string name(statement.name);
  std::string sql(statement.sql);
  if (!PQsendPrepare(conn.raw(), name.c_str(), sql.c_str(), nParams, nullptr)) {
    conn.discard = true;
    co_return Error{oneLine(PQerrorMessage(conn.raw()))};
  }
  if (auto sent = co_await conn.flush(); !sent) {
    conn.discard = true;
    co_return Error{sent.error()};
  }
  std::string failure;
  for (;;) {
    auto r = co_await conn.nextResult();
    if (!r) co_return Error{r.error()};
    if (!*r) break;
    if (PQresultStatus(r->get()) != PGRES_COMMAND_OK && failure.empty()) {
      failure = describeFailure(r->get(), conn.raw());
    }
  }
  if (!failure.empty()) co_return Error{failure};
  conn.setPrepared(statement.name, true);
  co_return true;
}

// Through libpq, for connections whose socket the service cannot read itself.
asio::awaitable<Result<bool>> sendThroughLibpq(Connection& conn, bool named,
                                               const Statement& statement,
                                               std::span<const Param> params) {
  int nParams = static_cast<int>(params.size());
  if (named && !conn.prepared(statement.name)) {
    auto prepared = co_await prepare(conn, statement, nParams);
    if (!prepared) co_return Error{prepared.error()};
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  constexpr int kBinaryResults = 1;
  int sent;
  if (named) {
    std::string name(statement.name);
    sent = PQsendQueryPrepared(conn.raw(), name.c_str(), nParams, values.data(), nullptr, nullptr,
                               kBinaryResults);
  } else {
    std::string sql(statement.sql);
    sent = PQsendQueryParams(conn.raw(), sql.c_str(), nParams, nullptr, values.data(), nullptr,
                             nullptr, kBinaryResults);
  }
  if (!sent) {
    conn.discard = true;
    co_return Error{oneLine(PQerrorMessage(conn.raw()))};
  }
  // Without single-row mode libpq would gather the whole result in memory.
  PQsetSingleRowMode(conn.raw());
  if (auto flushed = co_await conn.flush(); !flushed) {
    conn.discard = true;
    co_return Error{flushed.error()};
  }
  co_return true;
}

}  // namespace

asio::awaitable<Result<RowStream>> RowStream::start(Lease lease, const Statement& statement,
                                                    std::span<const Param> params) {
  Connection& conn = *lease;
  bool named = usesPreparedStatement(lease.settings());
  if (!conn.plainSocket()) {
    auto sent = co_await sendThroughLibpq(conn, named, statement, params);
    if (!sent) co_return Error{sent.error()};
    co_return RowStream(std::move(lease));
  }
  // libpq is idle here, so the protocol is ours until the server's ReadyForQuery: the rows are
  // read straight from a large receive buffer instead of one allocated result per row.
  bool parse = !named || !conn.prepared(statement.name);
  std::string messages = wire::executeMessages(parse, named ? statement.name : "", statement.sql,
                                               params, statement.serial);
  conn.wireBuffer().reset();
  auto [ec, n] = co_await asio::async_write(conn.socket(), asio::buffer(messages), kUseTuple);
  if (ec) {
    conn.discard = true;
    co_return Error{ec.message()};
  }
  RowStream rows(std::move(lease));
  rows.wire_ = true;
  rows.parseSent_ = parse && named;
  rows.statementName_ = statement.name;
  co_return rows;
}

RowStream::Poll RowStream::poll() {
  if (!lease_) return failed_ ? Poll::kFailed : Poll::kEnd;
  return wire_ ? pollWire() : pollLibpq();
}

asio::awaitable<void> RowStream::close() {
  while (lease_) {
    if (poll() == Poll::kWait) co_await receive();
  }
}

RowStream::Poll RowStream::finish(bool failed) {
  failed_ = failed;
  fields_.clear();
  current_.reset();
  if (lease_) {
    if (wire_) lease_->wireBuffer().trim();
    lease_.release();
  }
  return failed ? Poll::kFailed : Poll::kEnd;
}

RowStream::Poll RowStream::broken(std::string why) {
  lease_->discard = true;
  if (failure_.empty()) failure_ = std::move(why);
  return finish(true);
}

asio::awaitable<void> RowStream::receive() {
  if (!lease_) co_return;
  Connection& conn = *lease_;
  if (wire_) {
    auto space = conn.wireBuffer().prepare();
    auto [ec, n] =
        co_await conn.socket().async_read_some(asio::buffer(space.data(), space.size()), kUseTuple);
    if (ec) {
      broken(ec == asio::error::eof ? "server closed the connection unexpectedly" : ec.message());
      co_return;
    }
    conn.wireBuffer().commit(n);
    co_return;
  }
  auto [ec] =
      co_await conn.socket().async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
  if (ec || !PQconsumeInput(conn.raw())) {
    broken(ec ? ec.message() : oneLine(PQerrorMessage(conn.raw())));
  }
}

RowStream::Poll RowStream::pollWire() {
  Connection& conn = *lease_;
  wire::MessageBuffer& buffer = conn.wireBuffer();
  for (;;) {
    auto m = buffer.next();
    if (!m) {
      if (buffer.malformed()) return broken("malformed message from the server");
      return Poll::kWait;
    }
    switch (m->type) {
      case 'D':  // DataRow
        if (!wire::dataRow(m->body, types_, fields_)) return broken("malformed data row");
        return Poll::kRow;
      case 'T': {  // RowDescription
        auto types = wire::columnTypes(m->body);
        if (!types) return broken("malformed row description");
        types_ = std::move(*types);
        break;
      }
      case '1':  // ParseComplete
        if (parseSent_) conn.setPrepared(statementName_, true);
        break;
      case 'E':  // ErrorResponse; the server then skips to ReadyForQuery
        if (failure_.empty()) failure_ = wire::errorText(m->body);
        // A statement prepared earlier may be what the server now refuses (the tables changed
        // under it): prepare it anew next time.
        if (!parseSent_) conn.setPrepared(statementName_, false);
        break;
      case 'Z':  // ReadyForQuery: the statement is over
        if (m->body.size() != 1 || m->body[0] != 'I') conn.discard = true;
        return finish(!failure_.empty());
      case 's':  // PortalSuspended: the row limit of a serial statement was reached
        if (failure_.empty()) failure_ = "more rows than the statement's row limit";
        break;
      case 'S':  // ParameterStatus: the server may have turned read-only or been promoted
        if (auto p = wire::parameterStatus(m->body)) conn.noteParameter(p->first, p->second);
        break;
      case '2':  // BindComplete
      case '3':  // CloseComplete
      case 'C':  // CommandComplete
      case 'n':  // NoData
      case 'I':  // EmptyQueryResponse
      case 'N':  // NoticeResponse
      case 'A':  // NotificationResponse
        break;
      default:
        return broken(std::string("unexpected message type '") + m->type + "' from the server");
    }
  }
}

RowStream::Poll RowStream::pollLibpq() {
  PGconn* raw = lease_->raw();
  for (;;) {
    if (PQisBusy(raw)) return Poll::kWait;
    current_.reset(PQgetResult(raw));
    PGresult* res = current_.get();
    if (res == nullptr) return finish(!failure_.empty());
    ExecStatusType status = PQresultStatus(res);
    if (!draining_ && status == PGRES_SINGLE_TUPLE) {
      int n = PQnfields(res);
      fields_.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        fields_[static_cast<std::size_t>(i)] =
            Field{PQftype(res, i), PQgetvalue(res, 0, i),
                  PQgetisnull(res, 0, i) ? -1 : PQgetlength(res, 0, i)};
      }
      return Poll::kRow;
    }
    draining_ = true;
    if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && failure_.empty()) {
      failure_ = describeFailure(res, raw);
      // The failure may come from a prepared statement the server no longer accepts (the tables
      // changed under it): a fresh connection prepares it anew.
      lease_->discard = true;
    }
  }
}

}  // namespace velmor::pg
