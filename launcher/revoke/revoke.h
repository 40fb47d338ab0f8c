// Revocation: waiting for the dashboard's notice, and forgetting the paired state.
// (The namespace is not `revoke`: glibc's <unistd.h> declares a function of that name.)
#pragma once

#include <string>

#include "base/error.h"

namespace revocation {

// Removes every file of the paired state from dir (a missing one is fine).
// Other failures are joined into one error, one cause per line; the remaining
// files are still removed.
base::Error Forget(const std::string& dir);

}  // namespace revocation
