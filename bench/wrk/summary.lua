-- wrk script that only reports: one "RESULT key=value ..." line at the end (times in
-- microseconds). It defines no request or response hook, so wrk sends its fixed request and
-- does not hand the answers to Lua: the load generator stays as light as without a script.
-- Non-2xx counts the answers with a status of 400 or more (wrk's own count); neither server
-- measured with it answers 1xx or 3xx.

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d mean_us=%.0f max_us=%d bytes=%d " ..
    "non2xx=%d connect=%d read=%d write=%d timeout=%d matches=0 answers=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency.mean, latency.max, summary.bytes, e.status, e.connect, e.read, e.write, e.timeout,
    summary.requests))
end
