#include "http/session.h"

#include "log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <exception>
#include <variant>

namespace velmor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

struct InFlight {
  explicit InFlight(std::atomic<int>& n) : count(n) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() { count.fetch_sub(1, std::memory_order_release); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  std::atomic<int>& count;
};

}  // namespace

void Session::closeIfIdle() {
  if (!awaitingRequest_ || buffer_.size() != 0) return;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<void> Session::run() {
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

asio::awaitable<void> Session::cancelSocketAfter(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(socket_.get_executor(), limit);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (!ec) {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
}

template <class T>
asio::awaitable<std::optional<T>> Session::within(asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit) {
  // The group waits for both before it completes: whichever finishes second still finds the
  // session alive, even when its completion was already queued as the other one ended.
  auto done = co_await (std::move(op) || cancelSocketAfter(limit));
  if (done.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(done));
}

asio::awaitable<bool> Session::serveOne() {
  const ConnectionLimits& limits = worker_.limits;
  head_.clear();
  RequestParser parser(head_);
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  awaitingRequest_ = true;
  if (buffer_.size() == 0) {
    // Between requests a connection may stay idle as long as the client likes; the bound on the
    // header starts with its first byte.
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
    if (wec) {
      awaitingRequest_ = false;
      co_return false;
    }
  }
  auto header = co_await within(bhttp::async_read_header(socket_, buffer_, parser, kUseTuple),
                                limits.headerTimeout);
  awaitingRequest_ = false;
  // A header that takes too long ends its connection without a reply.
  if (!header) co_return false;
  auto [ec, n] = *header;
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
  // A client that does not take its reply within the bound loses the connection.
  auto written = co_await within(asio::async_write(socket_, out, kUseTuple), limits.writeTimeout);
  writeLogLine();
  if (!written || std::get<0>(*written)) co_return false;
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

asio::awaitable<void> Session::drainInput() {
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    auto [rec, rn] = co_await socket_.async_read_some(asio::buffer(scratch), kUseTuple);
    if (rec) break;
    drained += rn;
  }
}

// Unread request bytes are drained for a moment after the reply, so the kernel does not answer
// them with a reset that could destroy the reply.
asio::awaitable<void> Session::replyAndClose(int status, std::string_view reason) {
  const ConnectionLimits& limits = worker_.limits;
  std::string reply = protocolErrorReply(status, reason);
  auto written =
      co_await within(asio::async_write(socket_, asio::buffer(reply), kUseTuple), limits.writeTimeout);
  if (!written || std::get<0>(*written)) co_return;

  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // Both the drain and the linger's timer have ended when this returns (see within()).
  co_await (drainInput() || cancelSocketAfter(limits.linger));
}

void Session::writeLogLine() {
  if (!logLine_.empty()) log::requestLog().writeRaw(logLine_);
  logLine_.clear();
}

}  // namespace velmor::http
