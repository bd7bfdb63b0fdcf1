-- wrk script for GET /matching/find: each request asks for the next trip of a fixed list of
-- passenger trips inside the city (start and end anywhere within 15 km of the centre), so that
-- every run and every server sees the same sequence.
--
-- Environment:
--   TRIPS_LIMIT  requests per connection; the connection's thread stops after that many
--                answers (0 or unset: run for wrk's -d). Use with as many threads as connections
--                (-tC -cC), so that no request is left running in the service when wrk ends.
--   TRIPS_DONE   file that gets one line per thread that reached its limit; the harness stops
--                wrk once it holds one line per thread.
-- Prints one "RESULT key=value ..." line at the end (times in microseconds).

local kTrips = 1000
local kCentreLat, kCentreLng, kRadiusKm = 52.52, 13.405, 15.0
local kKmPerDegLat = 111.195

local threads = {}
local nextId = 0

function setup(thread)
  thread:set("id", nextId)
  nextId = nextId + 1
  table.insert(threads, thread)
end

-- Park-Miller generator: exact in doubles, the same list on every machine.
local function trips()
  local s = 20261215
  local function u()
    s = (s * 16807) % 2147483647
    return s / 2147483647
  end
  local kmPerDegLng = kKmPerDegLat * math.cos(math.rad(kCentreLat))
  local function point()
    local r = kRadiusKm * math.sqrt(u())
    local a = 2 * math.pi * u()
    return kCentreLat + r * math.cos(a) / kKmPerDegLat, kCentreLng + r * math.sin(a) / kmPerDegLng
  end
  local list = {}
  for i = 1, kTrips do
    local oLat, oLng = point()
    local dLat, dLng = point()
    list[i] = wrk.format("GET", string.format(
      "/matching/find?originLat=%.5f&originLng=%.5f&destLat=%.5f&destLng=%.5f", oLat, oLng, dLat, dLng))
  end
  return list
end

function init(args)
  tripRequests = trips()
  cursor = (id * 97) % kTrips      -- threads start at different trips
  limit = tonumber(os.getenv("TRIPS_LIMIT") or "0") or 0
  doneFile = os.getenv("TRIPS_DONE")
  answers, non2xx, matches = 0, 0, 0
end

function request()
  cursor = cursor % kTrips + 1
  return tripRequests[cursor]
end

function response(status, headers, body)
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
  for _, t in ipairs(threads) do
    totalNon2xx = totalNon2xx + (t:get("non2xx") or 0)
    totalMatches = totalMatches + (t:get("matches") or 0)
    totalAnswers = totalAnswers + (t:get("answers") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d mean_us=%.0f max_us=%d bytes=%d " ..
    "non2xx=%d connect=%d read=%d write=%d timeout=%d matches=%d answers=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency.mean, latency.max, summary.bytes, totalNon2xx, e.connect, e.read, e.write, e.timeout,
    totalMatches, totalAnswers))
end
