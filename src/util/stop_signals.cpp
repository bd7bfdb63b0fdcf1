#include "util/stop_signals.h"

#include <csignal>

namespace velmor {

StopSignals::StopSignals(std::function<void(int)> onFirst) : signals_(io_, SIGTERM, SIGINT) {
  signals_.async_wait(
      [this, onFirst = std::move(onFirst)](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        awaitSecond();
        onFirst(signo);
      });
  thread_ = std::thread([this] { io_.run(); });
}

StopSignals::~StopSignals() {
  io_.stop();
  thread_.join();
}

void StopSignals::awaitSecond() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    // The operator insists: no more waiting for anything, the signal does what it does by default.
    boost::system::error_code ignored;
    signals_.clear(ignored);
    std::raise(signo);
  });
}

const char* stopSignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace velmor
