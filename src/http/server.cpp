#include "http/server.h"

#include "http/duration_text.h"
#include "http/session.h"
#include "log/log.h"
#include "util/detached.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velmor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

Server::Server(Handler handler, int ioThreads, ConnectionLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
  if (ioThreads < 1) ioThreads = 1;
  for (int i = 0; i < ioThreads; ++i) {
    workers_.push_back(std::make_unique<Worker>(handler_, inFlight_, draining_, limits_));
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
        util::logFailure("http: connection"));
  }
}

void Server::start() {
  if (started_ || !acceptor_) return;
  started_ = true;
  // Without its accept loop the server would hold its port open and serve no one.
  asio::co_spawn(workers_[0]->context, acceptLoop(), util::exitOnFailure("http: accept loop"));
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
