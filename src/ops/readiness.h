// Whether the service can answer searches: a probe thread of its own keeps one database
// connection and sends it an empty statement every second, each step under a deadline of a few
// seconds, so that a database that stops answering (packets dropped, not refused) is noticed
// within seconds and no I/O thread ever waits for it. /ready reads the last verdict.
#pragma once

#include "pg/settings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::ops {

class Readiness {
 public:
  // Probes every `period`, giving up on a connect or round trip after `deadline`.
  Readiness(pg::ConnSettings settings, std::chrono::milliseconds period = std::chrono::seconds(1),
            std::chrono::milliseconds deadline = std::chrono::seconds(3));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Empty while ready, else the reason ("database not answering", ...).
  std::string notReadyReason() const;

 private:
  void run();
  // One probe: empty on success, else the reason.
  std::string probe();
  void setVerdict(std::string reason);

  pg::ConnSettings settings_;
  std::chrono::milliseconds period_, deadline_;
  struct PGconnDeleter {
    void operator()(void* c) const;
  };
  std::unique_ptr<void, PGconnDeleter> conn_;  // the probe thread's alone
  mutable std::mutex mu_;
  std::string reason_ = "starting";
  std::atomic<bool> stop_{false};
  std::mutex stopMu_;
  std::condition_variable stopWake_;
  std::thread thread_;
};

}  // namespace velmor::ops
