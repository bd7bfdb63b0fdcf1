// SIGTERM and SIGINT as a request for an orderly stop. The raw handler only wakes a thread of the
// watcher's own, so the stop itself runs as ordinary code; a further signal ends the process at
// once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <thread>

namespace velmor {

class StopSignals {
 public:
  // From construction on, SIGTERM and SIGINT no longer end the process. The first of them calls
  // `onFirst` with its number, on the watcher's thread; any later one puts the default action back
  // and raises itself again, so the process ends at once, killed by that signal.
  explicit StopSignals(std::function<void(int)> onFirst);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void awaitSecond();

  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

// "SIGTERM" or "SIGINT".
const char* stopSignalName(int signo);

}  // namespace velmor
