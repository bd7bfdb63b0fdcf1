// The nearby search mode's one background task: learning, at start, whether the ride index that
// db/nearby-index.sql creates is in place, so that searches ask it rather than scan the table.
#pragma once

#include "pg/pool.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velmor::matching {

// Whether the ride index is known to be usable: learnt once, at start, by checkNearbyIndex.
bool nearbyIndexReady();

// Asks the database whether the ride index is in place and of this key. While the database
// cannot be reached it tries again, at growing intervals; every other outcome ends the check.
// Unless the index is usable it writes one service-log line that says why and what searches do
// meanwhile (scan the table). Never throws: a failure of the task itself is one line too.
boost::asio::awaitable<void> checkNearbyIndex(std::shared_ptr<pg::Pool> pool);

}  // namespace velmor::matching
