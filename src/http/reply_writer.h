// Writing replies: the writer handlers write through, and the server's own error replies.
#pragma once

#include "http/types.h"

#include <string>
#include <string_view>

namespace velmor::http {

// "Tue, 15 Dec 2026 07:52:58 GMT", rebuilt once a second per thread.
std::string_view httpDate();

// "HTTP/1.1 <status> <reason>\r\n".
void appendStatusLine(std::string& out, int status);

// The server's own writer: the reply is gathered in memory and goes out in one write once the
// handler returns, so every reply carries its Content-Length. One per connection, reset for each
// request so that its buffers are reused.
class ServerWriter final : public ResponseWriter {
 public:
  void reset();

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  std::size_t write(std::string_view bytes) override;

  // Completes the head (a handler that wrote nothing gets 200 with an empty body).
  void finish(bool keepAlive, unsigned version);

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string head_;
  std::string body_;
};

// The whole of one of the server's own replies to a request it refuses (400, 417, 431, 505): a
// short text body, and the connection closes after it.
std::string protocolErrorReply(int status, std::string_view reason);

}  // namespace velmor::http
