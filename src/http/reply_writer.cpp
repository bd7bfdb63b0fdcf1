/*
 * Builds HTTP/1.1 replies as text in memory. For a handler's reply, the first status copies the
 * headers into the head, the body gathers separately, and finish adds the length, date and
 * connection lines. Call reset before each request and finish once after its handler. Refusals
 * bypass the writer and come back as one complete string.
 */
#include "http/reply_writer.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdint>
#include <ctime>

namespace velmor::http {

namespace bhttp = boost::beast::http;

namespace {

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// A header value never ends the header block early, whatever a handler put in it.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  // Replaced one for one from the value's start, so "a\r\nb" goes out as "a", two spaces, "b".
  for (std::size_t i = out.find_first_of("\r\n", start); i != std::string::npos;
       i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
  out.append("\r\n");
}

}  // namespace

std::string_view httpDate() {
  struct Cache {
    time_t second = -1;
    // The date is 29 characters, plus the terminator strftime writes.
    char text[30];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    cache.size = strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  // The view points into this thread's cache, which a later call may rewrite, so callers copy it
  // at once.
  return {cache.text, cache.size};
}

void appendStatusLine(std::string& out, int status) {
  if (status == 200) {
    out.append("HTTP/1.1 200 OK\r\n");
    return;
  }
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast has no reason for a code such as 599, which goes out as "599 status code 599".
  if (reason == "<unknown-status>") {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

void ServerWriter::reset() {
  headers_.clear();
  status_ = 0;
  head_.clear();
  body_.clear();
  // A very large reply's buffer is not kept for the rest of the connection.
  if (body_.capacity() > (1u << 16)) std::string().swap(body_);
}

void ServerWriter::writeHeader(int status) {
  // Zero means no status yet, so the first one stands until reset.
  if (status_ != 0) return;
  status_ = status;
  appendStatusLine(head_, status);
  for (const auto& [name, value] : headers_) appendHeaderLine(head_, name, value);
}

std::size_t ServerWriter::write(std::string_view bytes) {
  if (status_ == 0) writeHeader(200);
  // Returning 0 keeps dropped bytes out of the log's count.
  if (!bodyAllowed(status_)) return 0;
  body_.append(bytes);
  return bytes.size();
}

void ServerWriter::finish(bool keepAlive, unsigned version) {
  if (status_ == 0) writeHeader(200);
  if (status_ != 204 && !(status_ >= 100 && status_ < 200)) {
    head_.append("Content-Length: ");
    appendNumber(head_, body_.size());
    head_.append("\r\n");
  }
  head_.append("Date: ").append(httpDate()).append("\r\n");
  if (!keepAlive) {
    // HTTP/1.1 connections persist unless told otherwise, while a 1.0 client must be told that its
    // connection stays open.
    head_.append("Connection: close\r\n");
  } else if (version == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

std::string protocolErrorReply(int status, std::string_view reason) {
  // For 400 and "Bad Request" the body is "400 Bad Request", giving a Content-Length of 15.
  std::string body = std::to_string(status) + " " + std::string(reason);
  std::string head;
  appendStatusLine(head, status);
  head.append("Content-Type: text/plain; charset=utf-8\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("Date: ").append(httpDate()).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  head.append(body);
  return head;
}

}  // namespace velmor::http
