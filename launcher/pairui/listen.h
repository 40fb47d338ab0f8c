// The listening socket of the page server (platform part).
#pragma once

#include <string_view>

#include "base/error.h"

namespace pairui {

// Opens a TCP socket listening on address ("127.0.0.1:47821"; port 0 picks a
// free one) that no other socket can bind while it lives, not even one that
// asks for address reuse. Returns the descriptor (close-on-exec, non-blocking),
// or an error such as "listen tcp 127.0.0.1:47821: bind: address already in use".
base::Result<int> listen(std::string_view address);

}  // namespace pairui
