/*
 * Runs the service binary as a child process and speaks HTTP to it over loopback sockets. A
 * ServiceProcess forks and execs the binary with its output sent to files in a temporary
 * directory. Its waits poll those files, the child's state or port 5000, and the child's end is
 * recorded once in status_, which the later calls rely on. An HttpConnection owns one socket and a
 * buffer of bytes received but not yet handed out, so successive reads on it continue where the
 * last one stopped. startOwnService ties the two together: it sends a unique request and looks for
 * it in the child's own output.
 */
#include "support/service.h"

#include "support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmor::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string. The child creates its output files after
// the fork, so an early poll may find none yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Everything that allocates is done before the fork. If the test process has several threads, the
// child may call just async-signal-safe functions until it execs, so it gets ready-made strings
// and pointers.
ServiceProcess::ServiceProcess(ServiceEnv env) {
  char tmpl[] = "/tmp/velmor-e2e.XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once flat is complete, because a later push_back could move the
  // strings. flat must also outlive the execve call.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string out = dir_ + "/stdout";
  std::string err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(VELMOR_BINARY), nullptr};
    execve(VELMOR_BINARY, argv, envp.data());
    // Reached when execve fails. _exit skips the atexit handlers and stdio buffers copied from the
    // test process, and 127 then shows up as the exit status.
    _exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // The child is killed and reaped first, so that it is not still writing into the directory being
  // removed.
  kill();
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

bool ServiceProcess::running() {
  // A child can be reaped once, so the first result is kept and waitpid is not called for it
  // again.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is stored as 128 plus the signal number, as shells do: SIGKILL (9) becomes
    // 137, which describeEnd turns back into 9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Reads the stored status_ without asking the system, so running() or a wait must have seen the
// exit before this can report it.
std::string ServiceProcess::describeEnd() const {
  std::string how = !status_          ? "still running"
                    : *status_ >= 128 ? "killed by signal " + std::to_string(*status_ - 128)
                                      : "exit status " + std::to_string(*status_);
  std::string err = stderrText();
  // A sanitizer's report is what explains the end: from its first line, however long.
  for (const char* start : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                            "ERROR: LeakSanitizer", "runtime error:"}) {
    // The markers are tried in the order listed, not in the order they occur in the text.
    if (auto at = err.find(start); at != std::string::npos) {
      return how + "; standard error from the sanitizer's report:\n" + err.substr(at);
    }
  }
  constexpr std::size_t kTail = 4000;
  if (err.size() > kTail) err = "..." + err.substr(err.size() - kTail);
  return how + "; standard error:\n" + err;
}

void ServiceProcess::kill() {
  // The pid_ check keeps a failed fork (-1) from signalling every process the user may signal.
  // running() keeps a reaped pid, which the system may have given to another process, from being
  // signalled.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    // Waiting also reaps the child, through running(), and so fills in status_.
    waitExit(std::chrono::seconds(10));
  }
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds limit) {
  if (!pollUntil(limit, [this] { return !running(); })) return std::nullopt;
  return status_;
}

bool ServiceProcess::waitReady(std::chrono::milliseconds limit) {
  bool ready = false;
  pollUntil(
      limit,
      [&] {
        // An exited child ends the polling early. ready stays false, which is how the caller tells
        // this from a successful connection.
        if (!running()) return true;
        ready = HttpConnection(5000).connected();
        return ready;
      },
      std::chrono::milliseconds(20));
  return ready;
}

bool ServiceProcess::waitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  // Rereads the whole file on each poll, so text written before the call counts too. An exit of
  // the child does not cut the wait short.
  return pollUntil(limit, [&] { return stdoutText().find(text) != std::string::npos; });
}

bool ServiceProcess::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return pollUntil(limit, [&] { return stderrText().find(text) != std::string::npos; });
}

std::string ServiceProcess::stdoutText() const { return readFile(dir_ + "/stdout"); }
std::string ServiceProcess::stderrText() const { return readFile(dir_ + "/stderr"); }

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

int HttpResponse::headerCount(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) ++n;
  }
  return n;
}

HttpConnection::HttpConnection(int port, bool ipv6) {
  // Close-on-exec keeps this socket out of a service started while it is open.
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds connect and send: a peer that never reads must not stall a test.
  timeval sendLimit{60, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  int r;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    r = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    close(fd_);
    // connected() tests for this value, and the destructor uses it to avoid a second close.
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

// One call may take just part of the bytes, so this loops until all are handed over. False can
// therefore follow a partial send. MSG_NOSIGNAL turns a write to a closed connection into an error
// instead of a SIGPIPE that would end the test process.
bool HttpConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closes the sending half alone: the peer reads end of stream, while its reply can still be read
// here.
void HttpConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<HttpResponse> HttpConnection::read(bool headRequest,
                                                 std::chrono::milliseconds limit) {
  // One deadline covers the whole response, so a peer that trickles bytes cannot extend it.
  auto end = Clock::now() + limit;
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponse r;
  std::string head = buffered_.substr(0, headEnd);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 200 OK"
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so this takes 3 characters from 9, "200",
  // and the reason is what follows 12.
  r.status = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t length = 0;
  // A reply to HEAD may announce the length of a body that is not sent, and waiting for it would
  // run into the deadline. Without the header the body is taken as empty.
  if (auto cl = r.header("Content-Length"); cl && !headRequest) length = std::stoul(*cl);
  // The 4 is the blank-line separator: with headEnd 40 and a length of 5, the response takes 49
  // bytes.
  size_t total = headEnd + 4 + length;
  while (buffered_.size() < total) {
    if (!fill()) return std::nullopt;
  }
  r.body = buffered_.substr(headEnd + 4, length);
  r.raw = buffered_.substr(0, total);
  // Bytes past this response stay buffered for the next read().
  buffered_.erase(0, total);
  return r;
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An error such as a connection reset counts as closed, just like end of stream.
    if (n <= 0) return true;
    // Data that arrives while waiting is kept, so a later read() can still return it.
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<HttpResponse> httpRequest(const std::string& method, const std::string& target,
                                        int port, const std::vector<std::string>& extraHeaders) {
  HttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "\r\n";
  if (!c.send(req)) return std::nullopt;
  return c.read(method == "HEAD");
}

std::unique_ptr<ServiceProcess> startOwnService(const ServiceEnv& env,
                                                std::chrono::milliseconds limit) {
  static std::atomic<unsigned> serial{0};
  // Process id and counter make the probe unique among concurrent test runs and among calls in
  // this one.
  const std::string probe =
      "/health?owner=" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
  auto end = Clock::now() + limit;
  // The limit is checked between attempts, so one begun just before it may finish after it.
  while (Clock::now() < end) {
    if (HttpConnection(5000).connected()) {  // someone else's service
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto svc = std::make_unique<ServiceProcess>(env);
    // waitReady proves just that something listens on the port, and another run may have taken it
    // since the check above. The probe in this child's output settles whose listener answered.
    if (svc->waitReady() && httpRequest("GET", probe) &&
        svc->waitForStdout(probe, std::chrono::seconds(10))) {
      return svc;
    }
    // Ends the failed child before the pause, so it does not hold the port during the next
    // attempt.
    svc.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return nullptr;
}

double sampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The space after the name is required so that "requests" does not match "requests_total 5" or
    // a labelled series.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

}  // namespace velmor::testing
