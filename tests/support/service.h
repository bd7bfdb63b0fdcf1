// Starts the built service binary as a child process for end-to-end tests, with its standard
// output and error captured to files, and talks HTTP to it over real sockets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

// Entries replace or add to the test process's environment; std::nullopt removes the variable.
using ServiceEnv = std::map<std::string, std::optional<std::string>>;

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceEnv env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until port 5000 accepts connections (false if the process exits or time runs out).
  // The default limits here are generous (a slow machine under a sanitizer): pass a limit where
  // the time itself is what a test checks.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the process to exit; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the captured output contains `text`.
  bool waitForStdout(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();
  // For a failure message once running() is false: how the process ended (exit status or
  // signal) and the last lines of its standard error.
  std::string describeEnd() const;
  void kill();
  int pid() const { return pid_; }

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string raw;  // the whole response as received
  // First value of a header (case-insensitive name), nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  int headerCount(const std::string& name) const;
};

// A raw client connection to 127.0.0.1:port (or [::1] when ipv6).
class HttpConnection {
 public:
  explicit HttpConnection(int port = 5000, bool ipv6 = false);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one response (headers, then a body of Content-Length bytes unless it is a reply to
  // HEAD); nullopt when the connection closed first or time ran out.
  std::optional<HttpResponse> read(bool headRequest = false,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the server closed the connection (reads end of stream) within the limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// One request on a fresh connection: "GET /path" style method and target, HTTP/1.1, Host set.
std::optional<HttpResponse> httpRequest(const std::string& method, const std::string& target,
                                        int port = 5000,
                                        const std::vector<std::string>& extraHeaders = {});

// The value of one series (name and labels as exposed) in a Prometheus text exposition; 0 when
// it is absent.
double sampleValue(const std::string& exposition, const std::string& series);

// Starts the service once port 5000 is free and returns it when the listener there is this
// process (its request log shows a probe sent to it). Port 5000 is shared with other test runs on
// the machine: while someone else holds it, this waits, up to `limit`; nullptr when it never came
// free or the service never became ready.
std::unique_ptr<ServiceProcess> startOwnService(
    const ServiceEnv& env, std::chrono::milliseconds limit = std::chrono::seconds(180));

}  // namespace velmor::testing
