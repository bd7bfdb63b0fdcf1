#include <gtest/gtest.h>

#include <optional>

#include "pg/connection.h"

namespace velmor::pg {
namespace {

constexpr std::optional<bool> kOn = true;
constexpr std::optional<bool> kOff = false;
constexpr std::optional<bool> kUnreported = std::nullopt;

struct FitCase {
  SessionTarget target;
  std::optional<bool> hotStandby, defaultReadOnly;
  bool fits;
};

// What the server reports after a connection was made decides whether the pool keeps it. A
// setting the server does not report (before PostgreSQL 14) never makes a connection unfit.
TEST(SessionFits, FollowsWhatTheServerReports) {
  const FitCase cases[] = {
      // A primary that turned read-only, a standby, an ordinary primary.
      {SessionTarget::kReadWrite, kOff, kOn, false},
      {SessionTarget::kReadWrite, kOn, kOff, false},
      {SessionTarget::kReadWrite, kOff, kOff, true},
      {SessionTarget::kReadWrite, kUnreported, kUnreported, true},
      {SessionTarget::kReadOnly, kOff, kOff, false},
      {SessionTarget::kReadOnly, kOff, kOn, true},
      {SessionTarget::kReadOnly, kOn, kOff, true},
      {SessionTarget::kReadOnly, kUnreported, kOff, true},
      // Read-only but not in recovery is still a primary; a promoted standby no longer a standby.
      {SessionTarget::kPrimary, kOff, kOn, true},
      {SessionTarget::kPrimary, kOn, kOff, false},
      {SessionTarget::kStandby, kOff, kOn, false},
      {SessionTarget::kStandby, kOn, kOff, true},
      {SessionTarget::kStandby, kUnreported, kOff, true},
      // Nothing to hold against any server.
      {SessionTarget::kAny, kOn, kOn, true},
      {SessionTarget::kPreferStandby, kOff, kOff, true},
      {SessionTarget::kPreferStandby, kOn, kOn, true},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(sessionFits(c.target, c.hotStandby, c.defaultReadOnly), c.fits)
        << "target " << static_cast<int>(c.target) << ", in_hot_standby "
        << (c.hotStandby ? (*c.hotStandby ? "on" : "off") : "unreported")
        << ", default_transaction_read_only "
        << (c.defaultReadOnly ? (*c.defaultReadOnly ? "on" : "off") : "unreported");
  }
}

}  // namespace
}  // namespace velmor::pg
