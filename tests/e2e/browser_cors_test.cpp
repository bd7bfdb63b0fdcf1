// A real browser against the service binary: headless Chromium loads a page from another origin
// on loopback, served by this test, that reads the service's answers with fetch -- a plain match
// search, one with an Authorization header (which makes the browser send a preflight OPTIONS
// first), an error reply and the health probe -- and posts what it read back to its own origin.
// The same page must fail to read a response from a third origin that sends no cross-origin
// headers: that shows the browser enforces the rules in this setup at all. The browser is kept to
// loopback, and its net log is checked for that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
// Boost.JSON's implementation is compiled into this one test file rather than linked.
#include <boost/json/src.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rides.h"
#include "support/service.h"
#include "support/test_env.h"

extern char** environ;

namespace velmor::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kServiceOrigin = "http://127.0.0.1:5000";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The page: each read is awaited before the next, so the service's request log holds them in
// this order. A read that the browser refuses ends in a TypeError, which the page reports.
std::string pageHtml(int bareOriginPort) {
  return std::string(R"HTML(<!doctype html>
<meta charset="utf-8">
<title>rides</title>
<script>
const service = ')HTML") +
         kServiceOrigin + R"HTML(';
const search = ')HTML" +
         kNearRidesSearch + R"HTML(';
async function read(url, init) {
  try {
    const reply = await fetch(url, init);
    return {status: reply.status, body: await reply.json()};
  } catch (e) {
    return {error: e.name + ': ' + e.message};
  }
}
(async () => {
  const report = {origin: location.origin};
  try {
    report.plain = await read(service + search + '&via=plain');
    report.authorized = await read(service + search + '&via=authorized',
                                   {headers: {Authorization: 'Bearer rider-7'}});
    report.missing = await read(service + '/matching/find?originLat=52.525&via=missing');
    report.health = await read(service + '/health');
    report.bare = await read('http://127.0.0.1:)HTML" +
         std::to_string(bareOriginPort) + R"HTML(/rides.json');
  } catch (e) {
    report.failure = String(e);
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)});
})();
</script>
)HTML";
}

// Two origins on loopback: the page's own, which serves the page and takes its report, and a bare
// one that answers JSON without any cross-origin header.
class OriginServer {
 public:
  OriginServer()
      : page_(io_, {asio::ip::address_v4::loopback(), 0}),
        bare_(io_, {asio::ip::address_v4::loopback(), 0}),
        pagePort_(page_.local_endpoint().port()),
        barePort_(bare_.local_endpoint().port()) {
    asio::co_spawn(io_, acceptLoop(page_, true), asio::detached);
    asio::co_spawn(io_, acceptLoop(bare_, false), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OriginServer() {
    io_.stop();
    thread_.join();
  }

  std::string pageOrigin() const { return "http://127.0.0.1:" + std::to_string(pagePort_); }
  std::string pageUrl() const { return pageOrigin() + "/rides.html"; }

  // The page's report, once it arrives; gives up early when `stillWaiting` says so.
  template <class Pred>
  std::optional<std::string> waitForReport(std::chrono::seconds limit, Pred stillWaiting) {
    std::unique_lock lock(mutex_);
    auto end = Clock::now() + limit;
    while (!report_ && Clock::now() < end && stillWaiting()) cv_.wait_for(lock, 100ms);
    return report_;
  }
  int bareReads() {
    std::lock_guard lock(mutex_);
    return bareReads_;
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool pageOrigin) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket), pageOrigin), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, bool pageOrigin) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      Request req;
      auto [rec, rn] =
          co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      Response res = pageOrigin ? pageAnswer(req) : bareAnswer(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  Response pageAnswer(const Request& req) {
    Response res;
    if (req.method() == http::verb::get && req.target() == "/rides.html") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = pageHtml(barePort_);
    } else if (req.method() == http::verb::post && req.target() == "/report") {
      std::lock_guard lock(mutex_);
      report_ = req.body();
      cv_.notify_all();
      res.result(http::status::no_content);
    } else {
      res.result(http::status::not_found);
    }
    return res;
  }

  Response bareAnswer(const Request& req) {
    Response res;
    if (req.target() == "/rides.json") {
      std::lock_guard lock(mutex_);
      ++bareReads_;
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = R"([{"rideId":"bare"}])";
    } else {
      res.result(http::status::not_found);
    }
    return res;
  }

  asio::io_context io_;
  tcp::acceptor page_, bare_;
  const int pagePort_, barePort_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> report_;
  int bareReads_ = 0;
};

// Headless Chromium on one page, with a fresh profile and home in a temporary directory and a
// process group of its own, which it is ended by. Everything that is not loopback goes to a
// proxy port that refuses (loopback never goes through a proxy) and no host name resolves, so
// nothing it does in the background leaves the machine.
class Browser {
 public:
  explicit Browser(const std::string& url) {
    char tmpl[] = "/tmp/velmor-browser.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Bound but not listening: connections to it are refused, and no one else can listen there.
    refusingFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(refusingFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(refusingFd_, reinterpret_cast<sockaddr*>(&a), &len);

    std::vector<std::string> args = {
        kChromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-dev-shm-usage",
        "--user-data-dir=" + dir_ + "/profile",
        "--proxy-server=http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--log-net-log=" + netLogPath(),
        url};
    std::vector<std::string> env = {"HOME=" + dir_};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string log = logPath();

    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execve(kChromium, argv.data(), envp.data());
      _exit(127);
    }
    // Also here, so that the group exists before anyone signals it.
    if (pid_ > 0) setpgid(pid_, pid_);
  }

  ~Browser() {
    stop();
    if (refusingFd_ >= 0) close(refusingFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Ends the browser and every process it started; its net log is complete afterwards.
  void stop() {
    if (pid_ <= 0) return;
    // The group's leader is only reaped once the whole group has been told to go, so the group
    // id cannot belong to anyone else when it is signalled.
    kill(-pid_, SIGTERM);
    if (!exitedWithin(10s)) kill(-pid_, SIGKILL);
    exitedWithin(10s);
    kill(-pid_, SIGKILL);  // helpers that outlived the browser
    if (exitedWithin(30s)) {
      waitpid(pid_, nullptr, 0);
    } else {
      ADD_FAILURE() << "gave up after 30 s waiting for the browser (pid " << pid_
                    << ") to end after SIGKILL";
    }
    pid_ = -1;
  }
  bool running() { return pid_ > 0 && !exitedWithin(0s); }
  std::string log() const { return readFile(logPath()); }
  std::string netLog() const { return readFile(netLogPath()); }

 private:
  std::string logPath() const { return dir_ + "/chromium.log"; }
  std::string netLogPath() const { return dir_ + "/netlog.json"; }

  // Whether the browser process has ended, without reaping it.
  bool exitedWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string dir_;
  int refusingFd_ = -1;
  pid_t pid_ = -1;
};

// A value inside a JSON document, by JSON pointer; nullopt when it is not there.
std::optional<json::value> at(const json::value& doc, const std::string& pointer) {
  std::error_code ec;
  const json::value* v = doc.find_pointer(pointer, ec);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The matches of a search by ride id: the service does not promise an order.
std::map<std::string, json::value> byRideId(const json::value& matches) {
  std::map<std::string, json::value> out;
  if (!matches.is_array()) return out;
  for (const auto& m : matches.as_array()) {
    if (const auto* id = m.as_object().if_contains("rideId"); id && id->is_string()) {
      out[std::string(id->as_string())] = m;
    }
  }
  return out;
}

// The destinations of the browser's TCP connections and UDP sockets, from its net log (which it
// leaves unterminated when it is stopped). Left out is the resolver's UDP connect towards a public
// IPv6 address: a UDP connect sends nothing, it only asks the kernel whether an IPv6 route exists.
std::vector<std::string> connectedAddresses(std::string netLog, std::string& failure) {
  while (!netLog.empty() &&
         (std::isspace(static_cast<unsigned char>(netLog.back())) || netLog.back() == ',')) {
    netLog.pop_back();
  }
  if (netLog.size() < 2 || netLog.compare(netLog.size() - 2, 2, "]}") != 0) netLog += "]}";
  boost::system::error_code ec;
  json::value log = json::parse(netLog, ec);
  if (ec) {
    failure = "the net log does not parse: " + ec.message();
    return {};
  }
  std::vector<std::string> out;
  std::error_code pec;
  const json::value* types = log.find_pointer("/constants/logEventTypes", pec);
  const json::value* events = log.find_pointer("/events", pec);
  if (types == nullptr || events == nullptr || !events->is_array()) {
    failure = "the net log has no event types or events";
    return {};
  }
  const json::value* tcp = types->as_object().if_contains("TCP_CONNECT_ATTEMPT");
  const json::value* udp = types->as_object().if_contains("UDP_CONNECT");
  for (const auto& e : events->as_array()) {
    const json::value* type = e.as_object().if_contains("type");
    const json::value* address = e.find_pointer("/params/address", pec);
    if (type == nullptr || address == nullptr || !address->is_string()) continue;
    std::string a(address->as_string());
    if (tcp != nullptr && *type == *tcp) out.push_back("tcp " + a);
    if (udp != nullptr && *type == *udp && a != "[2001:4860:4860::8888]:443")
      out.push_back("udp " + a);
  }
  return out;
}

bool isLoopback(const std::string& protoAndAddress) {
  auto a = protoAndAddress.substr(protoAndAddress.find(' ') + 1);
  return a.rfind("127.", 0) == 0 || a.rfind("[::1]:", 0) == 0;
}

TEST(BrowserCors, APageFromAnotherOriginReadsTheServiceButNotAnOriginWithoutCorsHeaders) {
  ASSERT_EQ(access(kChromium, X_OK), 0)
      << kChromium << " is missing: scripts/install-deps.sh installs the chromium package";
  SeededDatabase db("velmor_browser");
  auto service =
      startOwnService(ServiceEnv{{"DATABASE_URL", pgUrl(clusterPort(), db.name())}, {"TZ", "UTC"}});
  ASSERT_TRUE(service) << "the service did not start on port 5000";
  auto direct = httpRequest("GET", kNearRidesSearch);
  ASSERT_TRUE(direct && direct->status == 200) << (direct ? direct->raw : "no reply");

  OriginServer origins;
  Browser browser(origins.pageUrl());
  auto text = origins.waitForReport(90s, [&] { return browser.running(); });
  ASSERT_TRUE(text) << "no report from the page; the browser said:\n" << browser.log();
  boost::system::error_code ec;
  json::value report = json::parse(*text, ec);
  ASSERT_FALSE(ec) << *text;
  // What the page read, shown once when anything below fails.
  struct ShowReport {
    const std::string& text;
    ~ShowReport() {
      if (::testing::Test::HasFailure())
        std::fprintf(stderr, "the page reported: %s\n", text.c_str());
    }
  } showReport{*text};
  EXPECT_EQ(at(report, "/failure"), std::nullopt);
  EXPECT_EQ(at(report, "/origin"), json::value(origins.pageOrigin()));

  // Both searches read the very list that a client without a browser gets.
  const auto expected = byRideId(json::parse(direct->body));
  ASSERT_EQ(expected.size(), 2u) << direct->body;
  for (const std::string via : {"/plain", "/authorized"}) {
    SCOPED_TRACE(via);
    EXPECT_EQ(at(report, via + "/status"), json::value(200));
    auto read = byRideId(at(report, via + "/body").value_or(nullptr));
    EXPECT_EQ(read, expected);
    const json::value& ride = read["ride-near-1"];
    EXPECT_EQ(at(ride, "/driver/name"), json::value("Driver One"));
    EXPECT_EQ(at(ride, "/driver/vehicleModel"), json::value("Cargo Bike"));
    EXPECT_EQ(at(ride, "/priceShare"), json::value(6.25));
    EXPECT_EQ(at(ride, "/startTime"), json::value("2099-05-01T08:30:00Z"));
  }
  // An error reply carries the headers too, so a front end can show what went wrong.
  EXPECT_EQ(at(report, "/missing/status"), json::value(400));
  EXPECT_EQ(at(report, "/missing/body"),
            json::parse(R"({"error": "Missing coordinates parameters"})"));
  EXPECT_EQ(at(report, "/health/status"), json::value(200));
  EXPECT_EQ(at(report, "/health/body"),
            json::parse(R"({"status": "healthy", "service": "velmor-zarn-core"})"));

  // The negative control: the bare origin answered, yet the page could not read the answer.
  EXPECT_GE(origins.bareReads(), 1);
  EXPECT_EQ(at(report, "/bare/error"), json::value("TypeError: Failed to fetch"));
  EXPECT_EQ(at(report, "/bare/body"), std::nullopt);

  // The Authorization header made the browser ask first, and the service answered the
  // preflight itself; the plain search needed no preflight.
  const std::string requests = service->stdoutText();
  const std::string search = std::string(kServiceOrigin) + kNearRidesSearch;
  auto find = [&](const std::string& method, const std::string& via) {
    return requests.find("\"" + method + " " + search + "&via=" + via +
                         " HTTP/1.1\" from 127.0.0.1:");
  };
  auto outcome = [&](std::size_t at) {  // status and size of the line found at `at`
    if (at == std::string::npos) return std::string("not logged");
    auto from = requests.find(" - ", at) + 3;
    return requests.substr(from, requests.find(" in ", from) - from);
  };
  const std::string searchAnswered = "200 " + std::to_string(direct->body.size()) + "B";
  const auto preflight = find("OPTIONS", "authorized");
  const auto authorized = find("GET", "authorized");
  EXPECT_EQ(outcome(preflight), "200 0B") << requests;
  EXPECT_EQ(outcome(authorized), searchAnswered) << requests;
  EXPECT_LT(preflight, authorized) << requests;
  EXPECT_EQ(outcome(find("OPTIONS", "plain")), "not logged") << requests;
  EXPECT_EQ(outcome(find("GET", "plain")), searchAnswered) << requests;

  // Everything the browser connected to was on loopback, the service among it.
  browser.stop();
  std::string failure;
  auto addresses = connectedAddresses(browser.netLog(), failure);
  EXPECT_EQ(failure, "");
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "tcp 127.0.0.1:5000"), addresses.end());
  for (const auto& a : addresses) EXPECT_TRUE(isLoopback(a)) << a;
}

}  // namespace
}  // namespace velmor::testing
