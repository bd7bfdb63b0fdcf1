// Reading a request's head: the request line and header lines of each request a connection sends,
// and the checks that decide which of the server's own error replies a malformed one gets.
#pragma once

#include "http/types.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::http {

// The request line and header lines of the request being served; one per connection, cleared for
// each request so that its storage is reused.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;
  RequestHeaders headers;
  void clear() {
    method.clear();
    target.clear();
    headers.clear();
  }
};

// Keeps the request line and header lines in the connection's RequestHead, whatever their length
// within the header limit, and reads request bodies only to throw them away: no handler of this
// server reads one, and discarding keeps memory flat whatever a client sends.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {}

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  RequestHead& head_;
};

// Whether the error is the parser's (a malformed request or the client's end of stream) rather
// than the socket's.
bool isHttpParseError(const boost::beast::error_code& ec);

// Beast refuses every version but 1.0 and 1.1 as malformed; a well-formed request line of another
// major version ("GET / HTTP/2.0") at the start of `buffer` is not malformed but unsupported.
bool otherMajorVersion(const boost::beast::flat_buffer& buffer);

// What common servers refuse as a request target: anything but "*", an absolute path, an absolute
// URL or (for CONNECT) an authority; control characters; a "%" not followed by two hex digits in
// the path.
bool validTarget(std::string_view method, std::string_view target);

// The host a request names: an absolute-form target's authority wins over the Host header.
std::string_view requestHost(std::string_view target, std::string_view hostHeader);

}  // namespace velmor::http
