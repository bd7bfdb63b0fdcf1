/*
 * Answers with constant JSON, setting the type before write freezes the headers.
 */
#include "http/health.h"

namespace velmor::http {

boost::asio::awaitable<void> healthHandler(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "application/json");
  w.write(kHealthBody);
  co_return;
}

}  // namespace velmor::http
