/*
 * Keeps the store filled from a replication stream and decides when searches may use it. The
 * session thread runs one replication session after another, and its Handler passes the snapshot
 * and each change to the store. The handler also sets the atomics that record streaming and the
 * last catch-up, from which the watcher thread turns answering on or off. Searches read those
 * atomics without taking mu_, which guards stopping_ and the pointer to the running session.
 */
#include "memory/follower.h"

#include "log/log.h"
#include "matching/candidates.h"
#include "replication/stream.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace velmor::memory {

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock time as a plain integer, which fits an atomic; changes to the wall clock do not
// disturb the ages computed from it.
int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t unixMicrosNow() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* kToDatabase = "; searches go to the database meanwhile";

// What an ended session means to the operator: a setup to fix (with what to run) or a stream
// that was lost. The kind keeps a failure that repeats at every retry to one line.
struct Diagnosis {
  std::string kind;
  std::string line;
};

// The first matching test wins, so the broad "stream" kind comes last. The session's error text is
// preferred, with the failure's message used when that is empty.
Diagnosis diagnose(const std::string& error, const replication::Failure& failure) {
  const std::string& state = failure.sqlstate;
  const std::string& what = error.empty() ? failure.message : error;
  if (what.find("does not publish") != std::string::npos || state == "42704") {
    return {"publication",
            "Memory search: publication \"" + std::string(Store::kPublication) +
                "\" does not publish \"Ride\", \"User\" and \"Vehicle\"; create it with: psql -f "
                "db/memory-publication.sql" + kToDatabase};
  }
  if (state == "42501" || what.find("replication role") != std::string::npos ||
      what.find("REPLICATION attribute") != std::string::npos) {
    return {"privilege", "Memory search: cannot open a replication connection (" + what +
                             "); give the role the REPLICATION attribute or set " +
                             kReplicationUrlVariable + " to one that has it" + kToDatabase};
  }
  if (what.find("wal_level") != std::string::npos) {
    return {"wal_level",
            "Memory search: the server's wal_level is not logical; set wal_level = logical and "
            "restart the server" + std::string(kToDatabase)};
  }
  if (state == "53400" || what.find("max_wal_senders") != std::string::npos ||
      what.find("replication slots are in use") != std::string::npos) {
    return {"slots", "Memory search: the server has no free replication slot or WAL sender (" +
                         what +
                         "); raise max_replication_slots and max_wal_senders (one of each per "
                         "instance)" + kToDatabase};
  }
  // The text is part of the kind, so a different shape problem counts as new and gets its own
  // line.
  if (what.find("memory search cannot") != std::string::npos) {
    return {"shape: " + what, "Memory search: " + what + kToDatabase};
  }
  return {"stream", "Memory search: replication stream lost (" + what + ")" + kToDatabase};
}

// Cuts to whole milliseconds, then prints one decimal: 1,234,567,890 ns becomes 1234 ms and reads
// "1.2 s".
std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s",
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
  return buf;
}

}  // namespace

class Follower::Handler : public replication::StreamHandler {
 public:
  explicit Handler(Follower& f) : f_(f) {}

  Result<bool> copy(replication::SnapshotReader& reader) override {
    f_.copyStartedAt_.store(ticks(Clock::now()));
    return f_.store_.load(reader);
  }
  Result<bool> apply(const replication::Message& message, replication::Lsn) override {
    return f_.store_.apply(message);
  }
  void caughtUp(Clock::time_point requestedAt) override {
    // Stores the time of the request, not of the answer, so the round trip counts toward the
    // copy's age.
    f_.caughtUpAt_.store(ticks(requestedAt));
    // Rides that left the window for good go, so that the copy follows the open rides only. On
    // this thread, the copy's only writer, between two changes.
    if (auto now = Clock::now(); now >= nextPurge_) {
      f_.store_.purgeBefore(unixMicrosNow() - matching::kWindowMicros);
      nextPurge_ = now + std::chrono::minutes(1);
    }
  }
  void streaming() override { f_.streaming_.store(true); }

 private:
  Follower& f_;
  // Starts at the construction time, so the first catch-up of each session purges at once and
  // later ones at least a minute apart.
  Clock::time_point nextPurge_ = Clock::now();
};

Follower::Follower(FollowerOptions options) : options_(std::move(options)) {}

Follower::~Follower() { stop(); }

void Follower::start() {
  sessions_ = std::thread([this] { runSessions(); });
  watcher_ = std::thread([this] { watch(); });
}

void Follower::stop() {
  {
    // Setting the flag under mu_ means a sleeping thread cannot test it, miss the notification and
    // then wait out its full time.
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (session_ != nullptr) static_cast<replication::Session*>(session_)->stop();
  }
  wake_.notify_all();
  // Joined with mu_ released, since both threads take it on their way out.
  if (sessions_.joinable()) sessions_.join();
  if (watcher_.joinable()) watcher_.join();
}

void Follower::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, d, [this] { return stopping_; });
}

void Follower::runSessions() {
  auto retry = options_.firstRetry;
  std::string lastKind;
  for (;;) {
    replication::SessionOptions so;
    so.settings = options_.settings;
    so.publication = Store::kPublication;
    so.probeInterval = options_.probeInterval;
    replication::Session session(std::move(so));
    {
      // Testing stopping_ and publishing the session under one lock leaves stop() no gap: either
      // the flag is seen here, or stop() finds the session and ends it.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      session_ = &session;
    }
    // Zero means no proof yet, so a catch-up from the previous session cannot vouch for the new
    // copy.
    caughtUpAt_.store(0);
    newCopy_.store(true);
    Handler handler(*this);
    Result<bool> ended = session.run(handler);
    {
      // Clears the pointer before the session is destroyed at the end of this pass, so stop()
      // cannot call a dead object.
      std::lock_guard lock(mu_);
      session_ = nullptr;
      if (stopping_) return;
    }
    // Clearing the flag makes freshNow() false at once, before the diagnosis is logged; the old
    // value tells whether this session got as far as streaming.
    const bool streamed = streaming_.exchange(false);
    Diagnosis d = diagnose(ended ? std::string("the server ended the stream") : ended.error(),
                           session.failure());
    // A lost stream is worth a line when searches were answered from memory; a problem that
    // persists across retries, once.
    if (answering_.load() || d.kind != lastKind) switchTo(false, d.line);
    lastKind = d.kind;
    if (streamed) retry = options_.firstRetry;
    // With the default options the waits run 500 ms, 1 s, 2 s and so on up to 30 s, and a session
    // that streamed starts them over.
    sleepFor(retry);
    retry = std::min(retry * 2, options_.maxRetry);
  }
}

bool Follower::freshNow() const {
  if (!streaming_.load()) return false;
  int64_t at = caughtUpAt_.load();
  if (at == 0) return false;
  return ticks(Clock::now()) - at <=
         std::chrono::duration_cast<std::chrono::nanoseconds>(options_.freshness).count();
}

void Follower::switchTo(bool current, const std::string& why) {
  std::lock_guard lock(switchMu_);
  // Only a repeated switch to memory is dropped. A repeated switch to the database still logs,
  // which lets runSessions() report a new kind of failure while searches already go there.
  if (answering_.load() == current && current) return;
  answering_.store(current);
  log::info(why);
}

void Follower::watch() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, options_.probeInterval, [this] { return stopping_; })) return;
    }
    const bool fresh = freshNow();
    if (fresh && !answering_.load()) {
      // A fresh copy is announced with its size and load time; regaining freshness within the same
      // session is only reported as caught up.
      if (newCopy_.exchange(false)) {
        switchTo(true, "Memory search: copy of " + std::to_string(store_.stats().rides) +
                           " open rides ready in " + seconds(std::chrono::nanoseconds(ticks(Clock::now()) - copyStartedAt_.load())) +
                           "; searches are answered from memory");
      } else {
        switchTo(true, "Memory search: copy caught up; searches are answered from memory");
      }
    } else if (!fresh && answering_.load() && streaming_.load()) {
      // Reached only while the stream is up; when it ends, runSessions() makes the switch and logs
      // the cause.
      switchTo(false, "Memory search: copy more than " +
                          std::to_string(options_.freshness.count()) +
                          " ms behind the database; searches go to the database until it "
                          "catches up");
    }
  }
}

double Follower::lagSeconds() const {
  int64_t at = caughtUpAt_.load();
  if (!streaming_.load() || at == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(ticks(Clock::now()) - at) / 1e9;
}

// The watcher decides once per probe interval, so freshness is tested again here to catch a copy
// that went stale since.
bool Follower::current() const { return answering_.load() && freshNow(); }

bool Follower::search(const matching::Trip& trip, int64_t thresholdMicros,
                      matching::MatchCollector& out) const {
  if (!current()) return false;
  // The store can still decline, and then the caller asks the database as well.
  return store_.search(trip, thresholdMicros, out) == Store::Answer::kAnswered;
}

}  // namespace velmor::memory
