#include "http/router.h"

#include "http/middleware.h"

#include <array>

namespace velmor::http {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

bool recognised(std::string_view method) {
  for (auto m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

void Router::use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::handle(std::string_view method, std::string_view path, Handler handler) {
  for (auto& route : *routes_) {
    if (route.path == path) {
      route.methods.emplace_back(std::string(method), std::move(handler));
      return;
    }
  }
  routes_->push_back(Route{std::string(path), {{std::string(method), std::move(handler)}}});
}

Handler Router::build() const {
  Handler h = [routes = routes_](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (!recognised(r.method)) {
      w.writeHeader(405);
      co_return;
    }
    std::string_view path = r.routingPath();
    for (const auto& route : *routes) {
      if (route.path != path) continue;
      for (const auto& [method, handler] : route.methods) {
        if (method == r.method) {
          co_await handler(w, r);
          co_return;
        }
      }
      for (const auto& entry : route.methods) w.header().add("Allow", entry.first);
      w.writeHeader(405);
      co_return;
    }
    writeError(w, "404 page not found", 404);
  };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Router newRouter(bool colour) {
  Router r;
  r.use(requestLogger(colour));  // outermost: sees every request and the final status, even 500s
  r.use(recoverer(colour));      // inside the logger, so a failure is logged with its 500
  r.use(timeout(std::chrono::seconds(15)));  // deadline covers everything the handler does
  r.use(cors());                 // innermost: its headers reach every reply, OPTIONS stops here
  return r;
}

}  // namespace velmor::http
