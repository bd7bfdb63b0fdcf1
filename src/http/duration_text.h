// Elapsed times as operators read them in the logs: "0s", "850ns", "23.4µs", "1.5ms", "1m30s".
#pragma once

#include <chrono>
#include <string>

namespace velmor::http {

std::string durationText(std::chrono::nanoseconds d);
void appendDurationText(std::string& out, std::chrono::nanoseconds d);

}  // namespace velmor::http
