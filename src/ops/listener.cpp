/*
 * Serves a small set of plain-text pages over HTTP from a single thread. listen() binds
 * synchronously and must succeed before start(), which queues the accept loop and then runs the
 * io_context on the new thread. The loop spawns one session coroutine per connection, and a
 * session passes each parsed request to answer() and writes the result. Because the coroutines
 * share that one thread they need no locks, but a slow readiness check or metrics serialization
 * holds up every connection.
 */
#include "ops/listener.h"

#include "metrics/service.h"
#include "util/detached.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <thread>

namespace velmor::ops {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::empty_body>& req,
                                           const Listener::ReadinessCheck& ready) {
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?' find gives npos and substr keeps the whole target; "/ready?x=1" is cut to
  // "/ready".
  std::string_view path = target.substr(0, target.find('?'));
  bool known = path == "/metrics" || path == "/ready";
  if (!known) {
    res.result(bhttp::status::not_found);
    res.body() = "404 page not found\n";
  } else if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    res.result(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "GET, HEAD");
    res.body() = "405 method not allowed\n";
  } else if (path == "/metrics") {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, kExpositionType);
    // Built inside the request, so each scrape sees the figures of that moment. HEAD pays for it
    // too, because its Content-Length must match.
    res.body() = metrics::exposition();
  } else if (std::string reason = ready(); reason.empty()) {
    res.result(bhttp::status::ok);
    res.body() = "ready\n";
  } else {
    res.result(bhttp::status::service_unavailable);
    res.body() = "not ready: " + reason + "\n";
  }
  res.set(bhttp::field::cache_control, "no-store");
  res.prepare_payload();
  // Must follow prepare_payload, which takes Content-Length from the body: HEAD then announces the
  // length GET would have and sends no bytes.
  if (req.method() == bhttp::verb::head) res.body().clear();
  return res;
}

}  // namespace

// Members are destroyed in reverse order, so the acceptor goes before the io_context it was built
// on. The destructor body stops and joins the thread first, so nothing runs while they go.
struct Listener::Impl {
  explicit Impl(ReadinessCheck r) : ready(std::move(r)), acceptor(io) {}
  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Outlives the single request, since a read may already have taken in the start of the next
    // one. The parser is good for one message and is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::empty_body> parser;
      parser.header_limit(16 * 1024);
      // A request that carries a body fails the read, which ends the connection without an answer.
      parser.body_limit(0);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
      // Also the normal end, when the client closes a kept-alive connection.
      if (ec) break;
      auto res = answer(parser.get(), ready);
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await bhttp::async_write(socket, res, kUseTuple);
      if (wec || !keep) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin; the next scrape retries.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      // Each connection is a coroutine of its own, so a client that sends slowly does not delay
      // the next accept.
      asio::co_spawn(io, session(std::move(socket)), util::logFailure("Operations listener: connection"));
    }
  }

  ReadinessCheck ready;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  std::thread thread;
};

Listener::Listener(ReadinessCheck ready) : impl_(std::make_unique<Impl>(std::move(ready))) {}
Listener::~Listener() = default;

Result<bool> Listener::listen(const Address& address) {
  const std::string where = "listen tcp " + address.text;
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  // Blocks the caller, which is why it belongs before start(). numeric_service keeps the port from
  // being looked up as a service name.
  auto endpoints =
      resolver.resolve(address.host.empty() ? "::" : address.host, std::to_string(address.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error{where + ": lookup " + address.host + ": " + ec.message()};
  // The first endpoint that opens, binds and listens wins. A failed one is closed so that the next
  // can open the same acceptor, and ec keeps the last failure for the message.
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = impl_->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    // Lets the one "::" socket take IPv4 connections as well. It has to be set before bind.
    if (address.host.empty() && entry.endpoint().address().is_v6()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    boost::system::error_code ignored;
    a.close(ignored);
  }
  return Error{where + ": bind: " + ec.message()};
}

void Listener::start() {
  // Spawned before the thread starts, because run() returns as soon as there is no work; from then
  // on the pending accept keeps it going.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), util::exitOnFailure("Operations listener: accept loop"));
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

}  // namespace velmor::ops
