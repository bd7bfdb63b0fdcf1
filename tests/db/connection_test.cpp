// One connection's socket watch against the real test cluster. libpq closes its own descriptor
// when it finds the server gone, and the kernel gives that number to the next socket anyone opens
// (another connection being opened on another thread, in the service): ending the broken
// connection must leave the new socket's watch alone.
#include "pg/connection.h"
#include "support/test_env.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace velmor::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionTest, EndingABrokenConnectionLeavesTheSocketThatTookItsNumberWatched) {
  asio::io_context io;
  PGconn* raw = PQconnectdb(testing::adminUrl().c_str());
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  ASSERT_EQ(PQsetnonblocking(raw, 1), 0);
  const int libpqDescriptor = PQsocket(raw);
  const std::string backend = std::to_string(PQbackendPID(raw));
  auto conn = Connection::adopt(raw, io.get_executor());
  ASSERT_TRUE(conn.ok()) << conn.error();

  auto admin = testing::connectAdmin();
  testing::execSql(admin.get(), "SELECT pg_terminate_backend(" + backend + ")");
  testing::waitUntil(
      testing::kLongWait, [&] { return (*conn)->serverClosed(); },
      "the connection to see its backend terminated");
  ASSERT_EQ(PQsocket(raw), -1) << "libpq should have closed its descriptor";

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(pair[0], libpqDescriptor) << "the lowest free number goes to the next socket";
  asio::posix::stream_descriptor next(io, pair[0]);
  bool readable = false;
  next.async_wait(asio::posix::stream_descriptor::wait_read,
                  [&readable](const boost::system::error_code& ec) { readable = !ec; });

  conn.value().reset();
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  io.run_for(2s);
  EXPECT_TRUE(readable)
      << "ending the broken connection took the next socket out of the event loop";
  close(pair[1]);
}

}  // namespace
}  // namespace velmor::pg
