// Database servers a test starts for itself beside the shared test cluster: throwaway PostgreSQL
// clusters (a primary, a hot standby streaming from it) and a PgBouncer, each in a directory of
// its own that goes when the object does. They run the project's scripts (scripts/pg-cluster.sh,
// scripts/pgbouncer.sh), the commands an operator would run.
#pragma once

#include <string>

namespace velmor::testing {

// postgresql://velmor:<password>@127.0.0.1:<port>/<database>, in the clear.
std::string tcpUrl(int port, const std::string& database = "postgres");

class ScratchCluster {
 public:
  ScratchCluster();
  ~ScratchCluster();
  ScratchCluster(const ScratchCluster&) = delete;
  ScratchCluster& operator=(const ScratchCluster&) = delete;

  // A new cluster on `port` (role "velmor" over TCP, as the test cluster has).
  bool init(int port);
  // A hot standby of the running `primary`, on `port`; returns once it accepts connections.
  bool initStandby(const ScratchCluster& primary, int port);
  bool stop();
  bool start();
  // Ends recovery on a standby; returns once it accepts writes.
  bool promote();

  int port() const { return port_; }
  std::string url(const std::string& database = "postgres") const {
    return tcpUrl(port_, database);
  }

 private:
  bool script(const std::string& args) const;
  std::string dir_;
  int port_ = 0;
};

class PgBouncer {
 public:
  // Starts pgbouncer in transaction pooling mode on a free loopback port, in front of the
  // PostgreSQL server on `pgPort`, with at most `poolSize` server connections per database.
  PgBouncer(int pgPort, int poolSize);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  bool running() const { return running_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace velmor::testing
