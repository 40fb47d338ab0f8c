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

enum class acceptOutcome {
  ok,
  again,   // nothing to take after all, or the client gave up: wait for the next
  later,   // out of descriptors or memory for now: try again a little later
  failed,  // the listener is broken
};

struct accepted {
  int fd = -1;  // the new connection (non-blocking, not passed to child processes)
  acceptOutcome outcome = acceptOutcome::failed;
  base::Error err;  // "accept: <reason>" when the outcome is not ok
};

// Takes one pending connection from the listening socket.
accepted acceptOne(int listener);

// Closes a socket from listen or acceptOne.
void closeSocket(int fd);

}  // namespace pairui
