/*
 * Collects a request's head and judges its parts. While Beast parses, the callbacks copy the
 * request line and then each header into the shared RequestHead; nothing here clears it, so that
 * must happen before the next request. The free functions keep no state and work on the raw buffer
 * or on text passed in.
 */
#include "http/head_reader.h"

#include <boost/beast/http/error.hpp>

namespace velmor::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  // The views are valid only during the callback, hence the copies.
  head_.method.assign(method.data(), method.size());
  head_.target.assign(target.data(), target.size());
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
  head_.headers.add(name, value);
}

bool isHttpParseError(const beast::error_code& ec) {
  // Categories are compared by address; end_of_stream merely serves to obtain the HTTP parser's
  // category.
  return &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

namespace {
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool otherMajorVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto end = data.find("\r\n");
  // An incomplete line gives false, and so does one under nine characters, where end - 9 would
  // wrap around.
  if (end == std::string_view::npos || end < 9) return false;
  std::string_view v = data.substr(end - 9, 9);  // " HTTP/d.d"
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

bool validTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  if (target == "*") return true;
  std::string_view path = target;
  if (target.front() != '/') {
    auto scheme = target.find("://");
    // Without a scheme, as in "host:443", only CONNECT passes.
    if (scheme == std::string_view::npos || scheme == 0) return method == "CONNECT";
    auto slash = target.find_first_of("/?", scheme + 3);
    path = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  // The query is not checked for escapes: "/a?x=%zz" passes, "/a%zz" does not.
  path = path.substr(0, path.find('?'));
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
    }
  }
  return true;
}

std::string_view requestHost(std::string_view target, std::string_view hostHeader) {
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto rest = target.substr(scheme + 3);
      return rest.substr(0, rest.find_first_of("/?"));
    }
  }
  return hostHeader;
}

}  // namespace velmor::http
