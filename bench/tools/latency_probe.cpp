// Measures the latency of every single request, one after another: GET <path> on one keep-alive
// connection (or a fresh connection per request with --fresh), for a given time, at most --rate
// requests a second. Prints "RESULT requests=N p50_us=.. p99_us=.. p999_us=.. max_us=.. errors=N".
// wrk reports its latency figures per connection sample, not per request; this counts each one.
// SIGINT or SIGTERM end the run early, after the request under way, with the same line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

int connectTo(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one response (headers and a Content-Length body); false on error or close.
bool readResponse(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) {
        bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
        buf.erase(0, end + 4 + len);
        return ok;
      }
    }
    char tmp[16384];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: latency_probe HOST PORT PATH SECONDS [--fresh] [--rate N]\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  double seconds = std::atof(argv[4]);
  bool fresh = false;
  double rate = 0;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) fresh = true;
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = std::atof(argv[++i]);
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  int errors = 0;
  int fd = -1;
  std::string buf;
  auto start = Clock::now();
  auto stop = start + std::chrono::duration<double>(seconds);
  auto next = start;
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  while (Clock::now() < stop && !stopRequested) {
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    }
    auto t0 = Clock::now();
    if (fd < 0) {
      fd = connectTo(host, port);
      buf.clear();
    }
    bool ok = fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(request.size()) &&
              readResponse(fd, buf);
    auto t1 = Clock::now();
    if (!ok) {
      ++errors;
      if (fd >= 0) close(fd);
      fd = -1;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (fresh) {
      close(fd);
      fd = -1;
    }
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    if (us.empty()) return 0.0;
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  };
  std::printf("RESULT requests=%zu p50_us=%.0f p99_us=%.0f p999_us=%.0f max_us=%.0f errors=%d\n",
              us.size(), pct(50), pct(99), pct(99.9), us.empty() ? 0.0 : us.back(), errors);
  return 0;
}
