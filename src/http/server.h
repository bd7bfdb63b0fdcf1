// The HTTP/1.1 server: one coroutine per client connection on a few I/O threads, requests of a
// connection served in order, and the protocol-level replies (400, 431, 505, OPTIONS *) that never
// reach the handler.
#pragma once

#include "http/types.h"
#include "util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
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

// How long a connection may take over each step; a client past a bound loses its connection.
// A connection idle between requests is not bounded.
struct ConnectionLimits {
  // From a request's first byte until its header has come in full; no reply when it runs out.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(60);
  // For a reply to go out in full.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // After one of the server's own error replies, how long the client's further bytes are
  // drained before the connection closes.
  std::chrono::steady_clock::duration linger = std::chrono::milliseconds(500);
};

class Server {
 public:
  // An I/O thread's event loop and the connections it serves.
  struct Worker;

  Server(Handler handler, int ioThreads, ConnectionLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds TCP `port` on every interface: IPv6 and IPv4 on one socket where the host has IPv6,
  // IPv4 alone otherwise. Port 0 picks a free port. Returns the bound port.
  Result<uint16_t> listen(uint16_t port);

  // Serves on the I/O threads until the listener fails, giving that failure's text, or until
  // interrupt() is called, giving nullopt.
  std::optional<std::string> serve();
  // Makes serve() return; from any thread.
  void interrupt();

  // An orderly stop, in two steps. The first closes the listener, so that a connection attempt is
  // refused from then on, and the connections that wait between requests; a request being answered
  // goes on, and its reply ends its connection. Gives the number of requests in progress.
  int beginShutdown();
  // The second waits up to `grace` for the requests in progress, then stops the I/O threads. Gives
  // the number of requests still running then, which are abandoned.
  int finishShutdown(std::chrono::steady_clock::duration grace);

  // For tests: serve in the background, and stop (both steps above, with a short grace).
  void start();
  void stop();

 private:
  boost::asio::awaitable<void> acceptLoop();
  void fail(std::string message);

  Handler handler_;
  ConnectionLimits limits_;
  // Requests between their head and their log line; declared before the workers, whose
  // coroutine frames hold guards on it until the workers are destroyed.
  std::atomic<int> inFlight_{0};
  // Set when an orderly stop begins: from then on a connection ends after its current request.
  std::atomic<bool> draining_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string listenAddress_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::string> failure_;
  bool interrupted_ = false;
  bool started_ = false;
};

}  // namespace velmor::http
