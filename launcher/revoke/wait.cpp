/*
 * Checks the notice at once, then after each clock-timed period, until revoked or the context
 * ends.
 */
#include "launcher/revoke/revoke.h"
#include "shared/updatereq/updatereq.h"

namespace revocation {

bool Wait(const base::Context& ctx, const std::string& path, base::Duration period, base::Clock& clock) {
  for (;;) {
    if (updatereq::ReadRevoked(path)) return true;
    if (!clock.Sleep(ctx, period)) return false;
  }
}

}  // namespace revocation
