#include "http/types.h"

#include <boost/beast/core/string.hpp>

namespace velmor::http {

namespace {
bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }
}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string_view Request::header(std::string_view name) const {
  if (headers == nullptr) return {};
  auto it = headers->find(name);
  if (it == headers->end()) return {};
  return it->value();
}

namespace {
// The path part of an absolute-form target ("http://host/path?q"), or the target itself.
std::string_view pathAndQuery(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find_first_of("/?", scheme + 3);
      if (slash == std::string_view::npos) return {};
      return target.substr(slash);
    }
  }
  return target;
}
}  // namespace

std::string_view Request::routingPath() const {
  std::string_view p = pathAndQuery(target);
  p = p.substr(0, p.find('?'));
  if (p.empty()) return "/";
  return p;
}

std::string_view Request::rawQuery() const {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

void writeError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  w.write(body);
}

}  // namespace velmor::http
