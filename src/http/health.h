// GET /health: a fixed document saying the process is up and serving HTTP.
#pragma once

#include "http/types.h"

namespace velmor::http {

inline constexpr std::string_view kHealthBody =
    R"({"status": "healthy", "service": "velmor-zarn-core"})";

boost::asio::awaitable<void> healthHandler(ResponseWriter& w, Request& r);

}  // namespace velmor::http
