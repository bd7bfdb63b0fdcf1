// Routing by method and exact path, with the 404 and 405 replies, behind the middleware chain.
#pragma once

#include "http/types.h"

#include <memory>
#include <string>
#include <vector>

namespace velmor::http {

class Router {
 public:
  // Middlewares run in the order installed, outermost first; install them all before any route.
  void use(Middleware middleware);
  void handle(std::string_view method, std::string_view path, Handler handler);
  // The composed handler the server calls: every middleware, then the route lookup.
  Handler build() const;

 private:
  struct Route {
    std::string path;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  std::vector<Middleware> middlewares_;
  std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
};

// The service's router: the middleware chain in its fixed order, no routes yet.
Router newRouter(bool colour);

}  // namespace velmor::http
