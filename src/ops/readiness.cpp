/*
 * Drives libpq's non-blocking calls with poll so that a probe's socket waits share one deadline.
 * The thread started by the constructor loops in run(): probe, publish through setVerdict(), then
 * sleep for the period or until the destructor wakes it. The verdict is shared with callers under
 * mu_, while stopMu_ serves only the sleep and the stop, so reading the verdict never waits for a
 * probe.
 */
#include "ops/readiness.h"

#include "metrics/service.h"

#include <libpq-fe.h>
#include <poll.h>

#include <vector>

namespace velmor::ops {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotAnswering = "database not answering";
constexpr const char* kUnreachable = "database unreachable";

// Waits until the socket is ready for `events` or the deadline passes; false on the deadline.
bool waitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so a signal that interrupts poll does not extend the wait. The cast
    // truncates: less than one millisecond left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(conn), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq find and report the failure
  }
}

}  // namespace

void Readiness::PGconnDeleter::operator()(void* c) const { PQfinish(static_cast<PGconn*>(c)); }

Readiness::Readiness(pg::ConnSettings settings, std::chrono::milliseconds period,
                     std::chrono::milliseconds deadline)
    : settings_(std::move(settings)), period_(period), deadline_(deadline) {
  // Set before the thread exists, so the gauge agrees with the initial "starting" reason until the
  // first verdict.
  metrics::setReady(false);
  thread_ = std::thread([this] { run(); });
}

Readiness::~Readiness() {
  {
    // Setting the flag under the mutex closes the gap between run() testing it and going to sleep;
    // otherwise the notification could fall into that gap and the join would last a whole period
    // longer. A probe already running is still waited for.
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopWake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Readiness::notReadyReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void Readiness::setVerdict(std::string reason) {
  metrics::setReady(reason.empty());
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

void Readiness::run() {
  while (!stop_) {
    setVerdict(probe());
    std::unique_lock lock(stopMu_);
    stopWake_.wait_for(lock, period_, [this] { return stop_.load(); });
  }
}

std::string Readiness::probe() {
  // Taken once for both attempts, so a reconnect gets only the time the first attempt left over.
  auto deadline = Clock::now() + deadline_;
  // A round trip on the connection kept from the last probe; a connection that fails it is
  // dropped and one new attempt is made, so that a restarted server counts as back at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_) {
      std::vector<const char*> keys, values;
      for (const auto& [k, v] : settings_.libpq) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
      }
      keys.push_back(nullptr);
      values.push_back(nullptr);
      // The final 0 turns off expansion of dbname, so its value is a plain name even if it looks
      // like a connection string.
      PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
      if (raw == nullptr) return kUnreachable;
      conn_.reset(raw);
      if (PQstatus(raw) == CONNECTION_BAD) {
        conn_.reset();
        return kUnreachable;
      }
      // libpq's connect protocol asks for a wait for writability before the first PQconnectPoll.
      PostgresPollingStatusType st = PGRES_POLLING_WRITING;
      while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) {
          conn_.reset();
          return kUnreachable;
        }
        if (!waitSocket(raw, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
          conn_.reset();
          return kNotAnswering;
        }
        st = PQconnectPoll(raw);
      }
      // Without this PQsendQuery could block on a full socket buffer, outside the deadline. In
      // exchange PQflush has to be repeated until it returns 0.
      PQsetnonblocking(raw, 1);
    }
    auto* conn = static_cast<PGconn*>(conn_.get());
    bool ok = PQsendQuery(conn, "") == 1;
    while (ok) {
      int flushed = PQflush(conn);
      if (flushed == 0) break;
      if (flushed < 0)
        ok = false;
      else if (!waitSocket(conn, POLLOUT, deadline)) {
        conn_.reset();
        return kNotAnswering;
      }
    }
    // PQgetResult blocks while a result is incomplete, so input is collected here, where the
    // deadline applies.
    while (ok && PQisBusy(conn)) {
      if (!waitSocket(conn, POLLIN, deadline)) {
        conn_.reset();
        return kNotAnswering;
      }
      ok = PQconsumeInput(conn) == 1;
    }
    // Read up to the null result: libpq refuses the next PQsendQuery on this connection until
    // then.
    while (ok) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) break;
      auto status = PQresultStatus(r);
      if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK) ok = false;
      PQclear(r);
    }
    if (ok && PQstatus(conn) == CONNECTION_OK) return {};
    conn_.reset();
  }
  return kUnreachable;
}

}  // namespace velmor::ops
