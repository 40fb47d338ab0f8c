// Revocation: waiting for the dashboard's notice, and forgetting the paired state.
// (The namespace is not `revoke`: glibc's <unistd.h> declares a function of that name.)
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace revocation {

// Waits until the revocation notice at path ("revoked.json") holds a time:
// looks at once, then once per period, timed on clock. Returns true when the
// PC was found revoked, false when ctx ended first. Logs nothing.
bool Wait(const base::Context& ctx, const std::string& path, base::Duration period,
          base::Clock& clock = *base::SystemClock());

// Removes every file of the paired state from dir (a missing one is fine).
// Other failures are joined into one error, one cause per line; the remaining
// files are still removed.
base::Error Forget(const std::string& dir);

}  // namespace revocation
