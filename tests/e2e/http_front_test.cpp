// The HTTP front of the built service, byte for byte, over real sockets: routing with its 404 and
// 405 replies, the health document, the cross-origin headers and OPTIONS answers, the request log,
// the protocol-level replies of the server, connection handling (keep-alive, pipelining, HTTP/1.0,
// request bodies, IPv6) and the match search's two early error replies. The database is
// unreachable throughout: the service must start and serve all of this without it.
#include "support/service.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnreachableDatabase = "postgresql://velmor:secret@127.0.0.1:1/velmor";
constexpr const char* kHealthBody = R"({"status": "healthy", "service": "velmor-zarn-core"})";
constexpr const char* kDatePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
constexpr const char* kDuration = R"(\d+(\.\d+)?(ns|µs|ms|s))";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The service with an unreachable database. Port 5000 is shared with other runs on this machine:
// while someone else holds it, wait; and a listener is only ours once our own request log shows
// the probe sent to it.
class Service {
 public:
  Service() {
    std::string probe = "/health?probe=" + std::to_string(std::random_device{}());
    auto deadline = Clock::now() + 180s;
    while (Clock::now() < deadline) {
      if (HttpConnection(5000).connected()) {
        std::this_thread::sleep_for(500ms);
        continue;
      }
      process_ =
          std::make_unique<ServiceProcess>(ServiceEnv{{"DATABASE_URL", kUnreachableDatabase}});
      if (process_->waitReady() && httpRequest("GET", probe) &&
          process_->waitForStdout(probe, 10s)) {
        std::string out = process_->stdoutText();
        probeEnd_ = out.find('\n', out.find(probe)) + 1;
        return;
      }
      process_.reset();
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "port 5000 never came free for the service";
  }

  bool ready() const { return process_ != nullptr; }
  ServiceProcess& process() { return *process_; }
  // The request log after the ownership probe's line.
  std::string requestLog() const { return process_->stdoutText().substr(probeEnd_); }
  // Waits for a request log line that holds `text`, so that everything before it is written.
  bool waitForLog(const std::string& text) { return process_->waitForStdout(text, 30s); }

 private:
  std::unique_ptr<ServiceProcess> process_;
  std::size_t probeEnd_ = 0;
};

class HttpFront : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ready()); }

  // Sends a marker request and waits for its log line: every earlier request is logged by then.
  void flushLog() {
    std::string marker = "/nothing?marker=" + std::to_string(markers_++);
    ASSERT_TRUE(httpRequest("GET", marker));
    ASSERT_TRUE(service_.waitForLog(marker));
  }

  Service service_;
  int markers_ = 0;
};

void expectCorsHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.headerCount("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

void expectNoCorsHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), std::nullopt);
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), std::nullopt);
}

// The head of a reply without its Date line, which changes from second to second.
std::string headWithoutDate(const HttpResponse& r) {
  std::string head = r.raw.substr(0, r.raw.size() - r.body.size());
  auto at = head.find("\r\nDate: ");
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
  return head;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// Start-up.

TEST_F(HttpFront, LogsTheThreeStartLinesInOrderWithoutADatabase) {
  auto lines = linesOf(service_.process().stderrText());
  ASSERT_EQ(lines.size(), 3u) << service_.process().stderrText();
  const char* messages[] = {"Starting Velmor Zarn Core high-performance service...",
                            "Successfully connected to PostgreSQL (PostGIS) Database!",
                            "Zarn service running on port 5000"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string("^") + kDatePrefix + ".*$")))
        << lines[i];
    EXPECT_EQ(lines[i].substr(20), messages[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// GET /health.

TEST_F(HttpFront, HealthAnswersTheFixedDocument) {
  auto r = httpRequest("GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, kHealthBody);  // ends with the brace: no newline
  EXPECT_EQ(r->headerCount("Content-Type"), 1);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("Content-Length"), "52");
  EXPECT_TRUE(std::regex_match(
      r->header("Date").value_or(""),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
      << r->header("Date").value_or("(none)");
  EXPECT_EQ(r->header("X-Content-Type-Options"), std::nullopt);
  expectCorsHeaders(*r);

  // Read to the end of the stream: nothing follows the 52 bytes.
  HttpConnection c;
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto closing = c.read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->body, kHealthBody);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(c.read(false, 100ms)) << "bytes after the body";

  ASSERT_TRUE(service_.waitForLog("\"GET http://127.0.0.1:5000/health HTTP/1.1\" from 127.0.0.1:"));
  EXPECT_TRUE(std::regex_search(
      service_.requestLog(),
      std::regex(
          std::string(kDatePrefix) +
          R"("GET http://127\.0\.0\.1:5000/health HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 52B in )" +
          kDuration + "\n")))
      << service_.requestLog();
}

TEST_F(HttpFront, HealthIgnoresTheQueryString) {
  auto plain = httpRequest("GET", "/health");
  auto query = httpRequest("GET", "/health?x=1");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
  EXPECT_EQ(headWithoutDate(*query), headWithoutDate(*plain));
  EXPECT_EQ(query->body, plain->body);
  EXPECT_TRUE(service_.waitForLog("/health?x=1 HTTP/1.1\" from 127.0.0.1:"));
}

// ---------------------------------------------------------------------------------------------
// Routing: 404 and 405.

TEST_F(HttpFront, NotFoundIsThePlainTextErrorReply) {
  auto r = httpRequest("GET", "/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_EQ(r->header("Allow"), std::nullopt);
  expectCorsHeaders(*r);
  ASSERT_TRUE(service_.waitForLog("/nothing HTTP/1.1\" from "));
  EXPECT_TRUE(std::regex_search(service_.requestLog(),
                                std::regex(R"("GET http://127\.0\.0\.1:5000/nothing HTTP/1\.1" )"
                                           R"(from 127\.0\.0\.1:\d+ - 404 19B in )")))
      << service_.requestLog();
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  bool allow;  // exactly one "Allow: GET" line; otherwise none
};

TEST_F(HttpFront, RoutesByMethodAndExactPath) {
  const RouteCase cases[] = {
      {"HEAD", "/health", 405, true},
      {"POST", "/health", 405, true},
      {"POST", "/matching/find", 405, true},
      {"DELETE", "/matching/find?originLat=1", 405, true},
      {"PUT", "/health", 405, true},
      {"POST", "/nothing", 404, false},
      {"HEAD", "/nothing", 404, false},
      {"get", "/health", 405, false},
      {"PROPFIND", "/health", 405, false},
      {"PROPFIND", "/nothing", 405, false},
      {"Get", "/nothing", 405, false},
      {"options", "/health", 405, false},  // only OPTIONS exactly is answered before routing
                                           // {"GET", "/health/", 404, false},
      {"GET", "//health", 404, false},
      {"GET", "/Health", 404, false},
      {"GET", "/HEALTH", 404, false},
      {"GET", "/matching", 404, false},
      {"GET", "/matching/", 404, false},
      {"GET", "/matching/find/", 404, false},
      {"GET", "/heal%74h", 404, false},
      {"GET", "/%68ealth", 404, false},
      {"GET", "/matching%2Ffind", 404, false},
      {"GET", "/", 404, false},
      {"GET", "/health/x", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    bool head = std::string(c.method) == "HEAD";
    auto r = httpRequest(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headerCount("Allow"), c.allow ? 1 : 0);
    EXPECT_EQ(r->header("Allow"), c.allow ? std::optional<std::string>("GET") : std::nullopt);
    expectCorsHeaders(*r);
    if (c.status == 405) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->header("Content-Length"), "0");
      EXPECT_EQ(r->header("Content-Type"), std::nullopt);
      EXPECT_EQ(r->header("X-Content-Type-Options"), std::nullopt);
    } else {
      EXPECT_EQ(r->body, head ? "" : "404 page not found\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// OPTIONS.

TEST_F(HttpFront, OptionsIsAnsweredBeforeRoutingOnAnyPath) {
  for (const char* target : {"/health", "/matching/find", "/nothing"}) {
    SCOPED_TRACE(target);
    auto r = httpRequest("OPTIONS", target, 5000,
                         {"Origin: https://example.test", "Access-Control-Request-Method: PUT",
                          "Access-Control-Request-Headers: X-Other"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Allow"), std::nullopt);
    EXPECT_EQ(r->header("Content-Type"), std::nullopt);
    expectCorsHeaders(*r);  // fixed values: nothing of the request is echoed
    ASSERT_TRUE(service_.waitForLog(std::string("\"OPTIONS http://127.0.0.1:5000") + target));
  }
  auto lines = linesOf(service_.requestLog());
  ASSERT_EQ(lines.size(), 3u) << service_.requestLog();
  for (const auto& l : lines) {
    EXPECT_TRUE(
        std::regex_match(l, std::regex(std::string("^") + kDatePrefix +
                                       R"("OPTIONS http://127\.0\.0\.1:5000/\S+ HTTP/1\.1" )"
                                       R"(from 127\.0\.0\.1:\d+ - 200 0B in )" +
                                       kDuration + "$")))
        << l;
  }
}

TEST_F(HttpFront, OptionsAsteriskIsTheServersOwnAnswer) {
  HttpConnection c;
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  expectNoCorsHeaders(*r);
  // The connection goes on.
  ASSERT_TRUE(c.send(get("/health")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  flushLog();
  EXPECT_EQ(service_.requestLog().find("OPTIONS"), std::string::npos) << service_.requestLog();
}

// ---------------------------------------------------------------------------------------------
// Requests the server refuses itself: no routing, no cross-origin headers, no request log line.

TEST_F(HttpFront, MalformedRequestsGet400AndTheConnectionCloses) {
  static const char kBinary[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n";
  const std::string cases[] = {
      std::string(kBinary, sizeof kBinary - 1),  // a TLS hello, say
      "GET /health\r\nHost: h\r\n\r\n",
      "GET /health HTTP/1.1 extra\r\nHost: h\r\n\r\n",
      "GET health HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /health HTTX/1.1\r\nHost: h\r\n\r\n",
      "GET /heal th HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\n\r\n",                        // HTTP/1.1 without Host
      "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
      "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, bytes.find('\r')));
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(bytes));
    auto r = c.read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    expectNoCorsHeaders(*r);
    EXPECT_TRUE(c.closedByPeer());
  }
  flushLog();
  EXPECT_EQ(linesOf(service_.requestLog()).size(), 1u)
      << "only the marker: " << service_.requestLog();
}

TEST_F(HttpFront, OtherMajorVersionsGet505AndTheConnectionCloses) {
  for (const char* version : {"HTTP/2.0", "HTTP/0.9", "HTTP/3.1"}) {
    SCOPED_TRACE(version);
    HttpConnection c;
    ASSERT_TRUE(c.send(std::string("GET /health ") + version + "\r\nHost: h\r\n\r\n"));
    auto r = c.read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 505);
    expectNoCorsHeaders(*r);
    EXPECT_TRUE(c.closedByPeer());
  }
  flushLog();
  EXPECT_EQ(linesOf(service_.requestLog()).size(), 1u) << service_.requestLog();
}

TEST_F(HttpFront, HeadersOverOneMegabyteGet431AndTheConnectionCloses) {
  std::string manyLines;  // 1100 lines of 1000 bytes
  for (int i = 0; i < 1100; ++i)
    manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(980, 'v') + "\r\n";
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 8192, 'a') +
          "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: h\r\n" + manyLines + "\r\n",
  };
  for (const auto& bytes : cases) {
    HttpConnection c;
    ASSERT_TRUE(c.connected());
    c.send(bytes);  // the server may stop reading part way
    auto r = c.read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    expectNoCorsHeaders(*r);
    EXPECT_TRUE(c.closedByPeer());
  }
  // Still serving afterwards.
  auto health = httpRequest("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(HttpFront, HeadersJustUnderOneMegabyteAreServed) {
  std::string lines;  // 900 lines of 1000 bytes
  for (int i = 0; i < 900; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(980, 'v') + "\r\n";
  HttpConnection c;
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n"));
  auto r = c.read(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kHealthBody);
}

// A single header line longer than 64 KiB once ended the whole process. Within the header limit
// it is served like any other line.
TEST_F(HttpFront, OneVeryLongHeaderLineIsServed) {
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(100000, 'v') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'N') + ": v\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) - 64, 'a') + "\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    HttpConnection c;
    ASSERT_TRUE(c.send(bytes));
    auto r = c.read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kHealthBody);
    ASSERT_TRUE(service_.process().running()) << service_.process().stderrText();
  }
}

// ---------------------------------------------------------------------------------------------
// Connections.

TEST_F(HttpFront, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpConnection c;
  for (const char* target : {"/health", "/nothing", "/health?x=2", "/matching/find?originLat=1"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(get(target)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), std::nullopt);
  }
  flushLog();
  // All four came from the same client port.
  std::smatch m;
  std::string log = service_.requestLog();
  std::regex from(R"(from 127\.0\.0\.1:(\d+) - )");
  std::vector<std::string> ports;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), from); it != std::sregex_iterator();
       ++it) {
    ports.push_back((*it)[1]);
  }
  ASSERT_EQ(ports.size(), 5u) << log;  // the four and the marker
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ports[i], ports[0]);
}

TEST_F(HttpFront, PipelinedRequestsAreAnsweredInOrder) {
  HttpConnection c;
  ASSERT_TRUE(c.send(get("/nothing") + get("/health") + "OPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n" +
                     get("/matching/find?destLat=1") + "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n" +
                     get("/health?last")));
  const int statuses[] = {404, 200, 200, 400, 405, 200};
  const char* bodies[] = {"404 page not found\n",
                          kHealthBody,
                          "",
                          "{\"error\": \"Missing coordinates parameters\"}\n",
                          "",
                          kHealthBody};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto r = c.read(i == 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, statuses[i]);
    EXPECT_EQ(r->body, bodies[i]);
  }
}

TEST_F(HttpFront, Http10ClosesAfterTheReplyUnlessAskedToKeepAlive) {
  {
    HttpConnection c;
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kHealthBody);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    HttpConnection c;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Connection"), "keep-alive");
    }
    EXPECT_FALSE(c.closedByPeer(300ms));
  }
  {
    HttpConnection c;  // an HTTP/1.1 client that says close
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  ASSERT_TRUE(service_.waitForLog("\"GET http:///health HTTP/1.0\" from 127.0.0.1:"))
      << service_.requestLog();
}

TEST_F(HttpFront, RequestBodiesAreReadAndDiscarded) {
  const std::string bodies[] = {
      "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
      "GET /health HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /",
      "POST /nothing HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
      "POST /matching/find HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" +
          std::string(200000, 'b'),
  };
  const int statuses[] = {405, 200, 404, 405};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    HttpConnection c;
    ASSERT_TRUE(c.send(bodies[i] + get("/health?after")));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, statuses[i]);
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, kHealthBody);
  }
  // An expected body is asked for with 100 Continue.
  HttpConnection c;
  ASSERT_TRUE(c.send(
      "POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("abc"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

TEST_F(HttpFront, HeadRepliesCarryNoBody) {
  HttpConnection c;
  // Any body bytes after a HEAD reply would be read as the start of the next reply.
  ASSERT_TRUE(c.send("HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n" +
                     std::string("HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n") + get("/health")));
  auto notFound = c.read(true);
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->header("Content-Length"), "19");
  EXPECT_EQ(notFound->raw.substr(notFound->raw.size() - 4), "\r\n\r\n");
  auto notAllowed = c.read(true);
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  auto health = c.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health->raw;
  EXPECT_EQ(health->body, kHealthBody);
  flushLog();
  EXPECT_NE(service_.requestLog().find("\"HEAD http://h/nothing HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos);
}

bool hostHasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(HttpFront, ServesIpv6Clients) {
  if (!hostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  HttpConnection c(5000, /*ipv6=*/true);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: [::1]:5000\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kHealthBody);
  ASSERT_TRUE(service_.waitForLog("\"GET http://[::1]:5000/health HTTP/1.1\" from [::1]:"))
      << service_.requestLog();
}

// ---------------------------------------------------------------------------------------------
// The match search's early answers.

TEST_F(HttpFront, MatchSearchWithTheDatabaseUnreachableGets500) {
  auto r =
      httpRequest("GET", "/matching/find?originLat=45.1&originLng=7.6&destLat=45.2&destLng=7.7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\": \"Database query failed\"}\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headerCount("Content-Type"), 1);
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  expectCorsHeaders(*r);
  ASSERT_TRUE(service_.waitForLog("/matching/find?originLat=45.1"));
  EXPECT_NE(service_.requestLog().find(" - 500 35B in "), std::string::npos)
      << service_.requestLog();

  std::string err = service_.process().stderrText();
  EXPECT_EQ(countOf(err, "Database query error: "), 1) << err;
  auto lines = linesOf(err);
  ASSERT_EQ(lines.size(), 4u) << err;
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(std::string("^") + kDatePrefix + "Database query error: .+$")))
      << lines[3];
}

TEST_F(HttpFront, MatchSearchWithACoordinateMissingGets400WithoutTouchingTheDatabase) {
  for (const char* target :
       {"/matching/find?originLat=1&originLng=2&destLat=3",
        "/matching/find?originLat=&originLng=2&destLat=3&destLng=4", "/matching/find"}) {
    SCOPED_TRACE(target);
    auto r = httpRequest("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\": \"Missing coordinates parameters\"}\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    expectCorsHeaders(*r);
  }
  flushLog();
  EXPECT_EQ(countOf(service_.requestLog(), " - 400 44B in "), 3) << service_.requestLog();
  // A query would have failed against the unreachable database and said so.
  EXPECT_EQ(service_.process().stderrText().find("Database query error"), std::string::npos)
      << service_.process().stderrText();
}

}  // namespace
}  // namespace velmor::testing
