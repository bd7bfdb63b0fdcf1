#include "matching/nearby_index_check.h"

#include "log/log.h"
#include "matching/nearby_statements.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace velmor::matching {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

enum IndexState : int { kUnknown, kReady, kMissing };
std::atomic<int> indexState{kUnknown};

// The index is usable only when valid (an interrupted concurrent build leaves an invalid one)
// and of this key (the migration's comment says which). The query runs with no statement
// timeout: SET LOCAL lasts only for the implicit transaction of this one query string, so the
// session's own setting (or, through a pooler, the next client's) is left as it was.
std::string indexCheckQuery() {
  std::string comment(kNearbyIndexComment);
  return "SET LOCAL statement_timeout = 0; "
         "SELECT CASE WHEN NOT coalesce(i.indisvalid, false) THEN 'missing'"
         " WHEN obj_description(i.indexrelid, 'pg_class') IS DISTINCT FROM '" +
         comment +
         "' THEN 'other key' ELSE 'ready' END"
         " FROM (SELECT) one LEFT JOIN pg_index i"
         " ON i.indexrelid = to_regclass('\"" +
         std::string(kNearbyIndexName) + "\"') AND i.indrelid = to_regclass('\"Ride\"')";
}

// What one attempt learnt: the answer ("missing", "other key" or "ready"), a refusal by the
// server (`refused`: its description), or that the server could not be reached or the
// connection broke (`unreachable`).
struct CheckAnswer {
  std::string value;
  std::string refused;
  bool unreachable = false;
  bool cancelled = false;  // the refusal is a cancellation (SQLSTATE 57014)
};

asio::awaitable<CheckAnswer> askIndexState(pg::Connection& conn) {
  CheckAnswer answer;
  if (!PQsendQuery(conn.raw(), indexCheckQuery().c_str())) {
    conn.discard = true;
    answer.unreachable = true;
    co_return answer;
  }
  if (auto sent = co_await conn.flush(); !sent) {
    conn.discard = true;
    answer.unreachable = true;
    co_return answer;
  }
  for (;;) {
    auto r = co_await conn.nextResult();
    if (!r) {
      answer.unreachable = true;
      co_return answer;
    }
    if (!*r) break;
    PGresult* res = r->get();
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK && PQntuples(res) == 1 && PQnfields(res) == 1) {
      answer.value = PQgetvalue(res, 0, 0);
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && answer.refused.empty()) {
      answer.refused = pg::describeFailure(res, conn.raw());
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      answer.cancelled = state != nullptr && std::strcmp(state, "57014") == 0;
    }
  }
  // A connection that broke while answering fails with its own error; the server is to be
  // reached again rather than taken for refusing.
  if (PQstatus(conn.raw()) != CONNECTION_OK) answer.unreachable = true;
  co_return answer;
}

const std::string& scanning() {
  static const std::string text = "so every search scans the whole \"Ride\" table";
  return text;
}

void report(const std::string& value) {
  const std::string index = "index \"" + std::string(kNearbyIndexName) + "\"";
  if (value == "missing") {
    log::info("Nearby search: " + index + " is missing, " + scanning() +
              "; create it with: psql -f db/nearby-index.sql");
  } else if (value == "other key") {
    log::info("Nearby search: " + index + " has an older key, which searches cannot use, " +
              scanning() + "; replace it by running again: psql -f db/nearby-index.sql");
  } else {
    log::info("Nearby search: " + index + " gave an unexpected answer \"" + value + "\", " +
              scanning());
  }
}

asio::awaitable<void> runCheck(std::shared_ptr<pg::Pool> pool) {
  // A cancellation can still come before SET LOCAL takes effect (a timeout of a millisecond or
  // so, on a busy server): a few more tries, then it counts as a refusal.
  constexpr int kCancelledTries = 3;
  int cancelled = 0;
  auto wait = 1s;
  asio::steady_timer timer(pool->executor());
  for (;;) {
    auto lease = co_await pool->acquire();
    if (lease) {
      CheckAnswer answer = co_await askIndexState(**lease);
      lease->release();
      if (!answer.unreachable) {
        if (answer.refused.empty() && !answer.value.empty()) {
          const bool ready = answer.value == "ready";
          indexState.store(ready ? kReady : kMissing, std::memory_order_relaxed);
          if (!ready) report(answer.value);
          co_return;
        }
        if (!answer.cancelled || ++cancelled >= kCancelledTries) {
          indexState.store(kMissing, std::memory_order_relaxed);
          log::info("Nearby search: cannot check index \"" + std::string(kNearbyIndexName) +
                    "\" (" + (answer.refused.empty() ? "no answer" : answer.refused) + "), " +
                    scanning());
          co_return;
        }
        continue;
      }
    }
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    wait = std::min<std::chrono::seconds>(wait * 2, 60s);
  }
}

}  // namespace

bool nearbyIndexReady() { return indexState.load(std::memory_order_relaxed) == kReady; }

asio::awaitable<void> checkNearbyIndex(std::shared_ptr<pg::Pool> pool) {
  // Spawned detached: what escapes here would end the task without a word.
  std::string failure;
  try {
    co_await runCheck(std::move(pool));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  indexState.store(kMissing, std::memory_order_relaxed);
  log::info("Nearby search: the check of index \"" + std::string(kNearbyIndexName) + "\" failed (" +
            failure + "), " + scanning());
}

}  // namespace velmor::matching
