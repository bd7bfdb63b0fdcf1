/*
 * Keeps header lines for both directions, splits a request target into path and query, and writes
 * plain-text error replies. Reply lines sit in reusable slots of which the first size_ are live;
 * request lines share one text buffer and are found by offset. Lookups scan in order and compare
 * names without regard to case, so the first match wins.
 */
#include "http/types.h"

#include <boost/beast/core/string.hpp>

namespace velmor::http {

namespace {
bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }
}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    auto& f = fields_[i];
    if (sameName(f.first, name)) {
      if (placed) continue;  // a later line of the same name goes
      f.second.assign(value);
      placed = true;
    }
    // Swapping, not overwriting, keeps a dropped line's strings as a spare slot for add() to
    // reuse. With X, X, A, setting X gives X, A and leaves the second X past size_.
    if (kept != i) std::swap(fields_[kept], f);
    ++kept;
  }
  size_ = kept;
  if (!placed) add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Grows only when no spare slot is left; growth can move the lines, so a pointer from get() does
  // not survive it.
  if (size_ == fields_.size()) fields_.emplace_back();
  fields_[size_].first.assign(name);
  fields_[size_].second.assign(value);
  ++size_;
}

const std::string* Headers::get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].first, name)) return &fields_[i].second;
  }
  return nullptr;
}

void RequestHeaders::add(std::string_view name, std::string_view value) {
  // Offsets stay right when text_ reallocates, where views would dangle. They are taken before the
  // append: Host with a.b, added first, gives 0, 4, 4, 3.
  Line line{text_.size(), name.size(), text_.size() + name.size(), value.size()};
  text_.append(name).append(value);
  lines_.push_back(line);
}

std::string_view RequestHeaders::get(std::string_view name) const {
  for (const auto& l : lines_) {
    if (sameName(std::string_view(text_).substr(l.name, l.nameLen), name)) {
      return std::string_view(text_).substr(l.value, l.valueLen);
    }
  }
  // An absent header and an empty value look alike here; count() tells them apart.
  return {};
}

std::size_t RequestHeaders::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& l : lines_) {
    if (sameName(std::string_view(text_).substr(l.name, l.nameLen), name)) ++n;
  }
  return n;
}

std::string_view Request::header(std::string_view name) const {
  return headers == nullptr ? std::string_view{} : headers->get(name);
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
  // Only the first "?" splits, so /a?b?c gives b?c.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

void writeError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // Headers go in before writeHeader(), which sends them as they stand; set() replaces a
  // Content-Type the handler chose earlier.
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  w.write(body);
}

}  // namespace velmor::http
