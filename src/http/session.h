// One client connection: its requests read, handed to the handler and answered in order, and the
// server's own replies to the requests it refuses.
#pragma once

#include "http/head_reader.h"
#include "http/reply_writer.h"
#include "http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmor::http {

class Session;

struct Server::Worker {
  Worker(const Handler& h, std::atomic<int>& n, const std::atomic<bool>& d,
         const ConnectionLimits& l)
      : handler(h), inFlight(n), draining(d), limits(l) {}
  const Handler& handler;
  std::atomic<int>& inFlight;
  const std::atomic<bool>& draining;
  const ConnectionLimits& limits;
  // The connections served here; only this worker's thread touches the set. Declared before the
  // context, whose coroutine frames take their sessions out of it when it is destroyed.
  std::unordered_set<Session*> sessions;
  boost::asio::io_context context{1};
};

class Session {
 public:
  Session(boost::asio::ip::tcp::socket socket, Server::Worker& worker)
      : socket_(std::move(socket)), worker_(worker) {}
  ~Session() { worker_.sessions.erase(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the connection now if it waits for its next request and no byte of one has come.
  void closeIfIdle();

  boost::asio::awaitable<void> run();

 private:
  // Serves one request; false when the connection is done.
  boost::asio::awaitable<bool> serveOne();
  // A reply of the server's own, then the connection ends.
  boost::asio::awaitable<void> replyAndClose(int status, std::string_view reason);
  // Runs `op` on this connection's socket for at most `limit`; nullopt when the time ran out
  // first, the op then cancelled. Returns only once both the op and its timer are done, so nothing
  // either started outlives the call.
  template <class T>
  boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit);
  // Cancels the socket's operations once `limit` has passed, unless cancelled first.
  boost::asio::awaitable<void> cancelSocketAfter(std::chrono::steady_clock::duration limit);
  // Reads and discards what the client still sends, up to a cap, until it stops or fails.
  boost::asio::awaitable<void> drainInput();
  // The request log line of the request just served, written after its reply has gone out.
  void writeLogLine();

  boost::asio::ip::tcp::socket socket_;
  Server::Worker& worker_;
  // Waiting for the head of the next request (the buffer tells whether part of it has come).
  bool awaitingRequest_ = false;
  boost::beast::flat_buffer buffer_;
  std::string remote_;
  RequestHead head_;
  ServerWriter writer_;
  std::string logLine_;
};

}  // namespace velmor::http
