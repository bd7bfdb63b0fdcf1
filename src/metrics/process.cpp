/*
 * Builds the process families afresh at each scrape: CPU, memory and start time from
 * /proc/self/stat, open descriptors from /proc/self/fd, and the descriptor limit from getrlimit().
 * The sources are tried separately, so one that cannot be read drops its own families and leaves
 * the rest.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velmor::metrics {

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Appends a family with one unlabelled sample. Every type but Counter is stored as a gauge, so a
// histogram cannot go through here.
void add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  out.push_back(std::move(f));
}

// The system's boot time in seconds since the epoch (the "btime" line of /proc/stat).
long bootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long value = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> value;
      return value;
    }
    // Skips the rest of the line, so that only the first word of a line is compared.
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

}  // namespace

void appendProcessFamilies(std::vector<MetricFamily>& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after its closing one are fixed.
  auto close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // Steps over the parenthesis and the space after it: for "7 (a b) S 1" the first field read is
    // S.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // Field 3 (state) is f[0]; utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() >= 22) {
      // Field n is f[n - 3]. Both times are in clock ticks, so 250 ticks at 100 per second give
      // 2.5 s.
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          MetricType::Counter, cpu);
      add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
          std::stod(f[20]));
      add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          std::stod(f[21]) * pageSize);
      // The start time is counted in ticks since boot, so it needs the boot time added; without a
      // btime line the family is left out.
      if (long boot = bootTime(); boot >= 0) {
        add(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
            static_cast<double>(boot) + std::stod(f[19]) / ticks);
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int count = 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        count - 1);  // not the one reading the directory
  }
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace velmor::metrics
