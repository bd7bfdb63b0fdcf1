/*
 * Wraps handlers in layers: each middleware takes the next handler and returns a coroutine that
 * runs around it. The logger passes a recorder inward, so the status and byte count it logs are
 * what the inner layers sent. Failures travel outward as exceptions: the deadline layer rethrows
 * them, recovery turns them into a report and a 500 except for AbortHandler, and the logger
 * finishes its line before rethrowing what still reaches it.
 */
#include "http/middleware.h"

#include "http/duration_text.h"
#include "http/panic.h"
#include "log/log.h"
#include "metrics/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <exception>

namespace velmor::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void ResponseRecorder::writeHeader(int status) {
  // When a handler fails after writing its body, recovery's later 500 stops here, and the log
  // keeps the 200 that was really sent.
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  inner_.writeHeader(status);
}

std::size_t ResponseRecorder::write(std::string_view bytes) {
  // The default is chosen here because a 200 picked by the inner writer would never reach status_.
  if (!wroteHeader_) writeHeader(200);
  std::size_t n = inner_.write(bytes);
  // Counts what the inner writer took, not what was offered: a body refused for a 204 adds 0.
  bytes_ += n;
  return n;
}

bool stdoutIsCharDevice() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

const char* statusColour(int status) {
  if (status < 200) return "34;1";
  if (status < 300) return "32;1";
  if (status < 400) return "36;1";
  if (status < 500) return "33;1";
  return "31;1";
}

const char* elapsedColour(std::chrono::nanoseconds d) {
  // Both bounds are exclusive, so exactly 500 ms already gets 33 and exactly 5 s gets 31.
  if (d < std::chrono::milliseconds(500)) return "32";
  if (d < std::chrono::seconds(5)) return "33";
  return "31";
}

}  // namespace

void appendLogLine(std::string& out, const Request& r, bool colour, int status, std::size_t bytes,
                   std::chrono::nanoseconds elapsed) {
  auto open = [&](const char* sgr) {
    if (colour) out.append("\x1b[").append(sgr).append("m");
  };
  auto close = [&] {
    if (colour) out.append("\x1b[0m");
  };
  open("36");
  out.push_back('"');
  close();
  open("35;1");
  out.append(r.method).push_back(' ');
  close();
  open("36");
  out.append("http://").append(r.host).append(r.target).append(" ").append(r.proto).append("\" ");
  close();
  out.append("from ").append(r.remoteAddr).append(" - ");
  char number[24];
  open(statusColour(status));
  // Pads to three digits: 45 becomes 045, and the 0 of a handler that wrote nothing becomes 000.
  if (status >= 0 && status < 100) out.push_back('0');
  if (status >= 0 && status < 10) out.push_back('0');
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  close();
  open("34;1");
  out.push_back(' ');
  out.append(number, std::to_chars(number, number + sizeof number, bytes).ptr);
  out.push_back('B');
  close();
  out.append(" in ");
  open(elapsedColour(elapsed));
  appendDurationText(out, elapsed);
  close();
  out.push_back('\n');
}

Middleware requestLogger(bool colour) {
  return [colour](Handler next) -> Handler {
    // The coroutine reads its captures through this closure, so the closure must outlive every
    // call still running.
    return [colour, next = std::move(next)](ResponseWriter& w,
                                            Request& r) -> asio::awaitable<void> {
      LogEntry entry{colour};
      ResponseRecorder recorder(w);
      auto start = Clock::now();
      metrics::requestStarted();
      // The entry lives in this coroutine's frame, so the pointer is good only until the request
      // ends.
      r.logEntry = &entry;
      std::exception_ptr failure;
      try {
        co_await next(recorder, r);
      } catch (...) {
        // Held back so that a failed request is still measured and logged.
        failure = std::current_exception();
      }
      auto elapsed = Clock::now() - start;
      metrics::requestFinished(metrics::routeOf(r.routingPath()), recorder.status(), elapsed);
      // With a string supplied in the request, the line is only built into it; writing it out is
      // left to the string's owner.
      if (r.deferredLogLine != nullptr) {
        std::string& line = *r.deferredLogLine;
        line.clear();
        log::appendTimestamp(line);
        appendLogLine(line, r, colour, recorder.status(), recorder.bytes(), elapsed);
      } else {
        // Built and written with no suspension in between, so one buffer per thread serves.
        thread_local std::string line;
        line.clear();
        log::appendTimestamp(line);
        appendLogLine(line, r, colour, recorder.status(), recorder.bytes(), elapsed);
        log::requestLog().writeRaw(line);
      }
      if (failure) std::rethrow_exception(failure);
    };
  };
}

Middleware recoverer(bool colour) {
  return [colour](Handler next) -> Handler {
    return [colour, next = std::move(next)](ResponseWriter& w,
                                            Request& r) -> asio::awaitable<void> {
      // Filled inside the catch blocks, because panicReport looks up the stack through the
      // exception being handled.
      std::string report;
      try {
        co_await next(w, r);
        co_return;
      } catch (const AbortHandler&) {
        throw;
      } catch (const std::exception& e) {
        report = panicReport(e.what(), colour);
      } catch (...) {
        report = panicReport("unknown exception", colour);
      }
      log::serviceLog().writeRaw(report);
      // A connection being upgraded belongs to the handler; a status line would corrupt it.
      if (r.header("Connection") != "Upgrade") w.writeHeader(500);
    };
  };
}

Middleware timeout(std::chrono::nanoseconds limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](ResponseWriter& w,
                                           Request& r) -> asio::awaitable<void> {
      // The inner layers work on a copy, so the outer ones keep seeing the original deadline.
      Request derived = r;
      auto deadline = Clock::now() + limit;
      // Only ever shortens: a request with 10 s left keeps them under a 15 s limit.
      if (deadline < derived.ctx.deadline) derived.ctx.deadline = deadline;
      std::exception_ptr failure;
      try {
        co_await next(w, derived);
      } catch (...) {
        failure = std::current_exception();
      }
      // Nothing is interrupted here; the deadline is looked at once the handler is done. A status
      // already sent wins over the 504, and a 504 sent here wins over the 500 that recovery tries
      // after the rethrow.
      if (derived.ctx.deadlineExceeded()) w.writeHeader(504);
      if (failure) std::rethrow_exception(failure);
    };
  };
}

Middleware cors() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      Headers& h = w.header();
      // Set before next runs, since headers added after the status is written no longer reach the
      // reply.
      h.set("Access-Control-Allow-Origin", "*");
      h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      if (r.method == "OPTIONS") {
        w.writeHeader(200);
        co_return;
      }
      co_await next(w, r);
    };
  };
}

}  // namespace velmor::http
