// Helpers shared by the client and the session; not part of the package's interface.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"

namespace pair::internal {

// Waits d on clock; false when ctx ended first. The timer is withdrawn either
// way, so that a cancelled wait leaves nothing pending on the clock.
bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d);

}  // namespace pair::internal
