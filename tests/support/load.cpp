/*
 * Client threads send searches and record an outcome for every attempt, while a separate thread
 * counts the service's connections on each server. Outcomes are shared under a mutex; the counts
 * are atomics that a test can read during a sweep. Both kinds of thread check a stop flag between
 * rounds, so stopping waits for the request or sweep in progress.
 */
#include "support/load.h"

#include <libpq-fe.h>

#include "support/test_env.h"

#include <algorithm>
#include <cstdlib>

namespace velmor::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SearchLoad::SearchLoad(int clients, std::string target)
    : request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n") {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this] {
      while (!stop_) {
        Outcome o;
        o.sent = Clock::now();
        HttpConnection c;
        // A failed connect or send leaves the reply empty, and the outcome is still recorded, so
        // outages show up in the results.
        if (c.connected() && c.send(request_)) o.reply = c.read(false, 10s);
        o.done = Clock::now();
        {
          // Held for the append alone, so count() never waits for a search that may take 10
          // seconds.
          std::lock_guard lock(mu_);
          outcomes_.push_back(std::move(o));
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
}

// Can be called again, as the destructor does: joined threads are skipped, and the outcomes are
// copied, not moved out.
std::vector<Outcome> SearchLoad::stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  return outcomes_;
}

ConnectionCounter::ConnectionCounter(std::vector<std::string> serverUrls, std::string appName)
    : urls_(std::move(serverUrls)), appName_(std::move(appName)), perServer_(urls_.size()) {
  thread_ = std::thread([this] { run(); });
}

ConnectionCounter::~ConnectionCounter() {
  stop_ = true;
  thread_.join();
}

void ConnectionCounter::run() {
  std::vector<PGconn*> conns(urls_.size(), nullptr);
  const std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + appName_ + "'";
  while (!stop_) {
    int total = 0;
    bool answered = false;
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      PGconn*& conn = conns[i];
      // Connections are kept between sweeps and replaced only when broken, so a restarted server
      // is counted again after a later sweep reconnects.
      if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        if (conn != nullptr) PQfinish(conn);
        conn = connectTo(urls_[i]).release();
      }
      int n = 0;
      if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* res = PQexec(conn, sql.c_str());
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
          n = std::atoi(PQgetvalue(res, 0, 0));
          // Tells a true count of 0 from no answer: a sweep with every server down sets current_
          // to 0 but leaves samples_ alone.
          answered = true;
        }
        PQclear(res);
      }
      perServer_[i] = n;
      total += n;
    }
    current_ = total;
    max_ = std::max(max_.load(), total);
    if (answered) ++samples_;
    // Raised last, because waitFor watches it and then reads the other counts, which must already
    // belong to this sweep.
    ++sweeps_;
    std::this_thread::sleep_for(5ms);
  }
  for (PGconn* conn : conns) {
    if (conn != nullptr) PQfinish(conn);
  }
}

}  // namespace velmor::testing
