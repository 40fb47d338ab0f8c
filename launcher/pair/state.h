// The pairing session's published state: what the local page shows.
#pragma once

#include <string>

#include "base/time.h"

namespace pair {

struct State {
  std::string Code;      // the code on offer; empty except in status "waiting"
  base::Time ExpiresAt;  // when that code expires; zero except in status "waiting"
  std::string Status;    // "starting", "waiting", "paired", "error"; empty before Run
  std::string Error;     // the user-facing message; empty except in status "error"
};

}  // namespace pair
