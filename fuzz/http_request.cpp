// The HTTP request path from raw bytes to reply, through a real in-process server with the
// service's router, middleware chain and health handler. Each input is sent on a fresh connection,
// which is then shut for writing; whatever comes back until the server closes (or a second passes)
// must be a sequence of well-formed HTTP/1.1 responses, each body exactly as long as its
// Content-Length says, with one reply for every request the router was handed.
#include "http/health.h"
#include "http/router.h"
#include "http/server.h"
#include "text/parse_float.h"
#include "text/query_string.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = velmor::http;
using Clock = std::chrono::steady_clock;

uint16_t gPort = 0;

// The methods of the requests the router received, per client address, in arrival order: a reply
// that passed the router is matched to its request by position (a reply to HEAD has no body).
std::mutex gMu;
std::map<std::string, std::vector<std::string>> gRouted;

volatile double gSink;

// Does what the match search does before it reaches the database: read the four parameters,
// refuse a missing one, parse the coordinates. The database's part is a fixed empty list.
boost::asio::awaitable<void> findStub(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  const std::string_view query = r.rawQuery();
  const std::string oLat = velmor::text::queryValue(query, "originLat");
  const std::string oLng = velmor::text::queryValue(query, "originLng");
  const std::string dLat = velmor::text::queryValue(query, "destLat");
  const std::string dLng = velmor::text::queryValue(query, "destLng");
  if (oLat.empty() || oLng.empty() || dLat.empty() || dLng.empty()) {
    http::writeError(w, R"({"error": "Missing coordinates parameters"})", 400);
    co_return;
  }
  gSink = velmor::text::parseCoordinate(oLat) + velmor::text::parseCoordinate(oLng) +
          velmor::text::parseCoordinate(dLat) + velmor::text::parseCoordinate(dLng);
  w.write("[]\n");
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, std::string_view sent, std::string_view got) {
  std::fprintf(stderr, "http: %s\n  sent: [%s]\n  got:  [%s]\n", what.c_str(),
               printable(sent).c_str(), printable(got).c_str());
  std::abort();
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Checks `got` as a sequence of responses; `routed` are the methods of the requests the router
// saw, in order. Returns how many of them were answered.
std::size_t checkResponses(std::string_view sent, std::string_view got,
                           const std::vector<std::string>& routed) {
  std::size_t pos = 0;
  std::size_t answered = 0;
  while (pos < got.size()) {
    const std::size_t lineEnd = got.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) fail("a status line without its end", sent, got);
    const std::string_view status = got.substr(pos, lineEnd - pos);
    // "HTTP/1.1 " three digits, a space and a non-empty reason of printable characters.
    if (status.size() < 14 || status.substr(0, 9) != "HTTP/1.1 " || status[12] != ' ' ||
        status[9] < '1' || status[9] > '5' || status[10] < '0' || status[10] > '9' ||
        status[11] < '0' || status[11] > '9') {
      fail("a malformed status line at byte " + std::to_string(pos), sent, got);
    }
    for (unsigned char c : status.substr(13)) {
      if (c < 0x20 || c == 0x7f) fail("a control byte in the reason phrase", sent, got);
    }
    const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    pos = lineEnd + 2;

    int lengths = 0;
    std::size_t length = 0;
    bool passedRouter = false;
    for (;;) {
      const std::size_t end = got.find("\r\n", pos);
      if (end == std::string_view::npos) fail("a header block without its end", sent, got);
      const std::string_view line = got.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos)
        fail("a header line without a name", sent, got);
      for (unsigned char c : line.substr(0, colon)) {
        if (!isTokenChar(c)) fail("a header name with a non-token byte", sent, got);
      }
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
          fail("a control byte in a header value", sent, got);
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      if (equalsNoCase(name, "Content-Length")) {
        ++lengths;
        if (value.empty() || value.size() > 12) fail("a malformed Content-Length", sent, got);
        length = 0;
        for (char c : value) {
          if (c < '0' || c > '9') fail("a malformed Content-Length", sent, got);
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
      }
      // The cross-origin middleware marks every reply that went through the router.
      if (equalsNoCase(name, "Access-Control-Allow-Origin")) passedRouter = true;
    }

    if (code < 200) {
      if (lengths != 0) fail("an interim response with a Content-Length", sent, got);
      continue;
    }
    if (lengths != 1) {
      fail(std::to_string(lengths) + " Content-Length headers on a " + std::to_string(code), sent,
           got);
    }
    bool bodyless = false;
    if (passedRouter) {
      if (answered >= routed.size()) fail("more routed replies than routed requests", sent, got);
      bodyless = routed[answered] == "HEAD";
      ++answered;
    }
    if (!bodyless) {
      if (got.size() - pos < length) fail("a body shorter than its Content-Length", sent, got);
      pos += length;
    }
  }
  return answered;
}

// Sends the input, shuts the connection for writing and reads until the server closes it or a
// second passes. Reading goes on while sending so that neither side can stall the other.
void exchange(std::string_view input) {
  // Non-blocking from the start: libFuzzer's timer signal interrupts blocking calls.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno), input, "");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      fail(std::string("connect: ") + std::strerror(errno), input, "");
    }
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    if ((p.revents & POLLOUT) == 0 || err != 0) {
      fail(std::string("connect: ") + std::strerror(err != 0 ? err : ETIMEDOUT), input, "");
    }
  }
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  const std::string key = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string got;
  std::size_t sent = 0;
  bool writeOpen = true;
  bool closed = false;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!closed) {
    if (writeOpen && sent == input.size()) {
      shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (writeOpen && (p.revents & POLLOUT) != 0) {
      const ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writeOpen = false;  // the server closed first; what it said is still to be read
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
  }
  close(fd);

  std::vector<std::string> routed;
  {
    std::lock_guard lock(gMu);
    auto it = gRouted.find(key);
    if (it != gRouted.end()) {
      routed = std::move(it->second);
      gRouted.erase(it);
    }
  }
  const std::size_t answered = checkResponses(input, got, routed);
  // Once the server has closed, every request it handed to the router must have its reply.
  if (closed && answered != routed.size()) {
    fail(std::to_string(routed.size()) + " routed requests but " + std::to_string(answered) +
             " routed replies",
         input, got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  // The request log goes to standard output; a line per input would drown the fuzzer's report.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) dup2(devNull, STDOUT_FILENO);

  http::Router router = http::newRouter(false);
  router.handle("GET", "/health", http::healthHandler);
  router.handle("GET", "/matching/find", findStub);
  http::Handler routedHandler = router.build();
  http::Handler recording = [routedHandler](http::ResponseWriter& w,
                                            http::Request& r) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(gMu);
      gRouted[std::string(r.remoteAddr)].emplace_back(r.method);
    }
    co_await routedHandler(w, r);
  };

  // Started once and never stopped: it lives as long as the fuzzing process.
  static auto* server = new http::Server(std::move(recording), 1);
  auto port = server->listen(0);
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().c_str());
    std::abort();
  }
  gPort = *port;
  server->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
