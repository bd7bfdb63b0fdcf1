// The HTTP/1.1 server: one coroutine per client connection on a few I/O threads, requests of a
// connection served in order, and the protocol-level replies (400, 431, 505, OPTIONS *) that never
// reach the handler.
#pragma once

#include "http/types.h"
#include "util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::http {

// Headers past this many bytes get 431, as common HTTP servers allow 1 MB plus some slack.
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;

class Server {
 public:
  Server(Handler handler, int ioThreads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds TCP `port` on every interface: IPv6 and IPv4 on one socket where the host has IPv6,
  // IPv4 alone otherwise. Port 0 picks a free port. Returns the bound port.
  Result<uint16_t> listen(uint16_t port);

  // Serves on the I/O threads until the listener fails; returns that failure's text.
  std::string serve();

  // For tests: serve in the background, and stop (closing every connection once the requests
  // being answered are done, or after a short grace).
  void start();
  void stop();

 private:
  boost::asio::awaitable<void> acceptLoop();
  void fail(std::string message);

  Handler handler_;
  // Requests between their head and their log line; declared before the contexts, whose
  // coroutine frames hold guards on it until the contexts are destroyed.
  std::atomic<int> inFlight_{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string listenAddress_;
  std::mutex mu_;
  std::condition_variable failed_;
  std::optional<std::string> failure_;
  bool started_ = false;
};

}  // namespace velmor::http
