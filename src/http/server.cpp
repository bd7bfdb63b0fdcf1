#include "http/server.h"

#include "http/duration_text.h"
#include "log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <memory>
#include <unordered_set>

namespace velmor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The request line and header lines of the request being served; one per connection, cleared for
// each request so that its storage is reused.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;
  RequestHeaders headers;
  void clear() {
    method.clear();
    target.clear();
    headers.clear();
  }
};

// Keeps the request line and header lines in the connection's RequestHead, whatever their length
// within the header limit, and reads request bodies only to throw them away: no handler of this
// server reads one, and discarding keeps memory flat whatever a client sends.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    head_.headers.add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
};

// "Tue, 15 Dec 2026 07:52:58 GMT", rebuilt once a second per thread.
std::string_view httpDate() {
  struct Cache {
    time_t second = -1;
    char text[30];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    cache.size = strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

void appendStatusLine(std::string& out, int status) {
  if (status == 200) {
    out.append("HTTP/1.1 200 OK\r\n");
    return;
  }
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

// A header value never ends the header block early, whatever a handler put in it.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = out.find_first_of("\r\n", start); i != std::string::npos;
       i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
  out.append("\r\n");
}

// The server's own writer: the reply is gathered in memory and goes out in one write once the
// handler returns, so every reply carries its Content-Length. One per connection, reset for each
// request so that its buffers are reused.
class ServerWriter final : public ResponseWriter {
 public:
  void reset() {
    headers_.clear();
    status_ = 0;
    head_.clear();
    body_.clear();
    // A very large reply's buffer is not kept for the rest of the connection.
    if (body_.capacity() > (1u << 16)) std::string().swap(body_);
  }

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    appendStatusLine(head_, status);
    for (const auto& [name, value] : headers_) appendHeaderLine(head_, name, value);
  }

  std::size_t write(std::string_view bytes) override {
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_)) return 0;
    body_.append(bytes);
    return bytes.size();
  }

  // Completes the head (a handler that wrote nothing gets 200 with an empty body).
  void finish(bool keepAlive, unsigned version) {
    if (status_ == 0) writeHeader(200);
    if (status_ != 204 && !(status_ >= 100 && status_ < 200)) {
      head_.append("Content-Length: ");
      appendNumber(head_, body_.size());
      head_.append("\r\n");
    }
    head_.append("Date: ").append(httpDate()).append("\r\n");
    if (!keepAlive) {
      head_.append("Connection: close\r\n");
    } else if (version == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string head_;
  std::string body_;
};

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  return out + ":" + std::to_string(ep.port());
}

bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Beast refuses every version but 1.0 and 1.1 as malformed; a well-formed request line of another
// major version ("GET / HTTP/2.0") is not malformed but unsupported.
bool otherMajorVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto end = data.find("\r\n");
  if (end == std::string_view::npos || end < 9) return false;
  std::string_view v = data.substr(end - 9, 9);  // " HTTP/d.d"
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

// What common servers refuse as a request target: anything but "*", an absolute path, an absolute
// URL or (for CONNECT) an authority; control characters; a "%" not followed by two hex digits in
// the path.
bool validTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  if (target == "*") return true;
  std::string_view path = target;
  if (target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return method == "CONNECT";
    auto slash = target.find_first_of("/?", scheme + 3);
    path = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  path = path.substr(0, path.find('?'));
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
    }
  }
  return true;
}

// The host a request names: an absolute-form target's authority wins over the Host header.
std::string_view requestHost(std::string_view target, std::string_view hostHeader) {
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto rest = target.substr(scheme + 3);
      return rest.substr(0, rest.find_first_of("/?"));
    }
  }
  return hostHeader;
}

// How long a stopping server waits for the requests it is answering.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Checks `done` every millisecond until it holds or `until` has passed; whether it held.
template <class Done>
bool waitUntil(Done done, std::chrono::steady_clock::time_point until) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct InFlight {
  explicit InFlight(std::atomic<int>& n) : count(n) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() { count.fetch_sub(1, std::memory_order_release); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  std::atomic<int>& count;
};

class Session;

}  // namespace

struct Server::Worker {
  Worker(const Handler& h, std::atomic<int>& n, const std::atomic<bool>& d)
      : handler(h), inFlight(n), draining(d) {}
  const Handler& handler;
  std::atomic<int>& inFlight;
  const std::atomic<bool>& draining;
  // The connections served here; only this worker's thread touches the set. Declared before the
  // context, whose coroutine frames take their sessions out of it when it is destroyed.
  std::unordered_set<Session*> sessions;
  asio::io_context context{1};
};

namespace {

class Session {
 public:
  Session(tcp::socket socket, Server::Worker& worker)
      : socket_(std::move(socket)), worker_(worker) {}
  ~Session() { worker_.sessions.erase(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the connection now if it waits for its next request and no byte of one has come.
  void closeIfIdle() {
    if (!awaitingRequest_ || buffer_.size() != 0) return;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  asio::awaitable<void> run() {
    worker_.sessions.insert(this);
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    auto ep = socket_.remote_endpoint(ignored);
    remote_ = formatRemote(ep);
    try {
      while (co_await serveOne()) {
      }
    } catch (const std::exception& e) {
      log::info("http: panic serving " + remote_ + ": " + e.what());
    } catch (const AbortHandler&) {
      // The handler asked for the connection to be dropped without a reply.
    } catch (...) {
      log::info("http: panic serving " + remote_ + ": unknown exception");
    }
    socket_.close(ignored);
  }

 private:
  // Serves one request; false when the connection is done.
  asio::awaitable<bool> serveOne() {
    head_.clear();
    RequestParser parser(head_);
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    awaitingRequest_ = true;
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kUseTuple);
    awaitingRequest_ = false;
    // From here until its log line is out the request counts as in progress, so a stopping
    // server lets it finish.
    InFlight busy(worker_.inFlight);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await replyAndClose(431, "Request Header Fields Too Large");
      } else if (ec == bhttp::error::bad_version && otherMajorVersion(buffer_)) {
        co_await replyAndClose(505, "HTTP Version Not Supported");
      } else if (isHttpParseError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await replyAndClose(400, "Bad Request");
      }
      co_return false;
    }

    unsigned version = head_.version;
    if (version / 10 != 1) {
      co_await replyAndClose(505, "HTTP Version Not Supported");
      co_return false;
    }
    std::string_view method = head_.method;
    std::string_view target = head_.target;
    if (!validTarget(method, target)) {
      co_await replyAndClose(400, "Bad Request");
      co_return false;
    }
    auto hosts = head_.headers.count("Host");
    if (hosts > 1 || (hosts == 0 && version == 11)) {
      co_await replyAndClose(400, "Bad Request");
      co_return false;
    }

    if (!parser.is_done()) {
      auto expect = head_.headers.get("Expect");
      if (!expect.empty()) {
        if (!beast::iequals(expect, "100-continue")) {
          co_await replyAndClose(417, "Expectation Failed");
          co_return false;
        }
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
        if (wec) co_return false;
      }
      auto [bec, bn] = co_await bhttp::async_read(socket_, buffer_, parser, kUseTuple);
      if (bec) {
        if (isHttpParseError(bec) && bec != bhttp::error::partial_message) {
          co_await replyAndClose(400, "Bad Request");
        }
        co_return false;
      }
    }

    bool keepAlive = parser.keep_alive();
    ServerWriter& writer = writer_;
    writer.reset();
    if (target == "*" && method == "OPTIONS") {
      // Answered by the server itself: a zero-length 200, never routed.
      writer.writeHeader(200);
    } else {
      Request req;
      req.method = method;
      req.target = target;
      req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
      req.host = requestHost(target, head_.headers.get("Host"));
      req.remoteAddr = remote_;
      req.headers = &head_.headers;
      req.deferredLogLine = &logLine_;
      logLine_.clear();
      try {
        co_await worker_.handler(writer, req);
      } catch (const AbortHandler&) {
        // The connection is dropped without a reply; the request's log line still goes out.
        writeLogLine();
        throw;
      }
    }
    // A server that is stopping tells the client that this connection takes no further request.
    if (worker_.draining.load()) keepAlive = false;
    writer.finish(keepAlive, version);

    std::array<asio::const_buffer, 2> out{asio::buffer(writer.head()), asio::buffer(writer.body())};
    if (method == "HEAD") out[1] = asio::const_buffer();
    auto [wec, wn] = co_await asio::async_write(socket_, out, kUseTuple);
    writeLogLine();
    if (wec) co_return false;
    // The stop may have begun while the reply was going out: the connection is idle now.
    if (!keepAlive || worker_.draining.load()) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return false;
    }
    // An idle connection does not keep the room a very large request header once needed.
    if (buffer_.size() == 0 && buffer_.capacity() > (1u << 16)) buffer_.shrink_to_fit();
    co_return true;
  }

  // A reply of the server's own, then the connection ends. Unread request bytes are drained for a
  // moment first, so the kernel does not answer them with a reset that could destroy the reply.
  asio::awaitable<void> replyAndClose(int status, std::string_view reason) {
    std::string body = std::to_string(status) + " " + std::string(reason);
    std::string head;
    appendStatusLine(head, status);
    head.append("Content-Type: text/plain; charset=utf-8\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    head.append("Date: ").append(httpDate()).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    head.append(body);
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(head), kUseTuple);
    if (wec) co_return;

    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer linger(socket_.get_executor(), 500ms);
    linger.async_wait([&socket = socket_](const beast::error_code& e) {
      if (!e) {
        beast::error_code ignore;
        socket.cancel(ignore);
      }
    });
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
      auto [rec, rn] = co_await socket_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (rec) break;
      drained += rn;
    }
    linger.cancel();
  }

  // The request log line of the request just served, written after its reply has gone out.
  void writeLogLine() {
    if (!logLine_.empty()) log::requestLog().writeRaw(logLine_);
    logLine_.clear();
  }

  tcp::socket socket_;
  Server::Worker& worker_;
  // Waiting for the head of the next request (the buffer tells whether part of it has come).
  bool awaitingRequest_ = false;
  beast::flat_buffer buffer_;
  std::string remote_;
  RequestHead head_;
  ServerWriter writer_;
  std::string logLine_;
};

// The I/O threads answer health probes, which must not queue behind long-running work such as a
// busy database on the same machine. They ask the kernel for short time slices (kernels with
// EEVDF scheduling then run them soon after they wake) and, where the process may, a higher
// priority. Both requests are best effort.
void preferShortWaits() {
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = errno == 0 ? nice : 0;
  attr.runtime = 100'000;  // nanoseconds of slice
  syscall(SYS_sched_setattr, tid, &attr, 0);
}

bool temporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server(Handler handler, int ioThreads) : handler_(std::move(handler)) {
  if (ioThreads < 1) ioThreads = 1;
  for (int i = 0; i < ioThreads; ++i) {
    workers_.push_back(std::make_unique<Worker>(handler_, inFlight_, draining_));
  }
}

Server::~Server() { stop(); }

Result<uint16_t> Server::listen(uint16_t port) {
  listenAddress_ = "0.0.0.0:" + std::to_string(port);
  beast::error_code ec;
  tcp::acceptor acceptor(workers_[0]->context);
  // One IPv6 socket that also takes IPv4 clients, when the host has IPv6.
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) acceptor.close();
  }
  tcp::endpoint ep(tcp::v6(), port);
  if (!acceptor.is_open()) {
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    ep = tcp::endpoint(tcp::v4(), port);
  }
  if (ec) return Error{"listen tcp " + listenAddress_ + ": socket: " + ec.message()};
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error{"listen tcp " + listenAddress_ + ": bind: " + ec.message()};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp " + listenAddress_ + ": listen: " + ec.message()};
  uint16_t bound = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  return bound;
}

void Server::fail(std::string message) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(message);
  wake_.notify_all();
}

asio::awaitable<void> Server::acceptLoop() {
  std::size_t next = 0;
  auto delay = std::chrono::milliseconds(0);
  asio::steady_timer backoff(workers_[0]->context);
  for (;;) {
    Worker& worker = *workers_[next++ % workers_.size()];
    tcp::socket socket(worker.context);
    auto [ec] = co_await acceptor_->async_accept(socket, kUseTuple);
    if (ec == asio::error::operation_aborted && !acceptor_->is_open()) co_return;
    if (ec && temporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait and try again rather than give up serving.
      delay = delay == 0ms ? 5ms : std::min(delay * 2, std::chrono::milliseconds(1000));
      log::info("http: Accept error: accept tcp " + listenAddress_ + ": " + ec.message() +
                "; retrying in " + durationText(delay));
      backoff.expires_after(delay);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    if (ec) {
      fail("accept tcp " + listenAddress_ + ": " + ec.message());
      co_return;
    }
    delay = 0ms;
    asio::co_spawn(
        worker.context,
        [s = std::make_unique<Session>(std::move(socket), worker)]() -> asio::awaitable<void> {
          co_await s->run();
        },
        asio::detached);
  }
}

void Server::start() {
  if (started_ || !acceptor_) return;
  started_ = true;
  asio::co_spawn(workers_[0]->context, acceptLoop(), asio::detached);
  for (auto& worker : workers_) {
    threads_.emplace_back([c = &worker->context] {
      preferShortWaits();
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

std::optional<std::string> Server::serve() {
  start();
  std::unique_lock lock(mu_);
  wake_.wait(lock, [this] { return failure_.has_value() || interrupted_; });
  if (interrupted_) return std::nullopt;
  return failure_;
}

void Server::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  wake_.notify_all();
}

int Server::beginShutdown() {
  if (!started_) return 0;
  // Counted first: an idle connection closed below passes through the count on its way out.
  int inProgress = inFlight_.load(std::memory_order_acquire);
  draining_ = true;
  // Each part runs on the thread that owns what it closes.
  auto pending = std::make_shared<std::atomic<int>>(static_cast<int>(workers_.size()) + 1);
  asio::post(workers_[0]->context, [this, pending] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    --*pending;
  });
  for (auto& worker : workers_) {
    asio::post(worker->context, [w = worker.get(), pending] {
      for (Session* s : w->sessions) s->closeIfIdle();
      --*pending;
    });
  }
  // The I/O threads take these at once; waiting for them means that a connection attempt made
  // after this returns is refused.
  waitUntil([&] { return pending->load() == 0; }, std::chrono::steady_clock::now() + 1s);
  return inProgress;
}

int Server::finishShutdown(std::chrono::steady_clock::duration grace) {
  if (!started_) return 0;
  // Requests being answered get the grace to finish, reply and log line included.
  waitUntil([this] { return inFlight_.load(std::memory_order_acquire) == 0; },
            std::chrono::steady_clock::now() + grace);
  int abandoned = inFlight_.load(std::memory_order_acquire);
  for (auto& worker : workers_) worker->context.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  started_ = false;
  return abandoned;
}

void Server::stop() {
  beginShutdown();
  finishShutdown(kStopGrace);
}

}  // namespace velmor::http
