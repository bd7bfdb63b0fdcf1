#include "replication/stream.h"

#include "pg/connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace velmor::replication {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> slotCounter{0};

// Microseconds between the Unix epoch and PostgreSQL's (2000-01-01 UTC).
constexpr int64_t kPgEpochMicros = 946684800LL * 1000000;

int64_t pgNowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() -
         kPgEpochMicros;
}

void putU64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string formatLsn(Lsn lsn) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%X/%X", static_cast<unsigned>(lsn >> 32),
                static_cast<unsigned>(lsn & 0xffffffffu));
  return buf;
}

std::optional<Lsn> parseLsn(const char* text) {
  unsigned hi = 0, lo = 0;
  int end = 0;
  if (text == nullptr || std::sscanf(text, "%X/%X%n", &hi, &lo, &end) != 2 || text[end] != '\0') {
    return std::nullopt;
  }
  return (static_cast<Lsn>(hi) << 32) | lo;
}

std::string quoted(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

struct CopyBuffer {
  void operator()(char* p) const { PQfreemem(p); }
};
using CopyData = std::unique_ptr<char, CopyBuffer>;

// libpq keeps the SQLSTATE of a refused connection only in the message text, which names it when
// the error verbosity is verbose: "FATAL:  42501: permission denied ...\nLOCATION:  ...". Takes
// the code out and drops the location.
std::pair<std::string, std::string> splitConnectError(std::string_view text) {
  std::string code;
  std::string message;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.rfind("LOCATION:", 0) == 0) continue;
    for (const char* severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
      auto at = line.find(severity);
      if (at == std::string::npos) continue;
      auto c = at + std::strlen(severity);
      if (line.size() >= c + 7 && line.compare(c + 5, 2, ": ") == 0 &&
          std::all_of(line.begin() + static_cast<long>(c), line.begin() + static_cast<long>(c + 5),
                      [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'); })) {
        if (code.empty()) code = line.substr(c, 5);
        line.erase(c, 7);
      }
      break;
    }
    message += line + "\n";
  }
  return {code, pg::oneLine(message)};
}

// The binary COPY format: a signature, flags and a header extension, then per row a field count
// and per field a length (-1 for NULL) and the bytes, then a count of -1. Rows may be split
// across CopyData messages however the server likes, so the parser keeps what is incomplete.
class BinaryCopyParser {
 public:
  using RowFn = std::function<Result<bool>(std::span<const pg::Field>)>;
  BinaryCopyParser(std::span<const uint32_t> oids, const RowFn& row) : oids_(oids), row_(row) {}

  Result<bool> feed(std::string_view chunk) {
    if (done_) return Error{"binary COPY: data after the trailer"};
    buf_.append(chunk);
    std::size_t pos = 0;
    auto avail = [&](std::size_t at, std::size_t n) { return buf_.size() >= at + n; };
    auto i32 = [&](std::size_t at) { return static_cast<int32_t>(getU32(at)); };
    if (!header_) {
      static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its terminating NUL
      if (!avail(0, 19)) return true;
      if (std::memcmp(buf_.data(), kSignature, 11) != 0) return Error{"binary COPY: bad signature"};
      int32_t ext = i32(15);
      if (ext < 0) return Error{"binary COPY: bad header extension"};
      if (!avail(19, static_cast<std::size_t>(ext))) return true;
      pos = 19 + static_cast<std::size_t>(ext);
      header_ = true;
    }
    while (avail(pos, 2)) {
      auto count = static_cast<int16_t>((static_cast<unsigned char>(buf_[pos]) << 8) |
                                        static_cast<unsigned char>(buf_[pos + 1]));
      if (count == -1) {
        done_ = true;
        if (pos + 2 != buf_.size()) return Error{"binary COPY: data after the trailer"};
        pos += 2;
        break;
      }
      if (count < 0 || static_cast<std::size_t>(count) != oids_.size()) {
        return Error{"binary COPY: a row of " + std::to_string(count) + " fields, expected " +
                     std::to_string(oids_.size())};
      }
      std::size_t p = pos + 2;
      fields_.clear();
      bool complete = true;
      for (std::size_t i = 0; i < oids_.size(); ++i) {
        if (!avail(p, 4)) { complete = false; break; }
        int32_t len = i32(p);
        p += 4;
        if (len < -1) return Error{"binary COPY: bad field length"};
        if (len >= 0 && !avail(p, static_cast<std::size_t>(len))) { complete = false; break; }
        fields_.push_back(pg::Field{oids_[i], buf_.data() + p, len});
        if (len > 0) p += static_cast<std::size_t>(len);
      }
      if (!complete) break;
      pos = p;
      ++rows_;
      if (auto r = row_(fields_); !r) return Error{r.error()};
    }
    buf_.erase(0, pos);
    return true;
  }

  bool done() const { return done_; }
  uint64_t rows() const { return rows_; }

 private:
  uint32_t getU32(std::size_t at) const {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(buf_[at + i]);
    return v;
  }

  std::span<const uint32_t> oids_;
  const RowFn& row_;
  std::string buf_;
  std::vector<pg::Field> fields_;
  bool header_ = false;
  bool done_ = false;
  uint64_t rows_ = 0;
};

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using OwnedConn = std::unique_ptr<PGconn, ConnCloser>;

}  // namespace

struct Session::Impl {
  enum class Wait { kReady, kStopped, kTimedOut, kFailed };

  explicit Impl(SessionOptions o)
      : options(std::move(o)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    close();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  SessionOptions options;
  int wakeFd;
  std::atomic<bool> stopping{false};
  mutable std::mutex slotMutex;
  std::string slot;
  PGconn* conn = nullptr;
  // A plain connection to the same primary that asks for its WAL flush position: the keepalive's
  // position is only what the WAL sender has decoded so far, which can trail what the server
  // has committed, so being current is proven against the server's own position.
  PGconn* positionConn = nullptr;
  // Set when a command was left unfinished (a copy abandoned, a wait stopped): what the
  // connection reads next would belong to it, so later commands fail instead.
  std::string broken;
  // The SQLSTATE behind the latest error ("" when it did not come from the server).
  std::string sqlstate;

  // The stream's state. `position` is what the handler has applied, the only position reported.
  Lsn position = 0;
  bool inTransaction = false;
  bool replyOwed = false;
  // The server's flush position as of when it was asked, until the applied position reaches it.
  struct FlushProbe {
    Clock::time_point askedAt;
    Lsn flushed;
  };
  std::deque<FlushProbe> flushProbes;
  std::optional<Clock::time_point> flushAskedAt;  // the question under way

  class Reader;

  void close() {
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
    if (positionConn != nullptr) PQfinish(positionConn);
    positionConn = nullptr;
  }

  Error local(std::string message) {
    sqlstate.clear();
    return Error{std::move(message)};
  }
  Error connError(const std::string& what) {
    return local(what + ": " + pg::oneLine(PQerrorMessage(conn)));
  }
  Error serverError(const PGresult* r) {
    const char* code = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = pg::describeFailure(r, conn);
    sqlstate = code != nullptr ? code : "";
    return Error{std::move(message)};
  }
  Error interrupted(Wait w) {
    if (w == Wait::kStopped) {
      broken = "stopped";
      return local("stopped");
    }
    int err = errno;
    broken = "the connection's socket failed";
    return local(std::string("waiting on the connection: ") + std::strerror(err));
  }

  // Waits until `fd` (or `other`, when given, for input) has one of `events`, stop() is called
  // or the deadline passes.
  Wait wait(int fd, short events, std::optional<Clock::time_point> deadline, int other = -1) {
    for (;;) {
      if (stopping.load()) return Wait::kStopped;
      if (fd < 0) {
        errno = EBADF;
        return Wait::kFailed;
      }
      int timeout = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::kTimedOut;
        timeout = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
      }
      pollfd fds[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {other, POLLIN, 0}};
      int n = ::poll(fds, other >= 0 ? 3 : 2, timeout);
      if (n < 0 && errno != EINTR) return Wait::kFailed;
      if (n > 0 && fds[1].revents != 0) return Wait::kStopped;
      // Errors and hang-ups count as ready: libpq finds out what happened when it reads.
      if (n > 0 && (fds[0].revents != 0 || (other >= 0 && fds[2].revents != 0))) {
        return Wait::kReady;
      }
    }
  }

  // Opens the replication connection, or with `replication` false the plain one beside it, to a
  // server that accepts writes.
  Result<PGconn*> open(bool replication) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto* list : {&options.settings.libpq, &options.settings.socketDefaults}) {
      for (const auto& [key, value] : *list) {
        if (key == "replication" || key == "target_session_attrs") continue;
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
      }
    }
    if (replication) {
      keys.push_back("replication");
      values.push_back("database");
    }
    keys.insert(keys.end(), {"target_session_attrs", nullptr});
    values.insert(values.end(), {"read-write", nullptr});
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn == nullptr) return local("out of memory allocating a connection");
    OwnedConn owned(conn);
    PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);  // for the SQLSTATE, see splitConnectError
    auto refused = [&] {
      auto [code, message] = splitConnectError(PQerrorMessage(conn));
      sqlstate = code;
      return Error{message};
    };
    if (PQstatus(conn) == CONNECTION_BAD) return refused();
    const auto deadline = Clock::now() + options.connectTimeout;
    // libpq's connect_timeout applies to its blocking connect only; the deadline here bounds
    // the whole attempt (every host of the list).
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return refused();
      Wait w = wait(PQsocket(conn), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
      if (w == Wait::kTimedOut) {
        return local("connecting timed out after " +
                     std::to_string(options.connectTimeout.count()) + " s");
      }
      if (w != Wait::kReady) return interrupted(w);
      st = PQconnectPoll(conn);
    }
    PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
    if (PQsetnonblocking(conn, 1) != 0) {
      return local("cannot make the connection non-blocking: " + pg::oneLine(PQerrorMessage(conn)));
    }
    return owned.release();
  }

  Result<bool> connect() {
    auto c = open(true);
    if (!c) return Error{c.error()};
    conn = *c;
    return true;
  }

  // Sends what libpq holds for the server. While the socket is not writable the server may be
  // writing to us: reading then keeps both sides from waiting on each other.
  Result<bool> flush() {
    for (;;) {
      int r = PQflush(conn);
      if (r == 0) return true;
      if (r < 0) return connError("cannot send to the server");
      Wait w = wait(PQsocket(conn), POLLIN | POLLOUT, std::nullopt);
      if (w != Wait::kReady) return interrupted(w);
      if (!PQconsumeInput(conn)) return connError("lost the connection");
    }
  }

  Result<bool> send(const std::string& sql) {
    if (!broken.empty()) return local("the connection is unusable: " + broken);
    if (!PQsendQuery(conn, sql.c_str())) return connError("cannot send a command");
    return flush();
  }

  // The command's next result, null once it is done.
  Result<pg::ResultPtr> nextResult() {
    for (;;) {
      if (!PQisBusy(conn)) return pg::ResultPtr(PQgetResult(conn));
      Wait w = wait(PQsocket(conn), POLLIN, std::nullopt);
      if (w != Wait::kReady) return interrupted(w);
      // A server that ends the connection may have said why first: PQisBusy parses that.
      if (!PQconsumeInput(conn) && PQisBusy(conn)) return connError("lost the connection");
    }
  }

  // Runs a simple-protocol command: its last result, its error, or the COPY it started (the
  // caller then reads the copy).
  Result<pg::ResultPtr> exec(const std::string& sql) {
    if (auto s = send(sql); !s) return Error{s.error()};
    pg::ResultPtr last;
    for (;;) {
      auto r = nextResult();
      if (!r) return Error{r.error()};
      if (!*r) break;
      ExecStatusType st = PQresultStatus(r->get());
      if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH) return r;
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
        Error e = serverError(r->get());
        // The rest of the command's results (none but the end), so the connection stays usable.
        for (auto more = nextResult(); more && *more; more = nextResult()) {
        }
        return e;
      }
      last = std::move(*r);
    }
    if (!last) return local("no result for: " + sql);
    return last;
  }

  // A command that must not start a copy.
  Result<pg::ResultPtr> command(const std::string& sql) {
    auto r = exec(sql);
    if (r && PQresultStatus(r->get()) != PGRES_COMMAND_OK &&
        PQresultStatus(r->get()) != PGRES_TUPLES_OK && PQresultStatus(r->get()) != PGRES_EMPTY_QUERY) {
      broken = "a command started a COPY";
      return local("unexpected COPY from: " + sql);
    }
    return r;
  }

  Result<bool> sendStatus(bool replyRequested, bool& queued) {
    char msg[34];
    msg[0] = 'r';
    putU64(msg + 1, position);   // written
    putU64(msg + 9, position);   // flushed
    putU64(msg + 17, position);  // applied
    putU64(msg + 25, static_cast<uint64_t>(pgNowMicros()));
    msg[33] = replyRequested ? 1 : 0;
    int r = PQputCopyData(conn, msg, sizeof msg);
    if (r < 0) return connError("cannot send a status update");
    queued = r == 1;  // 0: libpq's buffer is full; the next round tries again
    return true;
  }

  Result<bool> handleMessage(StreamHandler& handler, const char* data, int len) {
    if (data[0] == 'w') {  // XLogData: start, end, server clock, then the pgoutput message
      if (len < 25) return local("truncated XLogData message");
      const Lsn walStart = getU64(data + 1);
      auto m = decodeMessage(std::string_view(data + 25, static_cast<std::size_t>(len - 25)));
      if (!m) return local(m.error());
      if (std::holds_alternative<Begin>(*m)) inTransaction = true;
      if (auto a = handler.apply(*m, walStart); !a) return Error{a.error()};
      if (const auto* c = std::get_if<Commit>(&*m)) {
        position = std::max(position, c->endLsn);
        inTransaction = false;
        settle(handler);
      }
      return true;
    }
    if (data[0] == 'k') {  // keepalive: end of WAL sent, server clock, reply requested
      if (len < 18) return local("truncated keepalive message");
      // Between transactions the server has sent, and the handler applied, everything up to
      // walEnd; inside one, a Commit is still to come.
      if (!inTransaction) {
        position = std::max(position, getU64(data + 1));
        settle(handler);
      }
      if (data[17] != 0) replyOwed = true;
      return true;
    }
    return local(std::string("unexpected replication message '") + data[0] + "'");
  }

  // The applied position has reached the server's flush position as of some questions: the
  // handler learns the latest time so proven.
  void settle(StreamHandler& handler) {
    std::optional<Clock::time_point> proven;
    while (!flushProbes.empty() && flushProbes.front().flushed <= position) {
      proven = flushProbes.front().askedAt;
      flushProbes.pop_front();
    }
    if (proven) handler.caughtUp(*proven);
  }

  // Asks the server for its WAL flush position, unless a question is under way.
  Result<bool> askFlushPosition(Clock::time_point now) {
    if (flushAskedAt) return true;
    if (!PQsendQuery(positionConn, "SELECT pg_current_wal_flush_lsn()") ||
        PQflush(positionConn) < 0) {
      return local("asking for the server's WAL position: " +
                   pg::oneLine(PQerrorMessage(positionConn)));
    }
    flushAskedAt = now;
    return true;
  }

  // Takes in the answer to the question under way, once it has arrived.
  Result<bool> readFlushPosition(StreamHandler& handler) {
    if (!PQconsumeInput(positionConn)) {
      return local("lost the connection that reads the server's WAL position: " +
                   pg::oneLine(PQerrorMessage(positionConn)));
    }
    while (flushAskedAt && !PQisBusy(positionConn)) {
      pg::ResultPtr r(PQgetResult(positionConn));
      if (!r) {
        flushAskedAt.reset();
        break;
      }
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
        return local("reading the server's WAL position: " +
                     pg::describeFailure(r.get(), positionConn));
      }
      auto lsn = parseLsn(PQgetvalue(r.get(), 0, 0));
      if (!lsn) return local("the server's WAL position does not read as one");
      flushProbes.push_back({*flushAskedAt, *lsn});
    }
    settle(handler);
    return true;
  }

  // Hands over every message libpq holds; stops early when stop() was called.
  Result<bool> drain(StreamHandler& handler) {
    for (;;) {
      if (stopping.load()) return local("stopped");
      char* raw = nullptr;
      int n = PQgetCopyData(conn, &raw, 1);
      if (n == 0) return true;
      if (n == -2) return connError("reading the stream");
      if (n == -1) {  // the server ended the stream, usually with an error
        auto r = nextResult();
        if (!r) return Error{r.error()};
        if (*r && PQresultStatus(r->get()) == PGRES_FATAL_ERROR) return serverError(r->get());
        return local("the server ended the replication stream");
      }
      CopyData owned(raw);
      if (auto h = handleMessage(handler, raw, n); !h) return h;
      if (replyOwed) {
        bool queued = false;
        if (auto s = sendStatus(false, queued); !s) return s;
        replyOwed = !queued;
        // Out now, not after the rest of a backlog; what does not fit goes with the next flush.
        if (PQflush(conn) < 0) return connError("cannot send to the server");
      }
    }
  }

  Result<bool> stream(StreamHandler& handler) {
    const auto interval = std::max(options.probeInterval, std::chrono::milliseconds(1));
    auto nextProbe = Clock::now();
    for (;;) {
      if (auto d = drain(handler); !d) return d;
      auto now = Clock::now();
      if (now >= nextProbe) {
        // The server's position first, then a keepalive request: its answer shows how far the
        // WAL sender has come.
        if (auto a = askFlushPosition(now); !a) return a;
        bool queued = false;
        if (auto s = sendStatus(true, queued); !s) return s;
        nextProbe = now + interval;
      }
      if (replyOwed) {
        bool queued = false;
        if (auto s = sendStatus(false, queued); !s) return s;
        replyOwed = !queued;
      }
      int f = PQflush(conn);
      if (f < 0) return connError("cannot send to the server");
      Wait w = wait(PQsocket(conn), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), nextProbe,
                    PQsocket(positionConn));
      if (w == Wait::kTimedOut) continue;
      if (w != Wait::kReady) return interrupted(w);
      if (auto p = readFlushPosition(handler); !p) return p;
      if (!PQconsumeInput(conn)) {
        // What arrived before the end may hold the server's reason.
        if (auto d = drain(handler); !d) return d;
        return connError("lost the connection");
      }
    }
  }

  Result<std::string> makeSlotName() {
    const std::string& prefix = options.slotPrefix;
    if (!std::all_of(prefix.begin(), prefix.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      return local("slot prefix \"" + prefix + "\": only lowercase letters, digits and _");
    }
    std::string name = prefix + "_" + std::to_string(::getpid()) + "_" +
                       std::to_string(slotCounter.fetch_add(1) + 1);
    if (name.size() > 63) return local("slot name " + name + " is longer than 63 characters");
    return name;
  }

  Result<bool> run(StreamHandler& handler);
};

// Queries in the slot's snapshot, on the replication connection.
class Session::Impl::Reader final : public SnapshotReader {
 public:
  explicit Reader(Impl& s) : s_(s) {}

  Result<std::vector<TextRow>> query(const std::string& sql) override {
    auto r = s_.command(sql);
    if (!r) return Error{r.error()};
    const PGresult* res = r->get();
    std::vector<TextRow> rows(static_cast<std::size_t>(PQntuples(res)));
    const int fields = PQnfields(res);
    for (int i = 0; i < PQntuples(res); ++i) {
      auto& row = rows[static_cast<std::size_t>(i)];
      row.reserve(static_cast<std::size_t>(fields));
      for (int j = 0; j < fields; ++j) {
        if (PQgetisnull(res, i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(res, i, j),
                                       static_cast<std::size_t>(PQgetlength(res, i, j))));
        }
      }
    }
    return rows;
  }

  Result<std::vector<uint32_t>> columnTypes(const std::string& sql) override {
    // The replication connection has only the simple protocol, so no Describe: the query with
    // no rows says its columns all the same.
    auto r = s_.command("SELECT * FROM (" + trimmed(sql) + ") AS q LIMIT 0");
    if (!r) return Error{r.error()};
    std::vector<uint32_t> oids;
    for (int j = 0; j < PQnfields(r->get()); ++j) oids.push_back(PQftype(r->get(), j));
    return oids;
  }

  Result<uint64_t> copyBinary(
      const std::string& select, std::span<const uint32_t> typeOids,
      const std::function<Result<bool>(std::span<const pg::Field>)>& row) override {
    auto r = s_.exec("COPY (" + trimmed(select) + ") TO STDOUT (FORMAT binary)");
    if (!r) return Error{r.error()};
    if (PQresultStatus(r->get()) != PGRES_COPY_OUT) return s_.local("COPY did not start");
    // An abandoned copy leaves its rows coming: the connection is of no further use.
    auto abandon = [&](std::string why) {
      s_.broken = "a COPY was abandoned";
      return s_.local(std::move(why));
    };
    if (static_cast<std::size_t>(PQnfields(r->get())) != typeOids.size()) {
      return abandon("COPY of " + std::to_string(PQnfields(r->get())) + " columns, " +
                     std::to_string(typeOids.size()) + " types given");
    }
    BinaryCopyParser parser(typeOids, row);
    bool lost = false;
    for (;;) {
      if (s_.stopping.load()) return s_.interrupted(Wait::kStopped);
      char* raw = nullptr;
      int n = PQgetCopyData(s_.conn, &raw, 1);
      if (n > 0) {
        CopyData owned(raw);
        if (auto f = parser.feed(std::string_view(raw, static_cast<std::size_t>(n))); !f) {
          return abandon(f.error());
        }
      } else if (n == 0) {
        if (lost) return s_.connError("lost the connection");
        Wait w = s_.wait(PQsocket(s_.conn), POLLIN, std::nullopt);
        if (w != Wait::kReady) return s_.interrupted(w);
        // On failure what arrived before the end, the server's error among it, is still read.
        lost = !PQconsumeInput(s_.conn);
      } else if (n == -1) {
        break;
      } else {
        return s_.connError("reading COPY data");
      }
    }
    // The copy's own result, then the end of the command.
    Error failed{""};
    bool ok = true;
    for (;;) {
      auto res = s_.nextResult();
      if (!res) return Error{res.error()};
      if (!*res) break;
      if (ok && PQresultStatus(res->get()) != PGRES_COMMAND_OK) {
        failed = s_.serverError(res->get());
        ok = false;
      }
    }
    if (!ok) return failed;
    if (!parser.done()) return s_.local("binary COPY ended without its trailer");
    return parser.rows();
  }

 private:
  // Without a trailing ";" (and blanks), which would end the statement inside the wrapper.
  static std::string trimmed(std::string sql) {
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) {
      sql.pop_back();
    }
    return sql;
  }

  Impl& s_;
};

Result<bool> Session::Impl::run(StreamHandler& handler) {
  if (wakeFd < 0) return local(std::string("cannot make a wake-up descriptor: ") + std::strerror(errno));
  auto name = makeSlotName();
  if (!name) return Error{name.error()};
  if (auto c = connect(); !c) return c;
  auto plain = open(false);
  if (!plain) return Error{plain.error()};
  positionConn = *plain;

  // The slot's snapshot becomes this transaction's, which the handler copies in: the stream
  // then starts exactly where the copy's view ends. The server requires the creation to be the
  // transaction's first command, read only and repeatable read.
  if (auto r = command("BEGIN READ ONLY ISOLATION LEVEL REPEATABLE READ"); !r) {
    return Error{r.error()};
  }
  auto created =
      command("CREATE_REPLICATION_SLOT " + *name + " TEMPORARY LOGICAL pgoutput (SNAPSHOT 'use')");
  if (!created) return Error{created.error()};
  int col = PQfnumber(created->get(), "consistent_point");
  auto start = PQntuples(created->get()) == 1 && col >= 0
                   ? parseLsn(PQgetvalue(created->get(), 0, col))
                   : std::nullopt;
  if (!start) return local("CREATE_REPLICATION_SLOT gave no consistent point");
  {
    std::lock_guard lock(slotMutex);
    slot = *name;
  }

  Reader reader(*this);
  if (auto c = handler.copy(reader); !c) return Error{c.error()};
  auto committed = command("COMMIT");
  if (!committed) return Error{committed.error()};
  // An aborted transaction ends with ROLLBACK instead.
  if (std::string_view(PQcmdStatus(committed->get())) != "COMMIT") {
    return local("the snapshot's transaction failed: " + std::string(PQcmdStatus(committed->get())));
  }
  // The copy holds everything before the slot's consistent point.
  position = *start;

  // publication_names is a list of identifiers inside a string literal.
  if (auto s = send("START_REPLICATION SLOT " + *name + " LOGICAL " + formatLsn(*start) +
                    " (proto_version '1', publication_names " +
                    quoted(quoted(options.publication, '"'), '\'') + ", binary 'true')");
      !s) {
    return s;
  }
  auto started = nextResult();
  if (!started) return Error{started.error()};
  if (!*started || PQresultStatus(started->get()) != PGRES_COPY_BOTH) {
    Error e = *started ? serverError(started->get()) : local("START_REPLICATION gave no stream");
    return e;
  }
  handler.streaming();
  return stream(handler);
}

Session::Session(SessionOptions options) : impl_(new Impl(std::move(options))) {}

Session::~Session() { delete impl_; }

Result<bool> Session::run(StreamHandler& handler) {
  auto r = impl_->run(handler);
  // Closing the connection ends the server's side too, which drops the temporary slot.
  impl_->close();
  if (impl_->stopping.load()) return true;
  if (!r) {
    failure_ = Failure{impl_->sqlstate, r.error()};
    return r;
  }
  return true;
}

void Session::stop() {
  impl_->stopping.store(true);
  const uint64_t one = 1;
  // An eventfd write fails only when its counter would overflow: it is readable by then anyway.
  [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
}

std::string Session::slotName() const {
  std::lock_guard lock(impl_->slotMutex);
  return impl_->slot;
}

}  // namespace velmor::replication
