// The middlewares every routed request passes: request log, recovery from handler failures, the
// request deadline and the cross-origin headers.
#pragma once

#include "http/types.h"

#include <chrono>
#include <string>

namespace velmor::http {

// Wraps the server's writer for one request: only the first status gets through, and the body
// bytes the server accepted are counted for the request log.
class ResponseRecorder final : public ResponseWriter {
 public:
  explicit ResponseRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  std::size_t write(std::string_view bytes) override;

  int status() const { return status_; }
  std::size_t bytes() const { return bytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  bool wroteHeader_ = false;
  std::size_t bytes_ = 0;
};

// The request's log entry: what the recovery middleware finds of the request log. The line itself
// is written out whole when the request ends, from the request and the recorder.
struct LogEntry {
  bool colour = false;
};

// Whether standard output is a character device, tested once at start: only then are request log
// lines and panic reports coloured.
bool stdoutIsCharDevice();

// Writes one line per request to the request log: method, URL, protocol, client, status, bytes and
// elapsed time.
Middleware requestLogger(bool colour);
// Turns an exception escaping a handler into a panic report on standard error and a 500 reply.
Middleware recoverer(bool colour);
// Gives the request a deadline; a handler that returns after it without writing gets 504.
Middleware timeout(std::chrono::nanoseconds limit);
// Sets the cross-origin headers on every reply and answers every OPTIONS request itself.
Middleware cors();

// Appends the request log line without its date prefix: the opening quote to the client address,
// then the status, byte count and elapsed time, and the newline.
void appendLogLine(std::string& out, const Request& r, bool colour, int status, std::size_t bytes,
                   std::chrono::nanoseconds elapsed);

}  // namespace velmor::http
