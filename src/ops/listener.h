// The operations listener: GET /metrics (Prometheus text format 0.0.4) and GET /ready, on an
// address of its own with one thread of its own. Its requests are not written to the request log
// and not counted in the public request metrics.
#pragma once

#include "ops/address.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <string>

namespace velmor::ops {

class Listener {
 public:
  // Empty while ready, else the reason to give.
  using ReadinessCheck = std::function<std::string()>;

  explicit Listener(ReadinessCheck ready);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the address; the error is one line ("listen tcp 127.0.0.1:9100: bind: ...").
  Result<bool> listen(const Address& address);
  // Serves on a thread of its own from now on.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::ops
