#include "pg/pool.h"

#include "metrics/service.h"
#include "util/task_failure.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <thread>
#include <utility>

namespace velmor::pg {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// An idle connection older than this is pinged before it is lent: the server may have gone.
constexpr auto kPingAfterIdle = 1s;
constexpr const char* kClosed = "connection pool closed";
}  // namespace

// A borrower waiting on the strand for a returned connection or for room to open one.
struct Pool::Waiter {
  explicit Waiter(const asio::strand<asio::any_io_executor>& strand)
      : timer(strand, Clock::time_point::max()) {}
  void signal() {
    signalled = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  std::unique_ptr<Connection> conn;
  bool signalled = false;
};

// Background opens started together; after the first failure the rest are not kept.
struct Pool::Batch {
  bool abandoned = false;
};

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

const ConnSettings& Lease::settings() const { return pool_->settings(); }

void Lease::release() {
  if (conn_) pool_->release(std::move(conn_));
  pool_.reset();
}

Result<std::shared_ptr<Pool>> Pool::create(ConnSettings settings, asio::any_io_executor executor) {
  if (settings.pool.maxConns < 1) {
    return Error{"pool_max_conns too small: " + std::to_string(settings.pool.maxConns)};
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(settings), std::move(executor)));
  pool->start();
  return pool;
}

Pool::Pool(ConnSettings settings, asio::any_io_executor executor)
    : settings_(std::make_shared<const ConnSettings>(std::move(settings))),
      executor_(executor),
      strand_(asio::make_strand(executor)),
      healthTimer_(strand_) {}

Pool::~Pool() { joinOpeners(); }

void Pool::start() {
  asio::post(strand_, [self = shared_from_this()] {
    self->openInBackground(self->settings_->pool.minConns - self->total_);
    self->scheduleHealthCheck();
  });
}

PoolStats Pool::stats() const {
  return PoolStats{statTotal_.load(), statIdle_.load(), statOpening_.load(), statWaiting_.load()};
}

void Pool::publishStats() {
  statTotal_ = total_;
  statIdle_ = static_cast<int>(idle_.size());
  statOpening_ = opening_;
  statWaiting_ = static_cast<int>(waiters_.size());
}

asio::awaitable<Result<Lease>> Pool::acquire() {
  co_return co_await asio::co_spawn(strand_, acquireOnStrand(shared_from_this()),
                                    asio::use_awaitable);
}

asio::awaitable<Result<Lease>> Pool::acquireOnStrand(std::shared_ptr<Pool> self) {
  for (;;) {
    if (closed_) co_return Error{kClosed};
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      publishStats();
      // The ping also brings the server's reports of settings changed since the last command.
      if (Clock::now() - conn->idleSince > kPingAfterIdle &&
          (!co_await conn->ping() || !conn->fits(settings_->sessionTarget))) {
        metrics::connectionClosed(metrics::CloseReason::kFailedCheck);
        closeOne(std::move(conn));
        continue;
      }
      // The pool may have closed while the ping was out.
      if (closed_) {
        closeOne(std::move(conn));
        co_return Error{kClosed};
      }
      co_return Lease(self, std::move(conn));
    }
    if (total_ < settings_->pool.maxConns) {
      ++total_;
      ++opening_;
      publishStats();
      auto opened = co_await openOne();
      --opening_;
      if (!opened) {
        --total_;
        wakeOneWaiter();
        publishStats();
        co_return Error{opened.error()};
      }
      if (closed_) {
        closeOne(std::move(opened.value()));
        co_return Error{kClosed};
      }
      publishStats();
      co_return Lease(self, std::move(opened.value()));
    }
    auto waiter = std::make_shared<Waiter>(strand_);
    waiters_.push_back(waiter);
    publishStats();
    auto waitStart = Clock::now();
    if (!waiter->signalled) co_await waiter->timer.async_wait(kUseTuple);
    metrics::borrowWaited(Clock::now() - waitStart);
    if (waiter->conn) {
      // Handed over before a close that came while this borrower was being woken.
      if (closed_) {
        closeOne(std::move(waiter->conn));
        co_return Error{kClosed};
      }
      co_return Lease(self, std::move(waiter->conn));
    }
    // Room was made (a connection closed): go round and open one.
  }
}

template <class Done>
void Pool::startOpener(Done done) {
  // libpq's blocking connect enforces connect_timeout per host (over every address of each host,
  // in both passes of prefer-standby) and resolves host names; it gets a thread of its own so that
  // no executor thread waits for a database or a name server. The thread holds no reference to the
  // pool, so the pool's last reference is never dropped there; the pool joins it.
  std::lock_guard lock(openersMutex_);
  const std::uint64_t id = nextOpener_++;
  openers_.emplace(id, std::thread([id, settings = settings_, strand = strand_,
                                    weak = weak_from_this(), done = std::move(done)]() mutable {
    Result<PGconn*> outcome;
    try {
      outcome = Connection::connect(*settings);
    } catch (const std::exception& e) {
      outcome = Error{e.what()};
    }
    if (!outcome) metrics::connectFailed();
    try {
      asio::post(strand, [id, weak, outcome, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) {
          if (outcome) PQfinish(outcome.value());
          return;
        }
        self->joinOpener(id);
        done(*self, std::move(outcome));
      });
    } catch (...) {
      if (outcome) PQfinish(outcome.value());
      reportTaskFailure("Database connection opener", std::current_exception());
    }
  }));
}

void Pool::joinOpener(std::uint64_t id) {
  std::thread opener;
  {
    std::lock_guard lock(openersMutex_);
    auto it = openers_.find(id);
    if (it == openers_.end()) return;
    opener = std::move(it->second);
    openers_.erase(it);
  }
  // It has handed over its outcome and is ending.
  if (opener.joinable()) opener.join();
}

void Pool::joinOpeners() {
  for (;;) {
    std::map<std::uint64_t, std::thread> openers;
    {
      std::lock_guard lock(openersMutex_);
      if (openers_.empty()) return;
      openers.swap(openers_);
    }
    for (auto& [id, opener] : openers) {
      if (!opener.joinable()) continue;
      // Never the case by design (an opener holds no reference to the pool); never a deadlock.
      if (opener.get_id() == std::this_thread::get_id()) {
        opener.detach();
      } else {
        opener.join();
      }
    }
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::openOne() {
  auto waiter = std::make_shared<Waiter>(strand_);
  auto outcome = std::make_shared<Result<PGconn*>>();
  startOpener([waiter, outcome](Pool&, Result<PGconn*> r) {
    *outcome = std::move(r);
    waiter->signal();
  });
  if (!waiter->signalled) co_await waiter->timer.async_wait(kUseTuple);
  if (!*outcome) co_return Error{outcome->error()};
  co_return adopt(outcome->value());
}

void Pool::openInBackground(int count) {
  if (count <= 0 || closed_) return;
  auto batch = std::make_shared<Batch>();
  total_ += count;
  opening_ += count;
  publishStats();
  for (int i = 0; i < count; ++i) {
    startOpener([batch](Pool& self, Result<PGconn*> outcome) {
      --self.opening_;
      bool handedOver = false;
      try {
        if (outcome && !batch->abandoned) {
          if (auto conn = self.adopt(outcome.value())) {
            handedOver = true;
            self.reclaim(std::move(conn.value()));
            return;
          }
          batch->abandoned = true;
        } else if (outcome) {
          PQfinish(outcome.value());
        } else {
          batch->abandoned = true;
        }
      } catch (...) {
        reportTaskFailure("Database connection opener", std::current_exception());
        if (handedOver) return;  // the connection is the pool's, counted where it went
      }
      --self.total_;
      self.wakeOneWaiter();
      self.publishStats();
    });
  }
}

Result<std::unique_ptr<Connection>> Pool::adopt(PGconn* raw) {
  auto adopted = Connection::adopt(raw, executor_);
  if (!adopted) return adopted;
  metrics::connectionOpened();
  std::unique_ptr<Connection>& conn = adopted.value();
  auto now = Clock::now();
  conn->openedAt = now;
  conn->idleSince = now;
  // Lifetime is randomised so that connections opened together are not all replaced together.
  auto jitter =
      std::chrono::duration_cast<std::chrono::seconds>(settings_->pool.maxConnLifetimeJitter);
  std::chrono::seconds extra{0};
  if (jitter.count() > 0) {
    extra =
        std::chrono::seconds(static_cast<int64_t>(rng_() % static_cast<uint64_t>(jitter.count())));
  }
  conn->expiresAt = now + settings_->pool.maxConnLifetime + extra;
  return adopted;
}

void Pool::release(std::unique_ptr<Connection> conn) {
  asio::post(strand_, [self = shared_from_this(), c = std::move(conn)]() mutable {
    self->reclaim(std::move(c));
  });
}

void Pool::reclaim(std::unique_ptr<Connection> conn) {
  if (closed_ || !conn->reusable() || Clock::now() >= conn->expiresAt ||
      !conn->fits(settings_->sessionTarget)) {
    metrics::connectionClosed(closed_             ? metrics::CloseReason::kShutdown
                              : !conn->reusable() ? metrics::CloseReason::kError
                              : Clock::now() >= conn->expiresAt
                                  ? metrics::CloseReason::kLifetime
                                  : metrics::CloseReason::kFailedCheck);
    closeOne(std::move(conn));
    return;
  }
  conn->idleSince = Clock::now();
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->conn = std::move(conn);
    waiter->signal();
  } else {
    idle_.push_back(std::move(conn));
  }
  publishStats();
}

void Pool::closeOne(std::unique_ptr<Connection> conn) {
  conn.reset();
  --total_;
  wakeOneWaiter();
  publishStats();
}

void Pool::wakeOneWaiter() {
  if (waiters_.empty() || total_ >= settings_->pool.maxConns) return;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->signal();
}

void Pool::scheduleHealthCheck() {
  healthTimer_.expires_after(settings_->pool.healthCheckPeriod);
  healthTimer_.async_wait(
      asio::bind_executor(strand_, [weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock(); self && !self->closed_) {
          try {
            self->healthCheck();
          } catch (...) {
            // Said once, and checked again next period.
            reportTaskFailure("Database pool health check", std::current_exception());
          }
          try {
            self->scheduleHealthCheck();
          } catch (...) {
            // Without the check the pool neither refills nor retires its connections.
            reportTaskFailure("Database pool health check", std::current_exception());
            _exit(1);
          }
        }
      }));
}

void Pool::close() {
  std::promise<void> closed;
  asio::post(strand_, [this, &closed] {
    closeOnStrand();
    closed.set_value();
  });
  closed.get_future().wait();
  // Nothing is opened from here on; the attempts under way end by themselves, within
  // connect_timeout per host.
  joinOpeners();
  // Their outcomes are on the strand now, behind this: connections that arrived are closed there.
  std::promise<void> settled;
  asio::post(strand_, [&settled] { settled.set_value(); });
  settled.get_future().wait();
}

void Pool::closeOnStrand() {
  closed_ = true;
  healthTimer_.cancel();
  total_ -= static_cast<int>(idle_.size());
  metrics::connectionClosed(metrics::CloseReason::kShutdown, idle_.size());
  idle_.clear();
  // Borrowers still waiting wake up to find the pool closed.
  for (auto& waiter : waiters_) waiter->signal();
  waiters_.clear();
  publishStats();
}

void Pool::healthCheck() {
  // Idle connections the server has closed (a restart, an administrator) are noticed here, without
  // waiting for a borrower, so that the refill below replaces them.
  std::erase_if(idle_, [this](std::unique_ptr<Connection>& conn) {
    if (conn->serverClosed()) {
      metrics::connectionClosed(metrics::CloseReason::kFailedCheck);
      conn.reset();
      --total_;
      return true;
    }
    return false;
  });
  openInBackground(settings_->pool.minConns - total_);
  auto now = Clock::now();
  int count = total_;
  std::vector<std::unique_ptr<Connection>> keep;
  keep.reserve(idle_.size());
  for (auto& conn : idle_) {
    bool expired = now >= conn->expiresAt && count >= settings_->pool.minConns;
    bool idleTooLong =
        now - conn->idleSince > settings_->pool.maxConnIdleTime && count > settings_->pool.minConns;
    if (expired || idleTooLong) {
      metrics::connectionClosed(expired ? metrics::CloseReason::kLifetime
                                        : metrics::CloseReason::kIdle);
      conn.reset();
      --count;
      --total_;
    } else {
      keep.push_back(std::move(conn));
    }
  }
  idle_ = std::move(keep);
  wakeOneWaiter();
  publishStats();
}

}  // namespace velmor::pg

namespace velmor {
std::shared_ptr<pg::Pool> dbPool;
}  // namespace velmor
