/*
 * Each object makes its own directory under /tmp and passes its path to a shell script that does
 * the server work, so the classes hold little more than that path, a port and, for the pooler,
 * whether it started. A scratch cluster begins as an empty directory: init or initStandby must
 * come before stop, start, promote or url. The pooler is started by its constructor. Both
 * destructors run the script's destroy command, whatever happened before.
 */
#include "support/clusters.h"

#include <stdlib.h>

#include <cstdlib>

#include "support/rides.h"

namespace velmor::testing {

namespace {


// mkdtemp overwrites the six X's in place, so it needs a writable buffer rather than a literal.
std::string scratchDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  return mkdtemp(tmpl.data());
}

// The line goes through a shell, which is why callers put directories in single quotes. A nonzero
// exit status or a shell that cannot start gives false.
bool runScript(const std::string& script, const std::string& args) {
  std::string cmd = std::string(VELMOR_TEST_SOURCE_DIR) + "/scripts/" + script + " " + args;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

std::string tcpUrl(int port, const std::string& database) {
  return std::string("postgresql://velmor:") + kTestPassword +
         "@127.0.0.1:" + std::to_string(port) + "/" + database + "?sslmode=disable";
}

ScratchCluster::ScratchCluster() : dir_(scratchDir("velmor-scratch-pg")) {}
ScratchCluster::~ScratchCluster() { script("destroy '" + dir_ + "'"); }

bool ScratchCluster::script(const std::string& args) const {
  return runScript("pg-cluster.sh", args);
}

// The port is recorded before the script runs, so port() and url() name it even when init returns
// false.
bool ScratchCluster::init(int port) {
  port_ = port;
  return script("init '" + dir_ + "' " + std::to_string(port));
}

bool ScratchCluster::initStandby(const ScratchCluster& primary, int port) {
  port_ = port;
  return script("replica '" + primary.dir_ + "' '" + dir_ + "' " + std::to_string(port));
}

bool ScratchCluster::stop() { return script("stop '" + dir_ + "'"); }
bool ScratchCluster::start() { return script("start '" + dir_ + "'"); }
bool ScratchCluster::promote() { return script("promote '" + dir_ + "'"); }

PgBouncer::PgBouncer(int pgPort, int poolSize)
    : dir_(scratchDir("velmor-pgbouncer")), port_(freeLoopbackPort()) {
  running_ = runScript("pgbouncer.sh", "start '" + dir_ + "' " + std::to_string(port_) + " " +
                                           std::to_string(pgPort) + " " + std::to_string(poolSize));
}

PgBouncer::~PgBouncer() { runScript("pgbouncer.sh", "destroy '" + dir_ + "'"); }

std::string PgBouncer::log() const { return readTextFile(dir_ + "/pgbouncer.log"); }

}  // namespace velmor::testing
