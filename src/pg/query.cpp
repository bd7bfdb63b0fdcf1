#include "pg/query.h"

#include <vector>

namespace velmor::pg {

namespace asio = boost::asio;

namespace {

bool usesPreparedStatement(const ConnSettings& s) {
  return s.execMode == QueryExecMode::kCacheStatement && s.statementCacheCapacity > 0;
}

// Prepares the statement on this connection; the connection stays usable when the server
// rejects it (a missing table or column), so a later search prepares it again.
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
  conn.statementPrepared = true;
  co_return true;
}

}  // namespace

asio::awaitable<Result<RowStream>> RowStream::start(Lease lease, const Statement& statement,
                                                    std::span<const std::string> params) {
  Connection& conn = *lease;
  const ConnSettings& settings = lease.settings();
  int nParams = static_cast<int>(params.size());
  bool named = usesPreparedStatement(settings);
  if (named && !conn.statementPrepared) {
    auto prepared = co_await prepare(conn, statement, nParams);
    if (!prepared) co_return Error{prepared.error()};
  }

  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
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
  co_return RowStream(std::move(lease));
}

asio::awaitable<Result<ResultPtr>> RowStream::next() {
  if (!lease_) co_return ResultPtr{};
  auto r = co_await lease_->nextResult();
  if (!r) {
    lease_.release();
    co_return Error{r.error()};
  }
  ResultPtr result = std::move(r.value());
  if (result && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) co_return result;

  std::string failure;
  if (result && PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    failure = describeFailure(result.get(), lease_->raw());
    // The failure may come from a prepared statement the server no longer accepts (the tables
    // changed under it): a fresh connection prepares it anew.
    lease_->discard = true;
  }
  result.reset();
  co_await lease_->drain();
  lease_.release();
  if (!failure.empty()) co_return Error{failure};
  co_return ResultPtr{};
}

asio::awaitable<void> RowStream::close() {
  if (!lease_) co_return;
  co_await lease_->drain();
  lease_.release();
}

}  // namespace velmor::pg
