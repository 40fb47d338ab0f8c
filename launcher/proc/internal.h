// What the platform parts of proc share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace proc {

// The refusal of a data folder that another launcher holds, naming its
// process id when the lock file's text (what the holder wrote) is one.
base::Error claimedError(const std::string& dataDir, std::string_view lockText);

}  // namespace proc
