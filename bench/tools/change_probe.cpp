// How soon the service's searches show changes to the rides.
//
//   change_probe visible --http HOST:PORT --db CONNINFO --trip OLAT,OLNG,DLAT,DLNG
//                        [--seconds 20] [--rate 1000] [--samples 20] [--writers 4] [--timeout 10]
//                        [--synchronous-commit on|off]
//     For --seconds, applies --rate ride changes a second to OPEN rides near the probe trip:
//     price and seat changes, and moves of the start point out of the trip's 3000 m and back.
//     --samples of them a second are changes to rides of the probe search's answer (a new price,
//     a move out, a move back in); after each one's commit the probe search is asked again and
//     again until its answer shows the change. Prints
//       RESULT samples=N seen=N missed=N p50_ms= p99_ms= max_ms= changes=N seconds= changes_per_s=
//              polls=N poll_p50_ms= errors=N
//     where the delays run from the commit's acknowledgement to the receipt of the first answer
//     that shows the change (so they include one search), and missed counts the changes not seen
//     within --timeout seconds.
//
//   change_probe apply --ops HOST:PORT --db CONNINFO --rides N [--steps insert,delete,close,reopen]
//                      [--timeout 300] [--synchronous-commit on|off]
//     Each step is one transaction over N rides: insert copies of N open rides, delete them again,
//     close N open rides (status FULL), open them again. After the commit it reads the operations
//     listener's /metrics until velmor_memory_open_rides has moved by N, and then until
//     velmor_memory_current is 1 again. One line per step:
//       RESULT step=insert rides=N exec_s= visible_s= changes_per_s= current_s= behind=0|1
//     exec_s: the statement until its commit was acknowledged; visible_s: from then until the
//     copy's count showed all N; current_s: from the commit until searches were answered from
//     memory again; behind: whether the copy fell behind (searches went to the database) meanwhile.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "change_probe: %s\n", what.c_str());
  std::exit(1);
}

// ---- HTTP: GET on a keep-alive connection --------------------------------------------------------
class HttpClient {
 public:
  HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~HttpClient() { closeFd(); }

  // The body of a 200 answer; nothing on any error (the connection is then opened anew).
  std::optional<std::string> get(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connectFd()) return std::nullopt;
      std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
      if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        std::string body;
        int status = readResponse(body);
        if (status == 200) return body;
        if (status > 0) return std::nullopt;
      }
      closeFd();  // the server may have closed an idle connection: once more on a new one
    }
    return std::nullopt;
  }

 private:
  bool connectFd() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeFd();
      return false;
    }
    buf_.clear();
    return true;
  }
  void closeFd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Status of one answer with a Content-Length body; 0 on a read error or a closed connection.
  int readResponse(std::string& body) {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        std::string head = buf_.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("content-length:");
        if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (buf_.size() >= end + 4 + len) {
          int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : 0;
          body.assign(buf_, end + 4, len);
          buf_.erase(0, end + 4 + len);
          return status;
        }
      }
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  std::string host_;
  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::pair<std::string, int> hostPort(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) fail("expected HOST:PORT, not " + s);
  return {s.substr(0, colon), std::atoi(s.c_str() + colon + 1)};
}

// ---- the database --------------------------------------------------------------------------------
void exec(PGconn* c, const std::string& sql);

// The changes commit as an application's do by default (synchronous_commit on): a throwaway
// cluster may run with it off, which leaves a commit to the WAL writer's next round (up to
// wal_writer_delay) before the change stream can carry it.
std::string synchronousCommit = "on";

PGconn* connectDb(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) fail(std::string("cannot connect: ") + PQerrorMessage(c));
  exec(c, "SET synchronous_commit = " + synchronousCommit);
  return c;
}

void exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string e = PQresultErrorMessage(r);
    PQclear(r);
    fail(sql.substr(0, 60) + "...: " + e);
  }
  PQclear(r);
}

void prepare(PGconn* c, const char* name, const char* sql) {
  PGresult* r = PQprepare(c, name, sql, 2, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(std::string(name) + ": " + PQresultErrorMessage(r));
  PQclear(r);
}

// One change in a transaction of its own; false when the server refused it.
bool change(PGconn* c, const char* statement, const std::string& id, const std::string& value) {
  const char* params[2] = {id.c_str(), value.c_str()};
  PGresult* r = PQexecPrepared(c, statement, 2, params, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdTuples(r), "1") == 0;
  PQclear(r);
  return ok;
}

void prepareChanges(PGconn* c) {
  prepare(c, "price", R"(UPDATE "Ride" SET "price" = $2::float8, "updatedAt" = now() WHERE "id" = $1)");
  prepare(c, "seats",
          R"(UPDATE "Ride" SET "availableSeats" = $2::int, "updatedAt" = now() WHERE "id" = $1)");
  prepare(c, "lat", R"(UPDATE "Ride" SET "originLat" = $2::float8, "updatedAt" = now() WHERE "id" = $1)");
}

// ---- visible ----------------------------------------------------------------------------------
struct RideState {
  std::string id;
  std::string homeLat;  // as the server wrote it: the exact value again when sent back
  std::string awayLat;  // 0.2 degrees (22 km) north: outside the trip's 3000 m
  bool away = false;
};

// Where a ride's object starts in an answer, or npos.
size_t findRide(const std::string& body, const std::string& id) {
  return body.find("{\"rideId\":\"" + id + "\"");
}

std::optional<double> priceIn(const std::string& body, size_t at) {
  auto p = body.find(",\"price\":", at);
  if (p == std::string::npos) return std::nullopt;
  return std::strtod(body.c_str() + p + 9, nullptr);
}

struct Pending {
  size_t ride;       // index into the sample rides
  enum Kind { kPrice, kOut, kIn } kind;
  double price = 0;  // kPrice: the price the answer must show
  Clock::time_point committed;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

int visible(std::map<std::string, std::string>& opt) {
  auto [host, port] = hostPort(opt["http"]);
  const std::string conninfo = opt["db"];
  double trip[4];
  if (std::sscanf(opt["trip"].c_str(), "%lf,%lf,%lf,%lf", &trip[0], &trip[1], &trip[2], &trip[3]) != 4) {
    fail("--trip takes OLAT,OLNG,DLAT,DLNG");
  }
  const double seconds = std::atof(opt.count("seconds") ? opt["seconds"].c_str() : "20");
  const double rate = std::atof(opt.count("rate") ? opt["rate"].c_str() : "1000");
  const double samplesPerSecond = std::atof(opt.count("samples") ? opt["samples"].c_str() : "20");
  const int writers = std::max(1, std::atoi(opt.count("writers") ? opt["writers"].c_str() : "4"));
  const double timeout = std::atof(opt.count("timeout") ? opt["timeout"].c_str() : "10");
  char path[256];
  std::snprintf(path, sizeof path, "/matching/find?originLat=%.5f&originLng=%.5f&destLat=%.5f&destLng=%.5f",
                trip[0], trip[1], trip[2], trip[3]);

  // The rides of the probe search's answer: half of them (up to 200) for the timed changes, the
  // rest, with the open rides starting within about 5 km of the trip's start, for the others.
  HttpClient probe(host, port);
  auto first = probe.get(path);
  if (!first) fail("the probe search failed");
  std::set<std::string> answerIds;
  for (size_t at = first->find("\"rideId\":\""); at != std::string::npos;
       at = first->find("\"rideId\":\"", at + 1)) {
    size_t start = at + 10, end = first->find('"', start);
    answerIds.insert(first->substr(start, end - start));
  }
  if (answerIds.size() < 2) fail("the probe search answers fewer than two rides");

  PGconn* setup = connectDb(conninfo);
  exec(setup, "SET extra_float_digits = 1");  // shortest exact text: the same value when sent back
  auto lookup = [&](const std::string& where, const char* p1, const char* p2) {
    std::string sql = R"(SELECT "id", "originLat"::text, ("originLat" + 0.2)::text FROM "Ride" WHERE )" + where;
    const char* params[2] = {p1, p2};
    PGresult* r = PQexecParams(setup, sql.c_str(), (p1 ? 1 : 0) + (p2 ? 1 : 0), nullptr, params,
                               nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) fail(std::string("ride lookup: ") + PQresultErrorMessage(r));
    std::vector<RideState> out;
    for (int i = 0; i < PQntuples(r); ++i) out.push_back({PQgetvalue(r, i, 0), PQgetvalue(r, i, 1), PQgetvalue(r, i, 2)});
    PQclear(r);
    return out;
  };
  std::string idList = "{";
  for (const auto& id : answerIds) idList += (idList.size() > 1 ? "," : "") + id;
  idList += "}";
  std::vector<RideState> inAnswer = lookup(R"("id" = ANY($1::text[]) ORDER BY "id")", idList.c_str(), nullptr);
  std::vector<RideState> sample, background;
  const size_t sampleCount = std::min<size_t>(200, inAnswer.size() / 2);
  for (size_t i = 0; i < inAnswer.size(); ++i) (i < sampleCount ? sample : background).push_back(inAnswer[i]);
  char lat[32], lng[32];
  std::snprintf(lat, sizeof lat, "%.6f", trip[0]);
  std::snprintf(lng, sizeof lng, "%.6f", trip[1]);
  for (auto& r : lookup(R"("status" = 'OPEN' AND "startTime" >= localtimestamp - interval '700 hours'
        AND abs("originLat" - $1::float8) < 0.045
        AND abs("originLng" - $2::float8) < 0.045 / cos(radians($1::float8)) LIMIT 5000)",
                        lat, lng)) {
    if (!answerIds.count(r.id)) background.push_back(std::move(r));
  }
  PQfinish(setup);
  std::fprintf(stderr, "change_probe: %zu rides in the probe's answer, %zu timed, %zu others nearby\n",
               answerIds.size(), sample.size(), background.size());

  std::atomic<bool> stop{false}, finished{false};  // finished: no change will be added any more
  std::atomic<long> changes{0}, errors{0};
  std::mutex mu;
  std::vector<Pending> pending;
  std::vector<bool> busy(sample.size(), false);
  std::vector<double> delays, pollMs;
  long missed = 0, samples = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  // The untimed changes: each writer owns every writers-th background ride, and keeps its pace.
  const double writerRate = std::max(1.0, (rate - samplesPerSecond) / writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      PGconn* c = connectDb(conninfo);
      prepareChanges(c);
      std::vector<RideState*> mine;
      for (size_t i = w; i < background.size(); i += writers) mine.push_back(&background[i]);
      if (mine.empty()) return PQfinish(c);
      std::mt19937_64 rng(20261216 + w);
      std::uniform_real_distribution<double> u(0, 1);
      auto next = Clock::now();
      const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / writerRate));
      while (!stop.load()) {
        std::this_thread::sleep_until(next);
        next += step;
        RideState& r = *mine[rng() % mine.size()];
        double k = u(rng);
        bool ok;
        if (k < 0.5) {
          char v[32];
          std::snprintf(v, sizeof v, "%.2f", 4 + 36 * u(rng));
          ok = change(c, "price", r.id, v);
        } else if (k < 0.75) {
          ok = change(c, "seats", r.id, std::to_string(rng() % 5));
        } else {
          ok = change(c, "lat", r.id, r.away ? r.homeLat : r.awayLat);
          if (ok) r.away = !r.away;
        }
        (ok ? changes : errors).fetch_add(1);
      }
      PQfinish(c);
    });
  }

  // The timed changes.
  threads.emplace_back([&] {
    PGconn* c = connectDb(conninfo);
    prepareChanges(c);
    std::mt19937_64 rng(20261215);
    long seq = 0;
    auto next = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / samplesPerSecond));
    while (!stop.load()) {
      std::this_thread::sleep_until(next);
      next += step;
      size_t pick = sample.size();
      {
        std::lock_guard lock(mu);
        for (size_t tries = 0; tries < 2 * sample.size() && pick == sample.size(); ++tries) {
          size_t i = rng() % sample.size();
          if (!busy[i]) pick = i;
        }
        if (pick == sample.size()) continue;  // all still waiting to be seen
        busy[pick] = true;
      }
      RideState& r = sample[pick];
      Pending p{pick, Pending::kPrice, 0, {}};
      bool ok;
      if (r.away) {
        p.kind = Pending::kIn;
        ok = change(c, "lat", r.id, r.homeLat);
      } else if (seq % 3 == 2) {
        p.kind = Pending::kOut;
        ok = change(c, "lat", r.id, r.awayLat);
      } else {
        p.price = 500 + static_cast<double>(seq % 100000) * 0.25;  // exact in binary and in JSON
        char v[32];
        std::snprintf(v, sizeof v, "%.2f", p.price);
        ok = change(c, "price", r.id, v);
      }
      p.committed = Clock::now();
      ++seq;
      std::lock_guard lock(mu);
      if (!ok) {
        errors.fetch_add(1);
        busy[pick] = false;
        continue;
      }
      changes.fetch_add(1);
      if (p.kind != Pending::kPrice) r.away = !r.away;
      ++samples;
      pending.push_back(p);
    }
    PQfinish(c);
  });

  // The checker: asks the probe search while changes wait to be seen.
  std::thread checker([&] {
    HttpClient http(host, port);
    for (;;) {
      bool idle;
      {
        std::lock_guard lock(mu);
        idle = pending.empty();
        if (idle && finished.load()) return;
      }
      if (idle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      auto sent = Clock::now();
      auto body = http.get(path);
      auto received = Clock::now();
      std::lock_guard lock(mu);
      if (!body) {
        errors.fetch_add(1);
        continue;
      }
      pollMs.push_back(secondsBetween(sent, received) * 1000);
      std::vector<Pending> still;
      for (const Pending& p : pending) {
        size_t at = findRide(*body, sample[p.ride].id);
        bool seen = p.kind == Pending::kOut   ? at == std::string::npos
                    : p.kind == Pending::kIn  ? at != std::string::npos
                                              : at != std::string::npos && priceIn(*body, at) == p.price;
        double age = secondsBetween(p.committed, received);
        if (seen) {
          delays.push_back(age * 1000);
        } else if (age > timeout) {
          ++missed;
        } else {
          still.push_back(p);
          continue;
        }
        busy[p.ride] = false;
      }
      pending.swap(still);
    }
  });

  std::this_thread::sleep_until(end);
  stop.store(true);
  for (auto& t : threads) t.join();
  const double applied = secondsBetween(start, Clock::now());
  finished.store(true);
  checker.join();

  std::printf(
      "RESULT samples=%ld seen=%zu missed=%ld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f changes=%ld "
      "seconds=%.3f changes_per_s=%.1f polls=%zu poll_p50_ms=%.3f errors=%ld\n",
      samples, delays.size(), missed, percentile(delays, 50), percentile(delays, 99),
      delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()), changes.load(), applied,
      static_cast<double>(changes.load()) / applied, pollMs.size(), percentile(pollMs, 50), errors.load());
  return 0;
}

// ---- apply ------------------------------------------------------------------------------------
// A sample of the gauges that the memory mode exports.
struct Gauges {
  double openRides = -1;
  double current = -1;
};

std::optional<Gauges> readGauges(HttpClient& ops) {
  auto body = ops.get("/metrics");
  if (!body) return std::nullopt;
  Gauges g;
  auto value = [&](const char* name) {
    std::string key = std::string("\n") + name + " ";
    auto at = body->find(key);
    return at == std::string::npos ? -1.0 : std::strtod(body->c_str() + at + key.size(), nullptr);
  };
  g.openRides = value("velmor_memory_open_rides");
  g.current = value("velmor_memory_current");
  return g;
}

int apply(std::map<std::string, std::string>& opt) {
  auto [host, port] = hostPort(opt["ops"]);
  HttpClient ops(host, port);
  const long rides = std::atol(opt["rides"].c_str());
  if (rides <= 0) fail("--rides N, N > 0");
  const double timeout = std::atof(opt.count("timeout") ? opt["timeout"].c_str() : "300");
  std::string steps = opt.count("steps") ? opt["steps"] : "insert,delete,close,reopen";
  PGconn* c = connectDb(opt["db"]);

  auto awaitCurrent = [&](double limit) {
    auto t0 = Clock::now();
    for (;;) {
      auto g = readGauges(ops);
      if (g && g->current == 1) return true;
      if (secondsBetween(t0, Clock::now()) > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (!awaitCurrent(timeout)) fail("the copy does not answer searches");
  exec(c, "CREATE TEMP TABLE bulk AS SELECT \"id\" FROM \"Ride\" WHERE \"status\" = 'OPEN' AND \"startTime\" "
          ">= localtimestamp - interval '700 hours' ORDER BY \"id\" LIMIT " + std::to_string(rides));
  const std::string columns = R"("id", "driverId", "originName", "originLat", "originLng", "destName",
      "destLat", "destLng", "price", "availableSeats", "startTime", "status")";
  const std::map<std::string, std::pair<std::string, long>> kinds = {
      {"insert", {"INSERT INTO \"Ride\" (" + columns + ") SELECT 'b' || r.\"id\"" +
                      columns.substr(columns.find(',')) + " FROM \"Ride\" r JOIN bulk USING (\"id\")",
                  rides}},
      {"delete", {R"(DELETE FROM "Ride" WHERE "id" IN (SELECT 'b' || "id" FROM bulk))", -rides}},
      {"close", {R"(UPDATE "Ride" SET "status" = 'FULL', "updatedAt" = now() WHERE "id" IN (SELECT "id" FROM bulk))", -rides}},
      {"reopen", {R"(UPDATE "Ride" SET "status" = 'OPEN', "updatedAt" = now() WHERE "id" IN (SELECT "id" FROM bulk))", rides}},
  };
  int status = 0;
  size_t from = 0;
  while (from <= steps.size()) {
    size_t comma = steps.find(',', from);
    std::string step = steps.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    from = comma == std::string::npos ? steps.size() + 1 : comma + 1;
    auto kind = kinds.find(step);
    if (kind == kinds.end()) fail("unknown step " + step);
    // The count before, once the copy is current and its count has stayed put for 200 ms.
    if (!awaitCurrent(timeout)) fail("the copy does not answer searches before " + step);
    double before = -2, last = -3;
    for (int i = 0; i < 1000 && before != last; ++i) {
      last = before;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto g = readGauges(ops);
      if (!g || g->openRides < 0) fail("no velmor_memory_open_rides at /metrics");
      before = g->openRides;
    }
    const double target = before + static_cast<double>(kind->second.second);
    auto t0 = Clock::now();
    exec(c, kind->second.first);
    auto committed = Clock::now();
    bool behind = false, seen = false;
    Clock::time_point visibleAt, currentAt;
    for (;;) {
      auto g = readGauges(ops);
      auto now = Clock::now();
      if (g) {
        if (g->current != 1) behind = true;
        if (!seen && g->openRides == target) {
          seen = true;
          visibleAt = now;
        }
        if (seen && g->current == 1) {
          currentAt = now;
          break;
        }
      }
      if (secondsBetween(committed, now) > timeout) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!seen) {
      std::printf("RESULT step=%s rides=%ld exec_s=%.3f visible_s=none changes_per_s=0 current_s=none behind=%d\n",
                  step.c_str(), rides, secondsBetween(t0, committed), behind ? 1 : 0);
      status = 1;
      continue;
    }
    double visibleS = secondsBetween(committed, visibleAt);
    std::printf("RESULT step=%s rides=%ld exec_s=%.3f visible_s=%.3f changes_per_s=%.0f current_s=%.3f behind=%d\n",
                step.c_str(), rides, secondsBetween(t0, committed), visibleS,
                static_cast<double>(rides) / std::max(visibleS, 1e-6), secondsBetween(committed, currentAt),
                behind ? 1 : 0);
    std::fflush(stdout);
  }
  PQfinish(c);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: change_probe visible|apply --name value ... (see the head of the source)\n");
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) fail(std::string("unexpected ") + argv[i]);
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (opt.count("synchronous-commit")) synchronousCommit = opt["synchronous-commit"] == "off" ? "off" : "on";
  if (std::strcmp(argv[1], "visible") == 0) return visible(opt);
  if (std::strcmp(argv[1], "apply") == 0) return apply(opt);
  fail(std::string("unknown command ") + argv[1]);
}
