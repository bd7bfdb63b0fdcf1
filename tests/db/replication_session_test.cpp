// A replication session against the real test cluster: the copy in the slot's snapshot, the
// change stream after it, the reply path, and the ways a session ends. Each test has a database
// of its own (publications live in one database) with a small table and its publication.
#include "replication/stream.h"

#include "pg/binary.h"
#include "pg/settings.h"
#include "support/holding_proxy.h"
#include "support/test_env.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::replication {
namespace {

using namespace std::chrono_literals;
using testing::kLongWait;
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "velmor_repl_test";
constexpr const char* kPublication = "items_pub";

void setKey(pg::ConnSettings& s, const std::string& key, const std::string& value) {
  for (auto& [k, v] : s.libpq) {
    if (k == key) {
      v = value;
      return;
    }
  }
  s.libpq.emplace_back(key, value);
}

// The admin URL's settings, pointed at the test database (and at another role or server when
// given).
pg::ConnSettings settings(const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  auto parsed = pg::parseConnString(testing::adminUrl());
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  pg::ConnSettings s = parsed.ok() ? *parsed : pg::ConnSettings{};
  setKey(s, "dbname", kDb);
  for (const auto& [k, v] : overrides) setKey(s, k, v);
  return s;
}

SessionOptions options(const std::string& publication = kPublication) {
  SessionOptions o;
  o.settings = settings();
  o.publication = publication;
  o.slotPrefix = "velmor_test";
  o.probeInterval = 50ms;
  return o;
}

// "(7,'seven')": binary int4 and text columns decoded by their relation's column types.
std::string describeFields(const std::vector<uint32_t>& oids, const Tuple& t) {
  std::string out = "(";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0) out += ",";
    const Column& c = t[i];
    if (c.kind == Column::Kind::kNull) {
      out += "null";
    } else if (c.kind == Column::Kind::kUnchangedToast) {
      out += "toast";
    } else if (c.kind == Column::Kind::kText) {
      out += "text:" + std::string(c.data);
    } else if (i < oids.size() && oids[i] == pg::kInt4Oid) {
      auto v = pg::decodeInt({oids[i], c.data.data(), static_cast<int32_t>(c.data.size())});
      out += v.ok() ? std::to_string(*v) : "bad int4: " + v.error();
    } else {
      out += "'" + std::string(c.data) + "'";
    }
  }
  return out + ")";
}

// Records what the session hands over, as lines a test compares with what it expects.
class Recorder : public StreamHandler {
 public:
  std::function<Result<bool>(SnapshotReader&)> onCopy;

  Result<bool> copy(SnapshotReader& reader) override {
    return onCopy ? onCopy(reader) : Result<bool>(true);
  }

  Result<bool> apply(const Message& m, Lsn) override {
    std::lock_guard lock(mu_);
    if (const auto* r = std::get_if<Relation>(&m)) {
      // Sent again whenever the server's cache of the table is invalidated: kept apart.
      auto& oids = relations_[r->oid];
      oids.clear();
      for (const auto& c : r->columns) oids.push_back(c.typeOid);
      names_[r->oid] = r->nspname + "." + r->relname;
    } else {
      events_.push_back(describe(m));
    }
    if (const auto* c = std::get_if<Commit>(&m)) lastCommitEnd_ = c->endLsn;
    cv_.notify_all();
    return true;
  }

  void caughtUp(Clock::time_point requestedAt) override {
    std::lock_guard lock(mu_);
    lastCaughtUp_ = requestedAt;
    cv_.notify_all();
  }

  void streaming() override {
    std::lock_guard lock(mu_);
    streaming_ = true;
    cv_.notify_all();
  }

  bool waitStreaming() {
    std::unique_lock lock(mu_);
    return testing::waitUntil(cv_, lock, kLongWait, [&] { return streaming_; }, "the stream");
  }
  std::vector<std::string> waitEvents(std::size_t n) {
    std::unique_lock lock(mu_);
    testing::waitUntil(cv_, lock, kLongWait, [&] { return events_.size() >= n; },
                       std::to_string(n) + " messages");
    return events_;
  }
  // Waits for a caughtUp whose request went out at `after` or later.
  bool waitCaughtUp(Clock::time_point after) {
    std::unique_lock lock(mu_);
    return testing::waitUntil(
        cv_, lock, kLongWait, [&] { return lastCaughtUp_ && *lastCaughtUp_ >= after; },
        "caughtUp after the last change");
  }
  Lsn lastCommitEnd() {
    std::lock_guard lock(mu_);
    return lastCommitEnd_;
  }

 private:
  std::string tuple(uint32_t rel, const Tuple& t) {
    auto it = relations_.find(rel);
    if (it == relations_.end()) return "(a relation never described)";
    return describeFields(it->second, t);
  }

  std::string describe(const Message& m) {
    if (std::holds_alternative<Begin>(m)) return "BEGIN";
    if (std::holds_alternative<Commit>(m)) return "COMMIT";
    if (const auto* i = std::get_if<Insert>(&m)) return "INSERT " + tuple(i->relOid, i->newTuple);
    if (const auto* u = std::get_if<Update>(&m)) {
      std::string old = u->oldKind ? std::string(1, u->oldKind) + tuple(u->relOid, u->oldTuple) + " "
                                   : "";
      return "UPDATE " + old + tuple(u->relOid, u->newTuple);
    }
    if (const auto* d = std::get_if<Delete>(&m)) {
      return "DELETE " + std::string(1, d->oldKind) + tuple(d->relOid, d->oldTuple);
    }
    if (const auto* t = std::get_if<Truncate>(&m)) {
      std::string out = "TRUNCATE";
      for (uint32_t oid : t->relOids) out += " " + names_[oid];
      return out;
    }
    return std::string("IGNORED ") + std::get<Ignored>(m).tag;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<uint32_t, std::vector<uint32_t>> relations_;
  std::map<uint32_t, std::string> names_;
  std::optional<Clock::time_point> lastCaughtUp_;
  Lsn lastCommitEnd_ = 0;
  bool streaming_ = false;
};

// A session running on a thread of its own; stopped and joined on destruction.
class Running {
 public:
  Running(SessionOptions o, StreamHandler& handler) : session_(std::move(o)) {
    done_ = result_.get_future();
    thread_ = std::thread([this, &handler] { result_.set_value(session_.run(handler)); });
  }
  ~Running() {
    session_.stop();
    thread_.join();
  }
  Session& session() { return session_; }
  // run()'s result; fails the test when it takes longer than `limit`.
  Result<bool> result(std::chrono::nanoseconds limit = kLongWait) {
    return testing::awaitFuture(done_, "run() to return", limit);
  }

 private:
  Session session_;
  std::promise<Result<bool>> result_;
  std::future<Result<bool>> done_;
  std::thread thread_;
};

class ReplicationSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testing::connectAdmin();
    dropDatabase();
    testing::execSql(admin_.get(), std::string("CREATE DATABASE ") + kDb);
    db_ = testing::connectAdmin(kDb);
    testing::execSql(db_.get(),
                     "CREATE TABLE items (id int4 PRIMARY KEY, name text);"
                     "INSERT INTO items VALUES (1, 'one'), (2, NULL);"
                     "CREATE PUBLICATION items_pub FOR TABLE items");
  }
  void TearDown() override {
    db_.reset();
    dropDatabase();
  }

  // Backends a test left behind (a walsender sleeping in a query it was stopped in) would keep
  // their temporary slots, which block dropping the database.
  void dropDatabase() {
    const std::string others =
        std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '") +
        kDb + "' AND pid <> pg_backend_pid()";
    testing::execSql(admin_.get(), others);
    testing::waitUntil(
        kLongWait, [&] { return slotsOf(kDb) == "0"; }, "the test database's slots to go");
    testing::execSql(admin_.get(), std::string("DROP DATABASE IF EXISTS ") + kDb + " WITH (FORCE)");
  }

  std::string slotsOf(const std::string& db) {
    return testing::queryValue(
        admin_.get(), "SELECT count(*) FROM pg_replication_slots WHERE database = '" + db + "'");
  }
  std::string slot(const std::string& name, const std::string& column) {
    return testing::queryValue(admin_.get(), "SELECT " + column +
                                                 " FROM pg_replication_slots WHERE slot_name = '" +
                                                 name + "'");
  }
  // Whether the session's walsender waits on `event` (as pg_stat_activity names it).
  bool walsenderWaits(const std::string& event) {
    return testing::queryValue(admin_.get(),
                               "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                               "'walsender' AND datname = '" + std::string(kDb) +
                                   "' AND (wait_event = '" + event + "' OR wait_event_type = '" +
                                   event + "')") == "1";
  }

  testing::PgConnPtr admin_;
  testing::PgConnPtr db_;
};

TEST_F(ReplicationSessionTest, CopiesTheSnapshotThenStreamsEveryChangeInOrder) {
  Recorder rec;
  std::vector<std::string> copied;
  std::string counted;
  std::vector<uint32_t> types;
  rec.onCopy = [&](SnapshotReader& reader) -> Result<bool> {
    // Committed after the slot was made, before the copy reads: not in the copy, first in the
    // stream.
    auto other = testing::connectAdmin(kDb);
    testing::execSql(other.get(), "INSERT INTO items VALUES (3, 'three')");
    auto rows = reader.query("SELECT count(*), NULL FROM items");
    if (!rows) return Error{rows.error()};
    if (rows->size() == 1 && rows->at(0).size() == 2 && rows->at(0)[0] && !rows->at(0)[1]) {
      counted = *rows->at(0)[0];
    }
    auto t = reader.columnTypes("SELECT id, name FROM items;");
    if (!t) return Error{t.error()};
    types = *t;
    auto collect = [&](std::span<const pg::Field> f) -> Result<bool> {
      Tuple tuple;
      for (const auto& field : f) {
        tuple.push_back(Column{field.len < 0 ? Column::Kind::kNull : Column::Kind::kBinary,
                               std::string_view(field.data, field.len < 0 ? 0 : field.len)});
      }
      copied.push_back(describeFields(types, tuple));
      return true;
    };
    // No rows: the header and the trailer come in one piece.
    auto none = reader.copyBinary("SELECT id, name FROM items WHERE false", types, collect);
    if (!none) return Error{none.error()};
    if (*none != 0) return Error{"an empty copy counted rows"};
    auto n = reader.copyBinary("SELECT id, name FROM items ORDER BY id", types, collect);
    if (!n) return Error{n.error()};
    if (*n != copied.size()) return Error{"copyBinary counted " + std::to_string(*n) + " rows"};
    return true;
  };
  Running run(options(), rec);
  ASSERT_TRUE(rec.waitStreaming());

  EXPECT_EQ(counted, "2");
  EXPECT_EQ(types, (std::vector<uint32_t>{pg::kInt4Oid, pg::kTextOid}));
  EXPECT_EQ(copied, (std::vector<std::string>{"(1,'one')", "(2,null)"}));

  const std::string name = run.session().slotName();
  EXPECT_EQ(name.rfind("velmor_test_" + std::to_string(::getpid()) + "_", 0), 0u) << name;
  EXPECT_EQ(slot(name, "temporary::text || ' ' || database"), std::string("true ") + kDb);

  for (const char* sql : {"INSERT INTO items VALUES (4, 'four'), (5, NULL)",
                          "UPDATE items SET name = 'FOUR' WHERE id = 4",
                          "UPDATE items SET id = 6 WHERE id = 5", "DELETE FROM items WHERE id = 1",
                          "TRUNCATE items"}) {
    testing::execSql(db_.get(), sql);
  }
  const std::vector<std::string> expected = {
      "BEGIN", "INSERT (3,'three')", "COMMIT",
      "BEGIN", "INSERT (4,'four')", "INSERT (5,null)", "COMMIT",
      "BEGIN", "UPDATE (4,'FOUR')", "COMMIT",
      "BEGIN", "UPDATE K(5,null) (6,null)", "COMMIT",
      "BEGIN", "DELETE K(1,null)", "COMMIT",
      "BEGIN", "TRUNCATE public.items", "COMMIT",
  };
  EXPECT_EQ(rec.waitEvents(expected.size()), expected);

  // Idle now: a keepalive answer says the handler has everything, and the applied position
  // reaches the server.
  ASSERT_TRUE(rec.waitCaughtUp(Clock::now()));
  const Lsn end = rec.lastCommitEnd();
  char lsn[24];
  std::snprintf(lsn, sizeof lsn, "%X/%X", static_cast<unsigned>(end >> 32),
                static_cast<unsigned>(end));
  testing::waitUntil(
      kLongWait,
      [&] { return slot(name, std::string("confirmed_flush_lsn >= '") + lsn + "'") == "t"; },
      "the slot's confirmed position to reach the last commit");

  run.session().stop();
  auto r = run.result();
  EXPECT_TRUE(r.ok()) << r.error();
  testing::waitUntil(
      kLongWait, [&] { return slot(name, "1").empty(); }, "the temporary slot to go");
}

// "Current as of a time" holds for every transaction committed before it, also one the WAL
// sender is still decoding when it answers a keepalive request (a large one takes a while), so a
// keepalive's position alone cannot prove it.
TEST_F(ReplicationSessionTest, CaughtUpCoversEveryCommitBeforeIt) {
  Recorder rec;
  Running run(options(), rec);
  ASSERT_TRUE(rec.waitStreaming());
  // The commits below are flushed before they return, whatever the cluster's default.
  testing::execSql(db_.get(), "SET synchronous_commit = on");
  std::size_t events = rec.waitEvents(0).size();
  for (int round = 0; round < 3; ++round) {
    const int rows = round == 0 ? 1 : 60000;
    testing::execSql(db_.get(), "INSERT INTO items SELECT g, 'x' FROM generate_series(" +
                                    std::to_string(10 + round * 100000) + ", " +
                                    std::to_string(10 + round * 100000 + rows - 1) + ") g");
    const auto committed = Clock::now();
    ASSERT_TRUE(rec.waitCaughtUp(committed));
    events += static_cast<std::size_t>(rows) + 2;
    EXPECT_EQ(rec.waitEvents(0).size(), events)
        << "caught up as of a time after a commit that was not applied yet (round " << round << ")";
  }
}

TEST_F(ReplicationSessionTest, ATerminatedWalsenderEndsTheRun) {
  Recorder rec;
  Running run(options(), rec);
  ASSERT_TRUE(rec.waitStreaming());
  testing::execSql(admin_.get(),
                   "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
                   "WHERE slot_name = '" + run.session().slotName() + "'");
  auto r = run.result(10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(run.session().failure().sqlstate, "57P01") << r.error();
  EXPECT_EQ(run.session().failure().message, r.error());
}

TEST_F(ReplicationSessionTest, AMissingPublicationFailsAtTheFirstChange) {
  Recorder rec;
  Running run(options("no_such_pub"), rec);
  ASSERT_TRUE(rec.waitStreaming());
  testing::execSql(db_.get(), "INSERT INTO items VALUES (3, 'three')");
  auto r = run.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(run.session().failure().sqlstate, "42704") << r.error();
  EXPECT_NE(r.error().find("no_such_pub"), std::string::npos) << r.error();
}

TEST_F(ReplicationSessionTest, ARoleWithoutReplicationIsRefusedAtConnect) {
  testing::execSql(admin_.get(),
                   "DROP ROLE IF EXISTS velmor_repl_norepl;"
                   "CREATE ROLE velmor_repl_norepl LOGIN PASSWORD 'norepl-pw'");
  Recorder rec;
  bool copied = false;
  rec.onCopy = [&](SnapshotReader&) -> Result<bool> {
    copied = true;
    return true;
  };
  SessionOptions o = options();
  o.settings = settings({{"user", "velmor_repl_norepl"}, {"password", "norepl-pw"}});
  Session session(o);
  auto r = session.run(rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(session.failure().sqlstate, "42501") << r.error();
  EXPECT_EQ(r.error().find("LOCATION"), std::string::npos) << r.error();
  EXPECT_FALSE(copied);
  EXPECT_EQ(session.slotName(), "");
  testing::execSql(admin_.get(), "DROP ROLE velmor_repl_norepl");
}

// A copy that blocks in the server returns at stop(), and run() with it: ok, since it was asked.
TEST_F(ReplicationSessionTest, StopEndsACopyThatBlocks) {
  struct Case {
    const char* name;
    const char* waitEvent;  // what the walsender waits on meanwhile
    std::function<Result<bool>(SnapshotReader&, PGconn* locker)> copy;
  };
  const Case cases[] = {
      {"a long query", "PgSleep",
       [](SnapshotReader& reader, PGconn*) -> Result<bool> {
         auto r = reader.query("SELECT pg_sleep(600)");
         return r ? Result<bool>(true) : Error{r.error()};
       }},
      {"a COPY behind a lock", "Lock",
       [](SnapshotReader& reader, PGconn* locker) -> Result<bool> {
         // Locked after the slot was made: the slot waits for transactions that hold an xid.
         testing::execSql(locker, "BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
         const uint32_t oids[] = {pg::kInt4Oid};
         auto n = reader.copyBinary("SELECT id FROM items", oids,
                                    [](std::span<const pg::Field>) -> Result<bool> { return true; });
         return n ? Result<bool>(true) : Error{n.error()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locker = testing::connectAdmin(kDb);
    Recorder rec;
    std::atomic<bool> returned{false};
    rec.onCopy = [&](SnapshotReader& reader) {
      auto r = c.copy(reader, locker.get());
      returned = true;
      return r;
    };
    Running run(options(), rec);
    testing::waitUntil(
        kLongWait, [&] { return walsenderWaits(c.waitEvent); }, "the copy to block");
    run.session().stop();
    auto r = run.result(10s);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(returned);
    if (PQtransactionStatus(locker.get()) != PQTRANS_IDLE) {
      testing::execSql(locker.get(), "ROLLBACK");
    }
    dropDatabase();
    SetUp();
  }
}

// Connecting to a server that never answers ends at the timeout, or sooner at stop().
TEST_F(ReplicationSessionTest, ConnectingEndsAtItsTimeoutOrAtStop) {
  testing::HoldingProxy proxy(testing::clusterPort());
  proxy.hold();
  SessionOptions o = options();
  o.settings = settings({{"host", "127.0.0.1"}, {"port", std::to_string(proxy.port())}});
  {
    o.connectTimeout = 1s;
    Recorder rec;
    Running run(o, rec);
    auto r = run.result(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    EXPECT_EQ(run.session().failure().sqlstate, "");
  }
  {
    o.connectTimeout = 600s;
    Recorder rec;
    Running run(o, rec);
    std::this_thread::sleep_for(200ms);
    run.session().stop();
    auto r = run.result(10s);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

}  // namespace
}  // namespace velmor::replication
