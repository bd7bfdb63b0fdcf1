// The shapes every HTTP layer shares: reply headers, the response writer handed to handlers, the
// request as handlers see it, and the handler and middleware types.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::http {

// Reply header lines in the order they were set; names compare without regard to case. Clearing
// keeps the lines' storage, so a connection's replies reuse it.
class Headers {
 public:
  // Replaces every line of that name with one line.
  void set(std::string_view name, std::string_view value);
  // Adds one more line of that name.
  void add(std::string_view name, std::string_view value);
  // The first value of that name, or nullptr.
  const std::string* get(std::string_view name) const;
  void clear() { size_ = 0; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t size_ = 0;
};

// A request's header lines as received, in order; names compare without regard to case.
class RequestHeaders {
 public:
  // The first value of that name, "" when absent.
  std::string_view get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void add(std::string_view name, std::string_view value);
  void clear() {
    text_.clear();
    lines_.clear();
  }

 private:
  struct Line {
    std::size_t name, nameLen, value, valueLen;
  };
  std::string text_;  // every name and value, back to back
  std::vector<Line> lines_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header lines; they reach the client as they stand when the status is written.
  virtual Headers& header() = 0;
  // Sends the status line and the headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Adds body bytes (writing status 200 first when no status was written); returns the count
  // accepted.
  virtual std::size_t write(std::string_view bytes) = 0;
};

struct LogEntry;

// The request's cancellation context. The deadline is only a signal: nothing interrupts a handler.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool deadlineExceeded() const { return std::chrono::steady_clock::now() >= deadline; }
};

struct Request {
  std::string_view method;
  std::string_view target;      // the request target exactly as sent on the request line
  std::string_view proto;       // "HTTP/1.1"
  std::string_view host;        // Host header, or the host of an absolute-form target
  std::string_view remoteAddr;  // "ip:port", "[ip6]:port"
  const RequestHeaders* headers = nullptr;
  Context ctx;
  LogEntry* logEntry = nullptr;  // set by the request logger, read by the recovery middleware
  // Where the server wants the request log line, to write it once the reply has gone out (so the
  // client does not wait for the log); when null the logger writes it at once.
  std::string* deferredLogLine = nullptr;

  // First value of a request header, "" when absent.
  std::string_view header(std::string_view name) const;
  // The path used for routing: the target's path as sent (never decoded), "/" when empty.
  std::string_view routingPath() const;
  // The text after the first "?" of the target, "" when there is none.
  std::string_view rawQuery() const;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Thrown by a handler to make the server drop the connection without a reply.
struct AbortHandler {};

// The plain-text error reply: Content-Type text/plain, nosniff, the status, the text and a newline.
void writeError(ResponseWriter& w, std::string_view text, int status);

}  // namespace velmor::http
