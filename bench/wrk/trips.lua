-- wrk script for GET /matching/find: each request asks for the next trip of a fixed list of
-- passenger trips, so that every run and every server sees the same sequence. The list is the
-- bench_trip table of the seeded database (bench/seed.sql), written out by psql.
--
-- Environment:
--   TRIPS_FILE   the trips, one a line: origin latitude, origin longitude, destination latitude,
--                destination longitude, separated by white space (bench/lib.sh writes it with
--                psql's COPY ... TO STDOUT)
--   TRIPS_LIMIT  requests per connection; the connection's thread stops after that many
--                answers (0 or unset: run for wrk's -d). Use with as many threads as connections
--                (-tC -cC), so that no request is left running in the service when wrk ends.
--   TRIPS_DONE   file that gets one line per thread that reached its limit; the harness stops
--                wrk once it holds one line per thread.
--   TRIPS_THREADS  wrk's thread count: each thread then sends its first request only once every
--                thread is set up (wrk sets them up one after the other, some milliseconds each,
--                while the earlier ones already send), so that all start together.
-- Prints one "RESULT key=value ..." line at the end (times in microseconds). With TRIPS_LIMIT its
-- duration runs from the first request sent to the last answer received, on the monotonic clock:
-- wrk's own starts after its threads have begun to send (each sets up its Lua state in turn) and
-- ends when it is stopped, which weighs on runs of searches that take milliseconds.

local ffi = require("ffi")
ffi.cdef [[
  struct velmor_timespec { long tv_sec; long tv_nsec; };
  int clock_gettime(int clock, struct velmor_timespec *t);
  int nanosleep(const struct velmor_timespec *req, struct velmor_timespec *rem);
  void *calloc(size_t n, size_t size);
  unsigned long pthread_self(void);
]]
local kClockMonotonic = 1
local clockBuf = ffi.new("struct velmor_timespec")
local function nowUs()
  ffi.C.clock_gettime(kClockMonotonic, clockBuf)
  return tonumber(clockBuf.tv_sec) * 1e6 + tonumber(clockBuf.tv_nsec) / 1e3
end

local threads = {}
local nextId = 0
-- The count of threads set up, in memory that all of wrk's threads share (each runs a Lua state
-- of its own; the address travels as a number). Set-up runs on wrk's main thread, one thread
-- after the other; the threads only read it. The main thread also calls request() once, to
-- check the script, and must not wait there.
local setUpCount = nil

function setup(thread)
  if setUpCount == nil then setUpCount = ffi.cast("volatile int *", ffi.C.calloc(1, 4)) end
  thread:set("id", nextId)
  thread:set("setUpCountAddress", tonumber(ffi.cast("intptr_t", setUpCount)))
  thread:set("mainThread", tonumber(ffi.C.pthread_self()))
  nextId = nextId + 1
  table.insert(threads, thread)
end

local function awaitAllThreads()
  local total = tonumber(os.getenv("TRIPS_THREADS") or "0") or 0
  local count = ffi.cast("volatile int *", ffi.cast("intptr_t", setUpCountAddress))
  local pause = ffi.new("struct velmor_timespec", 0, 1000000)
  local deadline = nowUs() + 60e6
  while count[0] < total and nowUs() < deadline do ffi.C.nanosleep(pause, nil) end
end

-- The trips as read; each request is built when first sent, so that the threads, whose set-up
-- wrk runs one after the other while the earlier ones already send, start close together.
local function trips()
  local path = os.getenv("TRIPS_FILE")
  local f = path and io.open(path, "r")
  if not f then
    error("TRIPS_FILE must name the file of trips (see the head of bench/wrk/trips.lua)")
  end
  local list = {}
  for line in f:lines() do
    local c = {}
    for v in line:gmatch("%S+") do c[#c + 1] = tonumber(v) end
    if #c ~= 4 then error("TRIPS_FILE: not four numbers: " .. line) end
    list[#list + 1] = c
  end
  f:close()
  if #list == 0 then error("TRIPS_FILE holds no trip") end
  return list
end

function init(args)
  tripRequests = trips()
  cursor = (id * 97) % #tripRequests -- threads start at different trips
  limit = tonumber(os.getenv("TRIPS_LIMIT") or "0") or 0
  doneFile = os.getenv("TRIPS_DONE")
  answers, non2xx, matches = 0, 0, 0
  firstSentUs, lastAnswerUs = 0, 0
  local count = ffi.cast("volatile int *", ffi.cast("intptr_t", setUpCountAddress))
  count[0] = count[0] + 1
end

function request()
  if firstSentUs == 0 and tonumber(ffi.C.pthread_self()) ~= mainThread then
    awaitAllThreads()
    firstSentUs = nowUs()
  end
  cursor = cursor % #tripRequests + 1
  local r = tripRequests[cursor]
  if type(r) == "table" then
    r = wrk.format("GET", string.format(
      "/matching/find?originLat=%.5f&originLng=%.5f&destLat=%.5f&destLng=%.5f", r[1], r[2], r[3], r[4]))
    tripRequests[cursor] = r
  end
  return r
end

function response(status, headers, body)
  lastAnswerUs = nowUs()
  answers = answers + 1
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  elseif body then
    local _, n = string.gsub(body, '"rideId"', "")
    matches = matches + n
  end
  if limit > 0 and answers >= limit then
    if doneFile then
      local f = io.open(doneFile, "a")
      if f then
        f:write(id, "\n")
        f:close()
      end
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local totalNon2xx, totalMatches, totalAnswers = 0, 0, 0
  local first, last = math.huge, 0
  for _, t in ipairs(threads) do
    totalNon2xx = totalNon2xx + (t:get("non2xx") or 0)
    totalMatches = totalMatches + (t:get("matches") or 0)
    totalAnswers = totalAnswers + (t:get("answers") or 0)
    local sent, answered = t:get("firstSentUs") or 0, t:get("lastAnswerUs") or 0
    if sent > 0 and sent < first then first = sent end
    if answered > last then last = answered end
  end
  local duration = summary.duration
  if (tonumber(os.getenv("TRIPS_LIMIT") or "0") or 0) > 0 and last > first then
    duration = last - first
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d mean_us=%.0f max_us=%d bytes=%d " ..
    "non2xx=%d connect=%d read=%d write=%d timeout=%d matches=%d answers=%d\n",
    summary.requests, duration, latency:percentile(50), latency:percentile(99),
    latency.mean, latency.max, summary.bytes, totalNon2xx, e.connect, e.read, e.write, e.timeout,
    totalMatches, totalAnswers))
end
