/*
 * Answers a ride search: the handler validates the query string on the HTTP thread, hands the
 * search to the pool's executor and turns its outcome into a response. The search tries the
 * in-memory copy first when the mode asks for it, and otherwise streams rows from PostgreSQL. Both
 * ways feed a MatchCollector and end in the same JSON encoding. The mode and the memory search are
 * process-wide and have to be set before requests are served.
 */
#include "matching/find.h"

#include "log/log.h"
#include "matching/candidates.h"
#include "matching/collect.h"
#include "matching/match_json.h"
#include "matching/nearby_index_check.h"
#include "matching/nearby_statements.h"
#include "matching/row.h"
#include "matching/scoring.h"
#include "metrics/service.h"
#include "pg/query.h"
#include "text/parse_float.h"
#include "text/query_string.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <vector>

namespace velmor::matching {

namespace asio = boost::asio;

namespace {


// Neither variable has a lock: start-up sets them before serving, and a later change would race
// with handlers reading them.
SearchMode processSearchMode = SearchMode::kFull;
MemorySearch processMemorySearch;

// Reads the rows as they arrive and keeps the matches; an error when the database fails before
// the rows are done. Rows that arrived together are handled without suspending for each.
asio::awaitable<Result<bool>> collectMatches(pg::RowStream& rows, const Trip& trip,
                                             std::vector<MatchResponse>& matches) {
  MatchCollector collector(trip, matches);
  for (;;) {
    switch (rows.poll()) {
      case pg::RowStream::Poll::kRow:
        collector.add(rows.fields());
        break;
      case pg::RowStream::Poll::kEnd:
        // Recorded only when the read reaches its end; a failed read leaves no row figures.
        metrics::searchRead(collector.rows(), matches.size());
        co_return true;
      case pg::RowStream::Poll::kFailed:
        co_return Error{rows.failure()};
      // What receive brought is judged by the next poll, which reports a row, the end or a
      // failure.
      case pg::RowStream::Poll::kWait:
        co_await rows.receive();
        break;
    }
  }
}

// The system clock, not a steady one, because the result is compared with calendar start times.
int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The coroutine owns its share of the pool, but memory is a bare pointer and must stay valid until
// the search ends. Database and encoding errors come back in the outcome; exceptions pass to the
// awaiting caller.
asio::awaitable<SearchOutcome> searchMatches(std::shared_ptr<pg::Pool> pool, Trip trip,
                                             int64_t thresholdMicros, SearchMode mode,
                                             const MemorySearch* memory) {
  using Kind = SearchOutcome::Kind;
  if (mode == SearchMode::kMemory && memory != nullptr && *memory) {
    // Local to this attempt, so anything collected before the memory search returns false is
    // discarded and the database search starts with an empty list.
    std::vector<MatchResponse> matches;
    MatchCollector collector(trip, matches);
    if ((*memory)(trip, thresholdMicros, collector)) {
      metrics::searchRead(collector.rows(), matches.size());
      auto body = encodeMatches(matches);
      if (!body) co_return SearchOutcome{Kind::kEncodingError, body.error(), true};
      co_return SearchOutcome{Kind::kOk, std::move(body.value()), true};
    }
  }
  auto lease = co_await pool->acquire();
  if (!lease) co_return SearchOutcome{Kind::kDatabaseError, lease.error()};
  // Only kFull takes the full statement; a memory search that could not answer continues here with
  // the nearby one.
  const CandidateStatement candidates =
      mode == SearchMode::kFull
          ? fullStatement(thresholdMicros)
          : nearbyStatement(nearbyRegion(trip), nearbyIndexReady(), thresholdMicros);
  if (mode != SearchMode::kFull && !nearbyIndexReady()) metrics::searchFellBack();
  // The lease moves into the row stream, so from here the connection is given back through
  // rows->close().
  auto rows = co_await pg::RowStream::start(std::move(lease.value()), candidates.statement,
                                            candidates.params);
  if (!rows) co_return SearchOutcome{Kind::kDatabaseError, rows.error()};

  std::vector<MatchResponse> matches;
  // A placeholder: collectMatches replaces it, or throws, and then the rethrow below comes before
  // it is read.
  Result<bool> collected = Error{""};
  std::exception_ptr failure;
  // C++ forbids co_await inside a catch handler, so the exception is stored and rethrown once the
  // awaited close is done.
  try {
    collected = co_await collectMatches(*rows, trip, matches);
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection goes back to the pool before anything else happens, on every way out.
  co_await rows->close();
  if (failure) std::rethrow_exception(failure);
  if (!collected) co_return SearchOutcome{Kind::kDatabaseError, collected.error()};

  // Encoding comes after the close, so building a large answer does not hold a connection.
  auto body = encodeMatches(matches);
  if (!body) co_return SearchOutcome{Kind::kEncodingError, body.error()};
  co_return SearchOutcome{Kind::kOk, std::move(body.value())};
}

void setSearchMode(SearchMode mode) { processSearchMode = mode; }
void setMemorySearch(MemorySearch search) { processMemorySearch = std::move(search); }

asio::awaitable<void> findMatchesHandler(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  std::string_view query = r.rawQuery();
  std::string originLatStr = text::queryValue(query, "originLat");
  std::string originLngStr = text::queryValue(query, "originLng");
  std::string destLatStr = text::queryValue(query, "destLat");
  std::string destLngStr = text::queryValue(query, "destLng");
  // The test is on the text, so a coordinate given as 0 counts as present.
  if (originLatStr.empty() || originLngStr.empty() || destLatStr.empty() || destLngStr.empty()) {
    http::writeError(w, R"({"error": "Missing coordinates parameters"})", 400);
    co_return;
  }
  Trip trip{text::parseCoordinate(originLatStr), text::parseCoordinate(originLngStr),
            text::parseCoordinate(destLatStr), text::parseCoordinate(destLngStr)};
  int64_t timeThreshold = nowMicros() - kWindowMicros;

  // Database work and row handling run on the pool's threads, never on this I/O thread.
  std::shared_ptr<pg::Pool> pool = dbPool;
  // This coroutine suspends without blocking its I/O thread and resumes on its own executor. An
  // exception from the search is rethrown here, which skips the metrics and the response below.
  SearchOutcome outcome = co_await asio::co_spawn(
      pool->executor(), searchMatches(pool, trip, timeThreshold, processSearchMode, &processMemorySearch),
      asio::use_awaitable);

  // Counts how the search was answered, not how it was configured: in memory mode, one that went
  // to the database counts as kNearby.
  metrics::searchFinished(
      outcome.fromMemory                         ? metrics::SearchMode::kMemory
      : processSearchMode == SearchMode::kFull ? metrics::SearchMode::kFull
                                               : metrics::SearchMode::kNearby,
      static_cast<metrics::SearchOutcome>(outcome.kind));  // the same three, in the same order
  // Error details go to the service log only; the client gets a fixed message with status 500.
  switch (outcome.kind) {
    case SearchOutcome::Kind::kDatabaseError:
      log::info("Database query error: " + outcome.text);
      http::writeError(w, R"({"error": "Database query failed"})", 500);
      break;
    case SearchOutcome::Kind::kEncodingError:
      log::info("Response encoding error: " + outcome.text);
      http::writeError(w, R"({"error": "Response encoding failed"})", 500);
      break;
    case SearchOutcome::Kind::kOk:
      w.write(outcome.text);
      break;
  }
}

}  // namespace velmor::matching
