// A TCP relay on loopback in front of a server, whose traffic a test can hold and let go: a
// database that is slow to answer at exactly the moment a test chooses.
#pragma once

#include <atomic>
#include <thread>

namespace velmor::testing {

class HoldingProxy {
 public:
  // Listens on a free loopback port; each connection accepted there is relayed to
  // 127.0.0.1:upstreamPort.
  explicit HoldingProxy(int upstreamPort);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  int port() const { return port_; }
  // From now on no byte moves either way; connections are still accepted (the kernel completes
  // the handshake) and wait.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  void run();

  int upstreamPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velmor::testing
