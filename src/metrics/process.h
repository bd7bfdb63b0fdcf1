// The standard process metrics every Prometheus client exports, read from /proc at scrape time.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace velmor::metrics {

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds; a figure /proc does not give
// is left out.
void appendProcessFamilies(std::vector<prometheus::MetricFamily>& out);

}  // namespace velmor::metrics
