/*
 * A single thread accepts clients, opens one upstream connection for each and copies bytes both
 * ways with poll. The list of connection pairs is local to that thread; the test reaches it only
 * through the atomic hold and stop flags. While held, the established pairs are left out of the
 * poll set, so their bytes wait in the kernel's socket buffers until release. The destructor sets
 * the stop flag and joins the thread before it closes the listener, which the thread uses until
 * its end.
 */
#include "support/holding_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace velmor::testing {

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies what is readable on `from` to `to`; false once either side is done.
bool relay(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

HoldingProxy::HoldingProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
  // it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the relay cannot listen on loopback";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the listener is ready. If setup failed there is no thread and port() stays
  // 0, which the destructor allows for.
  thread_ = std::thread([this] { run(); });
}

HoldingProxy::~HoldingProxy() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void HoldingProxy::run() {
  std::vector<std::pair<int, int>> pairs;  // client, upstream
  while (!stopping_) {
    // Read once per round, because the layout of fds and the relaying below must agree even if the
    // flag changes in between.
    const bool held = held_;
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    if (!held) {
      for (auto [client, upstream] : pairs) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({upstream, POLLIN, 0});
      }
    }
    // A short timeout, so that hold, release and the end are seen promptly.
    const std::size_t polled = fds.size() / 2;
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Accepting goes on during a hold, and the upstream connection is opened then too; only the
      // copying waits.
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int upstream = connectLoopback(upstreamPort_);
        if (upstream < 0) {
          ::close(client);
        } else {
          pairs.emplace_back(client, upstream);
        }
      }
    }
    if (held) continue;
    std::vector<std::pair<int, int>> open;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto [client, upstream] = pairs[i];
      // A pair accepted in this round has no entries in fds, so indexing for it would run past the
      // end. With 3 pairs polled fds has 7 entries and polled is 3, so a new pair at index 3 is
      // carried over unread.
      if (i >= polled) {  // accepted just now
        open.emplace_back(client, upstream);
        continue;
      }
      const pollfd& c = fds[1 + 2 * i];
      const pollfd& u = fds[2 + 2 * i];
      bool alive = true;
      // Hang-ups and errors also go to relay, whose read first delivers remaining bytes and later
      // reports the end. Either side ending closes both sockets.
      if (c.revents & (POLLIN | POLLHUP | POLLERR)) alive = relay(client, upstream);
      if (alive && (u.revents & (POLLIN | POLLHUP | POLLERR))) alive = relay(upstream, client);
      if (alive) {
        open.emplace_back(client, upstream);
      } else {
        ::close(client);
        ::close(upstream);
      }
    }
    pairs = std::move(open);
  }
  for (auto [client, upstream] : pairs) {
    ::close(client);
    ::close(upstream);
  }
}

}  // namespace velmor::testing
