// The HTTP server and its middleware chain in this process, on an ephemeral port, with handlers
// that exist only here: a handler that throws, one that outlives a short deadline, one that asks
// for the connection to be dropped. What the process writes to its standard output (the request
// log) and standard error (the panic report) is caught in files and checked byte for byte.
#include "http/health.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "support/service.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::httpRequest;
using testing::HttpResponse;

// ---------------------------------------------------------------------------------------------
// Catching what the process writes to fd 1 and fd 2.

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points fd 1 and fd 2 at files for as long as it lives (or until release()); with `combined`
// both go to one file, so that the order of writes to the two is kept.
class OutputCapture {
 public:
  explicit OutputCapture(bool combined = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    outPath_ = makeFile();
    errPath_ = combined ? outPath_ : makeFile();
    redirect(STDOUT_FILENO, outPath_, savedOut_);
    redirect(STDERR_FILENO, errPath_, savedErr_);
  }
  ~OutputCapture() {
    release();
    std::remove(outPath_.c_str());
    if (errPath_ != outPath_) std::remove(errPath_.c_str());
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  void release() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  std::string out() const { return readWhole(outPath_); }
  std::string err() const { return readWhole(errPath_); }

 private:
  static std::string makeFile() {
    char path[] = "/tmp/velmor-http-capture.XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return path;
  }
  static void redirect(int target, const std::string& path, int& saved) {
    saved = dup(target);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    dup2(fd, target);
    close(fd);
  }

  std::string outPath_;
  std::string errPath_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Handlers that only these tests register.

// The source line of the last throw in throwBeforeWriting, to check the panic report against.
std::atomic<int> gThrowLine{0};

asio::awaitable<void> throwBeforeWriting(ResponseWriter&, Request&) {
  gThrowLine = __LINE__ + 1;
  throw std::runtime_error("handler exploded");
  co_return;
}

// Throws from inside the standard library rather than from this file.
asio::awaitable<void> indexPastTheEnd(ResponseWriter& w, Request& r) {
  std::vector<std::string> none;
  w.write(none.at(r.target.size()));
  co_return;
}

asio::awaitable<void> writeCreatedThenThrow(ResponseWriter& w, Request&) {
  w.writeHeader(201);
  throw std::runtime_error("too late to matter");
  co_return;
}

asio::awaitable<void> abortConnection(ResponseWriter&, Request&) {
  throw AbortHandler{};
  co_return;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The deadline in these tests is kShortDeadline; the slow handlers outlast it well.
constexpr auto kShortDeadline = 80ms;
constexpr auto kPastDeadline = 300ms;

asio::awaitable<void> sleepSilently(ResponseWriter&, Request&) { co_await pause(kPastDeadline); }

asio::awaitable<void> writeThenSleep(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(202);
  w.write("accepted");
  co_await pause(kPastDeadline);
}

asio::awaitable<void> sleepThenThrow(ResponseWriter&, Request&) {
  co_await pause(kPastDeadline);
  throw std::runtime_error("slow and broken");
}

asio::awaitable<void> writeNothing(ResponseWriter&, Request&) { co_return; }

// Holds its request until the test opens the gate; counts the requests that reached it.
std::atomic<bool> gGateOpen{false};
std::atomic<int> gAtGate{0};

asio::awaitable<void> waitAtGate(ResponseWriter& w, Request&) {
  ++gAtGate;
  while (!gGateOpen) co_await pause(5ms);
  w.write("through");
}

// A reply far larger than what the kernel buffers on both ends hold.
constexpr std::size_t kBigReply = 32u << 20;

// Built once, before the test's clock matters: under a sanitizer building it takes a second.
const std::string& bigBody() {
  static const std::string body(kBigReply, 'x');
  return body;
}

asio::awaitable<void> bigReply(ResponseWriter& w, Request&) {
  w.write(bigBody());
  co_return;
}

asio::awaitable<void> bodyOnly(ResponseWriter& w, Request&) {
  w.write("part one,");
  w.write(" part two");
  co_return;
}

asio::awaitable<void> statusTwice(ResponseWriter& w, Request&) {
  w.writeHeader(201);
  w.writeHeader(500);
  w.write("x");
  w.writeHeader(404);
  w.write("yz");
  co_return;
}

// ---------------------------------------------------------------------------------------------
// A server on an ephemeral port with the service's middleware chain in its order.

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

std::vector<Route> testRoutes() {
  return {
      {"GET", "/health", healthHandler},
      {"GET", "/throw", throwBeforeWriting},
      {"GET", "/index", indexPastTheEnd},
      {"GET", "/write-then-throw", writeCreatedThenThrow},
      {"GET", "/abort", abortConnection},
      {"GET", "/sleep", sleepSilently},
      {"GET", "/write-then-sleep", writeThenSleep},
      {"GET", "/sleep-then-throw", sleepThenThrow},
      {"GET", "/nothing-written", writeNothing},
      {"GET", "/body-only", bodyOnly},
      {"GET", "/status-twice", statusTwice},
      {"GET", "/gate", waitAtGate},
      {"GET", "/big", bigReply},
  };
}

class TestServer {
 public:
  explicit TestServer(bool colour = false, std::chrono::nanoseconds deadline = kShortDeadline,
                      ConnectionLimits limits = {}) {
    Router router;
    router.use(requestLogger(colour));
    router.use(recoverer(colour));
    router.use(timeout(deadline));
    router.use(cors());
    for (auto& r : testRoutes()) router.handle(r.method, r.path, r.handler);
    server_ = std::make_unique<Server>(router.build(), 4, limits);
    auto bound = server_->listen(0);
    if (!bound) {
      ADD_FAILURE() << bound.error();
      return;
    }
    port_ = bound.value();
    server_->start();
  }
  ~TestServer() { stop(); }

  int port() const { return port_; }
  // Stops the I/O threads: nothing is written to the captured descriptors after this.
  void stop() { server_.reset(); }
  Server& server() { return *server_; }

  std::optional<HttpResponse> get(const std::string& target,
                                  const std::vector<std::string>& headers = {}) const {
    return httpRequest("GET", target, port_, headers);
  }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

constexpr const char* kDatePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
constexpr const char* kDuration = R"(\d+(\.\d+)?(ns|µs|ms|s))";

void expectCorsHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// ---------------------------------------------------------------------------------------------
// The response recorder over a writer that reports what reached it.

class FakeWriter final : public ResponseWriter {
 public:
  explicit FakeWriter(std::size_t accepts = SIZE_MAX) : accepts_(accepts) {}
  Headers& header() override { return headers; }
  void writeHeader(int status) override { calls.push_back("status " + std::to_string(status)); }
  std::size_t write(std::string_view bytes) override {
    std::size_t n = std::min(bytes.size(), accepts_);
    calls.push_back("body " + std::string(bytes.substr(0, n)));
    return n;
  }

  Headers headers;
  std::vector<std::string> calls;

 private:
  std::size_t accepts_;
};

TEST(ResponseRecorderTest, PassesOnlyTheFirstStatus) {
  FakeWriter inner;
  ResponseRecorder rec(inner);
  EXPECT_EQ(rec.status(), 0);
  rec.writeHeader(201);
  rec.writeHeader(500);
  rec.write("abc");
  rec.writeHeader(504);
  rec.write("de");
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"status 201", "body abc", "body de"}));
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.bytes(), 5u);
}

TEST(ResponseRecorderTest, BodyWithoutStatusWritesTwoHundredFirst) {
  FakeWriter inner;
  ResponseRecorder rec(inner);
  EXPECT_EQ(rec.write("hello"), 5u);
  rec.writeHeader(404);
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"status 200", "body hello"}));
  EXPECT_EQ(rec.status(), 200);
}

TEST(ResponseRecorderTest, CountsWhatTheWriterAcceptedNotWhatWasOffered) {
  FakeWriter inner(3);
  ResponseRecorder rec(inner);
  EXPECT_EQ(rec.write("abcdef"), 3u);
  EXPECT_EQ(rec.write(""), 0u);
  EXPECT_EQ(rec.write("gh"), 2u);
  EXPECT_EQ(rec.bytes(), 5u);
}

TEST(ResponseRecorderTest, NothingWrittenLeavesStatusZero) {
  FakeWriter inner;
  ResponseRecorder rec(inner);
  rec.header().set("X-Test", "1");
  EXPECT_EQ(rec.status(), 0);
  EXPECT_EQ(rec.bytes(), 0u);
  EXPECT_TRUE(inner.calls.empty());
  ASSERT_NE(inner.headers.get("x-test"), nullptr);  // the header set is the inner writer's
  EXPECT_EQ(*inner.headers.get("x-test"), "1");
}

// ---------------------------------------------------------------------------------------------
// The request log line.

TEST(RequestLogLineTest, HasTheExactShape) {
  OutputCapture capture;
  TestServer server;
  HttpConnection c(server.port());
  ASSERT_TRUE(c.connected());
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(c.send("GET /health?x=1&y=%20 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  int clientPort = localPort(c.fd());
  server.stop();
  capture.release();

  std::regex line(std::string("^") + kDatePrefix +
                  escapeRegex("\"GET http://" + host +
                              "/health?x=1&y=%20 HTTP/1.1\" from 127.0.0.1:" +
                              std::to_string(clientPort) + " - 200 52B in ") +
                  kDuration + "\n$");
  EXPECT_TRUE(std::regex_match(capture.out(), line)) << capture.out();
  EXPECT_EQ(capture.err(), "");
}

TEST(RequestLogLineTest, ShowsHttp10AndAnAbsoluteFormTargetAsSent) {
  OutputCapture capture;
  TestServer server;
  HttpConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET http://example.test:81/health HTTP/1.0\r\nHost: other\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // routing takes the path of the absolute form
  server.stop();
  capture.release();
  // The host of an absolute-form target wins over the Host header; the target is shown as sent.
  std::regex line(
      std::string("^") + kDatePrefix +
      escapeRegex("\"GET http://example.test:81http://example.test:81/health HTTP/1.0\" "
                  "from 127.0.0.1:") +
      R"(\d+ - 200 52B in )" + kDuration + "\n$");
  EXPECT_TRUE(std::regex_match(capture.out(), line)) << capture.out();
}

TEST(RequestLogLineTest, ColoursEachPieceWhenAskedAndNothingOtherwise) {
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "plain");
    OutputCapture capture;
    TestServer server(colour);
    HttpConnection c(server.port());
    ASSERT_TRUE(c.connected());
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    ASSERT_TRUE(c.read());
    int clientPort = localPort(c.fd());
    server.stop();
    capture.release();

    std::string expected;
    if (colour) {
      expected =
          escapeRegex("\x1b[36m\"\x1b[0m\x1b[35;1mGET \x1b[0m\x1b[36mhttp://" + host +
                      "/health HTTP/1.1\" \x1b[0mfrom 127.0.0.1:" + std::to_string(clientPort) +
                      " - \x1b[32;1m200\x1b[0m\x1b[34;1m 52B"
                      "\x1b[0m in \x1b[") +
          // Its colour depends on the time taken; the boundaries have a test of their own.
          "3[123]m" + kDuration + escapeRegex("\x1b[0m") + "\n";
    } else {
      expected = escapeRegex("\"GET http://" + host + "/health HTTP/1.1\" from 127.0.0.1:" +
                             std::to_string(clientPort) + " - 200 52B in ") +
                 kDuration + "\n";
    }
    std::string out = capture.out();
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + kDatePrefix + expected + "$")))
        << out;
    if (!colour) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos);
    }
  }
}

struct ColourCase {
  int status;
  std::chrono::nanoseconds elapsed;
  const char* statusSgr;
  const char* elapsedSgr;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.status << " after " << c.elapsed.count() << "ns";
}

class LogColourTest : public ::testing::TestWithParam<ColourCase> {};

// The colour boundaries, on a finished line: status classes, and 500 ms and 5 s for the time.
TEST_P(LogColourTest, PicksTheColourOfTheClass) {
  const ColourCase& c = GetParam();
  Request req;
  req.method = "GET";
  req.target = "/x";
  req.proto = "HTTP/1.1";
  req.host = "h";
  req.remoteAddr = "127.0.0.1:9";
  char status[8];
  std::snprintf(status, sizeof status, "%03d", c.status);
  std::string line;
  appendLogLine(line, req, true, c.status, 7, c.elapsed);
  std::string tail = std::string(" - \x1b[") + c.statusSgr + "m" + status + "\x1b[0m\x1b[34;1m 7B" +
                     "\x1b[0m in \x1b[" + c.elapsedSgr + "m";
  EXPECT_NE(line.find(tail), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 5), "\x1b[0m\n");
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LogColourTest,
    ::testing::Values(ColourCase{0, 0ns, "34;1", "32"}, ColourCase{101, 1ms, "34;1", "32"},
                      ColourCase{199, 1ms, "34;1", "32"}, ColourCase{200, 1ms, "32;1", "32"},
                      ColourCase{299, 1ms, "32;1", "32"}, ColourCase{300, 1ms, "36;1", "32"},
                      ColourCase{399, 1ms, "36;1", "32"}, ColourCase{400, 1ms, "33;1", "32"},
                      ColourCase{499, 1ms, "33;1", "32"}, ColourCase{500, 1ms, "31;1", "32"},
                      ColourCase{504, 1ms, "31;1", "32"},
                      ColourCase{200, 500ms - 1ns, "32;1", "32"},
                      ColourCase{200, 500ms, "32;1", "33"}, ColourCase{200, 5s - 1ns, "32;1", "33"},
                      ColourCase{200, 5s, "32;1", "31"}, ColourCase{200, 2min, "32;1", "31"}));

TEST(RequestLogLineTest, LinesNeverMixUnderConcurrentClients) {
  constexpr int kClients = 16;
  constexpr int kRequestsEach = 150;
  OutputCapture capture;
  TestServer server;
  // Long targets make each line several kilobytes, so a torn write would show.
  std::string padding(3000, 'p');
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection c(server.port());
      if (!c.connected()) {
        ++failures;
        return;
      }
      for (int n = 0; n < kRequestsEach; ++n) {
        std::string target =
            "/health?client=" + std::to_string(i) + "&n=" + std::to_string(n) + "&pad=" + padding;
        if (!c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) {
          ++failures;
          return;
        }
        auto r = c.read();
        if (!r || r->status != 200) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  server.stop();
  capture.release();
  ASSERT_EQ(failures, 0);

  std::regex whole(std::string("^") + kDatePrefix +
                   R"("GET http://h/health\?client=(\d+)&n=(\d+)&pad=p{3000} HTTP/1\.1" from )"
                   R"(127\.0\.0\.1:\d+ - 200 52B in )" +
                   kDuration + "\n$");
  auto lines = linesOf(capture.out());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kRequestsEach));
  std::vector<std::vector<bool>> seen(kClients, std::vector<bool>(kRequestsEach, false));
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 200);
    seen[std::stoul(m[1])][std::stoul(m[2])] = true;
  }
  for (const auto& client : seen) {
    for (bool b : client) EXPECT_TRUE(b);
  }
}

// ---------------------------------------------------------------------------------------------
// Recovery from a handler failure.

TEST(RecoveryTest, FailureBeforeWritingGivesAnEmpty500AndAPanicReport) {
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/throw");
  ASSERT_TRUE(r);
  server.stop();
  capture.release();

  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->header("Content-Type"), std::nullopt);
  expectCorsHeaders(*r);

  std::string err = capture.err();
  const std::string head = "\n panic: handler exploded\n \n";
  ASSERT_EQ(err.substr(0, head.size()), head) << err;
  // The first frame is the function that threw, marked with "->", then its source line and an
  // empty line; the other frames follow with four and six spaces.
  auto lines = linesOf(err.substr(head.size()));
  ASSERT_GE(lines.size(), 3u) << err;
  // The full name of the coroutine that threw, without its argument list.
  EXPECT_EQ(lines[0], " -> velmor::http::(anonymous namespace)::throwBeforeWriting\n") << err;
  EXPECT_EQ(lines[1], " ->   " + std::string(__FILE__) + ":" + std::to_string(gThrowLine) + "\n")
      << err;
  EXPECT_EQ(lines[2], "\n") << err;
  for (std::size_t i = 3; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + 1].rfind("      ", 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(':'), std::string::npos) << lines[i + 1];
  }
  EXPECT_EQ(err.find('\x1b'), std::string::npos);

  std::regex logLine(std::string("^") + kDatePrefix +
                     R"("GET http://127\.0\.0\.1:\d+/throw )"
                     R"(HTTP/1\.1" from 127\.0\.0\.1:\d+ - 500 0B in )" +
                     kDuration + "\n$");
  EXPECT_TRUE(std::regex_match(capture.out(), logLine)) << capture.out();
}

// The stack is the one of the throw even when the standard library threw: it starts in the
// library and passes through the handler.
TEST(RecoveryTest, PanicReportOfALibraryThrowShowsTheHandlerOnTheWay) {
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/index");
  ASSERT_TRUE(r);
  server.stop();
  capture.release();
  EXPECT_EQ(r->status, 500);
  std::string err = capture.err();
  EXPECT_EQ(
      err.rfind("\n panic: vector::_M_range_check: __n (which is 6) >= this->size() (which is "
                "0)\n \n -> std::",
                0),
      0u)
      << err;
  EXPECT_NE(err.find("\n    velmor::http::(anonymous namespace)::indexPastTheEnd\n      " +
                     std::string(__FILE__) + ":"),
            std::string::npos)
      << err;
}

TEST(RecoveryTest, PanicReportComesBeforeTheRequestLogLine) {
  OutputCapture capture(/*combined=*/true);
  TestServer server;
  auto r = server.get("/throw");
  ASSERT_TRUE(r);
  server.stop();
  capture.release();
  std::string both = capture.out();
  auto panic = both.find(" panic: handler exploded");
  auto log = both.find("\"GET http://");
  ASSERT_NE(panic, std::string::npos) << both;
  ASSERT_NE(log, std::string::npos) << both;
  EXPECT_LT(panic, log) << both;
}

TEST(RecoveryTest, ColourMarksTheThrowingFunctionInRed) {
  OutputCapture capture;
  TestServer server(/*colour=*/true);
  ASSERT_TRUE(server.get("/throw"));
  server.stop();
  capture.release();
  std::string err = capture.err();
  EXPECT_EQ(err.rfind("\n panic: handler exploded\n \n\x1b[31m -> ", 0), 0u) << err;
}

struct UpgradeCase {
  const char* name;
  std::vector<std::string> headers;
  int status;          // what the client receives
  const char* logged;  // the status the request log shows
};

void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class RecoveryUpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// Only a first Connection value of exactly "Upgrade" keeps the 500 back.
TEST_P(RecoveryUpgradeTest, WritesNo500OnlyForAnUpgradingConnection) {
  const UpgradeCase& c = GetParam();
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/throw", c.headers);
  ASSERT_TRUE(r);
  server.stop();
  capture.release();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, "");
  expectCorsHeaders(*r);
  EXPECT_EQ(capture.err().rfind("\n panic: handler exploded\n", 0), 0u) << capture.err();
  EXPECT_NE(capture.out().find(std::string(" - ") + c.logged + " 0B in "), std::string::npos)
      << capture.out();
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionHeader, RecoveryUpgradeTest,
    ::testing::Values(
        UpgradeCase{"Upgrade", {"Connection: Upgrade"}, 200, "000"},
        UpgradeCase{
            "FirstOfTwoLines", {"Connection: Upgrade", "Connection: keep-alive"}, 200, "000"},
        UpgradeCase{"LowerCase", {"Connection: upgrade"}, 500, "500"},
        UpgradeCase{"ListedWithOthers", {"Connection: Upgrade, keep-alive"}, 500, "500"},
        UpgradeCase{"OnlyAnUpgradeHeader", {"Upgrade: websocket"}, 500, "500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveryTest, StatusWrittenBeforeTheFailureReachesTheClient) {
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/write-then-throw");
  ASSERT_TRUE(r);
  // The connection is still served after the failure.
  auto again = server.get("/health");
  server.stop();
  capture.release();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "");
  expectCorsHeaders(*r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(capture.err().rfind("\n panic: too late to matter\n \n -> ", 0), 0u) << capture.err();
  EXPECT_NE(capture.out().find("/write-then-throw HTTP/1.1\" from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(capture.out().find(" - 201 0B in "), std::string::npos) << capture.out();
}

TEST(RecoveryTest, KeepsServingTheSameConnectionAfterA500) {
  OutputCapture capture;
  TestServer server;
  HttpConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = c.read();
  auto second = c.read();
  server.stop();
  capture.release();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, kHealthBody);
}

TEST(RecoveryTest, AbortDropsTheConnectionWithoutReplyButIsLogged) {
  OutputCapture capture;
  TestServer server;
  HttpConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(c.read(false, 100ms)) << "no reply bytes expected";
  server.stop();
  capture.release();
  EXPECT_EQ(capture.err(), "") << "no panic report for an abort";
  std::regex logLine(std::string("^") + kDatePrefix +
                     R"("GET http://h/abort HTTP/1\.1" from )"
                     R"(127\.0\.0\.1:\d+ - 000 0B in )" +
                     kDuration + "\n$");
  EXPECT_TRUE(std::regex_match(capture.out(), logLine)) << capture.out();
}

// ---------------------------------------------------------------------------------------------
// The request deadline.

TEST(DeadlineTest, SilentHandlerPastTheDeadlineGets504) {
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/sleep");
  server.stop();
  capture.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("Content-Length"), "0");
  expectCorsHeaders(*r);
  EXPECT_NE(capture.out().find(" - 504 0B in "), std::string::npos) << capture.out();
}

TEST(DeadlineTest, HandlerThatWroteKeepsItsReply) {
  OutputCapture capture;
  TestServer server;
  auto r = server.get("/write-then-sleep");
  server.stop();
  capture.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "accepted");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_NE(capture.out().find(" - 202 8B in "), std::string::npos) << capture.out();
}

TEST(DeadlineTest, SilentHandlerWithinTheDeadlineGetsAnEmpty200AndLogs000) {
  OutputCapture capture;
  TestServer server(false, 10s);
  auto r = server.get("/sleep");
  server.stop();
  capture.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(capture.out().find(" - 000 0B in "), std::string::npos) << capture.out();
}

// A failure after the deadline: the deadline's 504 is written first, the recovery's 500 is then
// dropped; the panic report still goes out, ahead of the request log line.
TEST(DeadlineTest, FailureAfterTheDeadlineGives504AndThePanicReportFirst) {
  OutputCapture capture(/*combined=*/true);
  TestServer server;
  auto r = server.get("/sleep-then-throw");
  server.stop();
  capture.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "");
  expectCorsHeaders(*r);
  std::string both = capture.out();
  EXPECT_EQ(both.rfind("\n panic: slow and broken\n \n -> ", 0), 0u) << both;
  auto log = both.find("\"GET http://");
  ASSERT_NE(log, std::string::npos) << both;
  EXPECT_NE(both.find(" - 504 0B in ", log), std::string::npos) << both;
  EXPECT_EQ(both.find("\"GET http://", log + 1), std::string::npos) << "one line only";
}

// ---------------------------------------------------------------------------------------------
// Status and body through the whole chain and the server.

TEST(ChainTest, RecorderRulesHoldThroughTheServer) {
  OutputCapture capture;
  TestServer server;
  auto bodyOnlyReply = server.get("/body-only");
  auto twice = server.get("/status-twice");
  auto nothing = server.get("/nothing-written");
  server.stop();
  capture.release();

  ASSERT_TRUE(bodyOnlyReply);
  EXPECT_EQ(bodyOnlyReply->status, 200);
  EXPECT_EQ(bodyOnlyReply->body, "part one, part two");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 201);
  EXPECT_EQ(twice->body, "xyz");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 200);
  EXPECT_EQ(nothing->body, "");
  expectCorsHeaders(*nothing);

  std::string out = capture.out();
  EXPECT_NE(out.find("/body-only HTTP/1.1\" from 127.0.0.1:"), std::string::npos) << out;
  auto lines = linesOf(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_NE(lines[0].find(" - 200 18B in "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" - 201 3B in "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" - 000 0B in "), std::string::npos) << lines[2];
  EXPECT_EQ(capture.err(), "");
}

// ---------------------------------------------------------------------------------------------
// The orderly stop.

// A request held at the gate, on a connection of its own, once the handler has it.
std::unique_ptr<HttpConnection> requestAtTheGate(int port) {
  gGateOpen = false;
  gAtGate = 0;
  auto c = std::make_unique<HttpConnection>(port);
  EXPECT_TRUE(c->send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  testing::waitUntil(
      testing::kLongWait, [] { return gAtGate != 0; }, "the request to reach the gate's handler");
  EXPECT_EQ(gAtGate, 1);
  return c;
}

TEST(ShutdownTest, RefusesNewConnectionsClosesIdleOnesAndAnswersTheRequestInProgress) {
  OutputCapture capture;
  TestServer server(false, 10s);
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  auto busy = requestAtTheGate(server.port());

  EXPECT_EQ(server.server().beginShutdown(), 1);
  EXPECT_FALSE(HttpConnection(server.port()).connected()) << "accepted after the stop began";
  EXPECT_TRUE(idle.closedByPeer());
  gGateOpen = true;
  auto r = busy->read(false, 30s);
  ASSERT_TRUE(r) << "no reply for the request in progress";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "through");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy->closedByPeer());
  EXPECT_EQ(server.server().finishShutdown(30s), 0);
  capture.release();

  auto lines = linesOf(capture.out());
  ASSERT_EQ(lines.size(), 2u) << capture.out();
  EXPECT_NE(lines[1].find("/gate HTTP/1.1\" from 127.0.0.1:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" - 200 7B in "), std::string::npos) << lines[1];
}

TEST(ShutdownTest, AbandonsTheRequestStillRunningWhenTheGraceEnds) {
  OutputCapture capture;
  TestServer server(false, 10s);
  auto busy = requestAtTheGate(server.port());
  EXPECT_EQ(server.server().beginShutdown(), 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.server().finishShutdown(300ms), 1);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  server.stop();
  EXPECT_FALSE(busy->read(false, 1s)) << "a reply for an abandoned request";
  capture.release();
  EXPECT_EQ(capture.out(), "");
}

// ---------------------------------------------------------------------------------------------
// The server's own replies to malformed requests, and the moment they linger after them.

// Holds its I/O thread: with one thread, the events of every other connection wait until it
// returns and are then taken in one pass of the event loop.
asio::awaitable<void> holdTheThread(ResponseWriter& w, Request&) {
  std::this_thread::sleep_for(1500ms);
  w.write("held");
  co_return;
}

struct RefusedRequest {
  std::string request;
  int status;
};

// Each refused request's reply is followed by a 500 ms linger that drains the client's bytes.
// Here each client's end of stream and its linger's expiry reach the event loop together, so the
// drain ends while the linger's own completion is already queued behind it.
TEST(ProtocolErrorTest, ClientsClosingAsTheLingerEndsEndCleanly) {
  const std::vector<RefusedRequest> refused = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: later\r\nContent-Length: 5\r\n\r\n", 417},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431},
  };
  Server server(holdTheThread, 1);
  auto bound = server.listen(0);
  ASSERT_TRUE(bound) << bound.error();
  server.start();
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int round = 0; round < 5; ++round) {
    for (const auto& r : refused) {
      auto c = std::make_unique<HttpConnection>(bound.value());
      ASSERT_TRUE(c->send(r.request));
      auto reply = c->read(false, 5s);
      ASSERT_TRUE(reply) << r.status;
      EXPECT_EQ(reply->status, r.status);
      clients.push_back(std::move(c));
    }
  }
  HttpConnection holder(bound.value());
  ASSERT_TRUE(holder.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  for (auto& c : clients) c->shutdownWrite();
  auto r = holder.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held");
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
}

// ---------------------------------------------------------------------------------------------
// The bounds on a request's header and on a reply's write.

constexpr ConnectionLimits kTightLimits{.headerTimeout = 600ms, .writeTimeout = 400ms};

// Sends `bytes` one at a time, `gap` apart, until the server ends the connection; how long after
// the first byte it did, or nullopt when every byte went and the connection stayed open. Nothing
// may come back before the end.
std::optional<std::chrono::milliseconds> trickleUntilClosed(HttpConnection& c,
                                                            const std::string& bytes,
                                                            std::chrono::milliseconds gap) {
  auto start = std::chrono::steady_clock::now();
  for (char byte : bytes) {
    pollfd p{c.fd(), POLLIN, 0};
    bool ended = poll(&p, 1, 0) > 0;
    if (ended) {
      char buf[256];
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      EXPECT_LE(n, 0) << "a reply to a header that never came in full";
    }
    if (ended || !c.send(std::string(1, byte))) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(gap);
  }
  return std::nullopt;
}

TEST(ConnectionLimitsTest, HeaderTrickledPastTheBoundEndsTheConnectionWithoutReply) {
  OutputCapture capture;
  TestServer server(false, 10s, kTightLimits);
  HttpConnection c(server.port());
  std::string request = "GET /health HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'a') +
                        "\r\n\r\n";
  auto closedAfter = trickleUntilClosed(c, request, 10ms);
  ASSERT_TRUE(closedAfter) << "the whole header went out a byte at a time and was waited for";
  EXPECT_GE(*closedAfter, 600ms);
  EXPECT_LT(*closedAfter, 2000ms);
  server.stop();
  capture.release();
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "");
}

TEST(ConnectionLimitsTest, SlowClientWithinTheBoundsIsServed) {
  OutputCapture capture;
  TestServer server(false, 10s, kTightLimits);
  HttpConnection c(server.port());
  // Idle before the first byte and between requests for longer than either bound.
  for (int request = 0; request < 2; ++request) {
    std::this_thread::sleep_for(1200ms);
    for (std::string piece : {"GET /health HT", "TP/1.1\r\nHo", "st: h\r\n", "\r\n"}) {
      ASSERT_TRUE(c.send(piece));
      std::this_thread::sleep_for(50ms);
    }
    auto r = c.read(false, 5s);
    ASSERT_TRUE(r) << "request " << request;
    EXPECT_EQ(r->status, 200);
  }
  server.stop();
  capture.release();
  EXPECT_EQ(linesOf(capture.out()).size(), 2u) << capture.out();
  EXPECT_EQ(capture.err(), "");
}

TEST(ConnectionLimitsTest, ReplyNeverReadEndsTheConnectionAfterTheBound) {
  OutputCapture capture;
  TestServer server(false, 10s, kTightLimits);
  HttpConnection c(server.port());
  bigBody();
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Well past the bound, counted from when the handler has returned and the write has begun.
  std::this_thread::sleep_for(2500ms);
  // What the kernels buffered still arrives; then the end, long before the whole reply.
  std::size_t received = 0;
  bool closed = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
    } else {
      received += static_cast<std::size_t>(n);
    }
  }
  server.stop();
  capture.release();
  EXPECT_TRUE(closed) << "the connection outlived the bound on its reply's write";
  EXPECT_LT(received, kBigReply);
  // The request was answered as far as the client let it: its log line is out.
  auto lines = linesOf(capture.out());
  ASSERT_EQ(lines.size(), 1u) << capture.out();
  EXPECT_NE(lines[0].find("\"GET http://h/big HTTP/1.1\""), std::string::npos) << lines[0];
  EXPECT_EQ(capture.err(), "");
}

}  // namespace
}  // namespace velmor::http
