// The listening socket of the page server (platform part).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/inet.h"

namespace pairui {

// Opens a TCP socket listening on address ("127.0.0.1:47821"; port 0 picks a
// free one) that no other socket can bind while it lives, not even one that
// asks for address reuse. Returns the descriptor (close-on-exec, non-blocking),
// or an error such as "listen tcp 127.0.0.1:47821: bind: address already in use".
base::Result<int> listen(std::string_view address);

// The IPv4 address and port of address ("127.0.0.1:47821"), or an error
// "listen tcp <address>: missing port in address" / ": invalid address".
base::Result<sockaddr_in> listenAddress(std::string_view address);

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

// How the server learns of connections. Where the system reports a listening
// socket as readable (Linux), it waits for that and takes the connection with
// acceptOne. Windows' completion ports report only finished accepts (and
// Wine reports no readiness at all), so there the server accepts
// asynchronously and hands each new socket to prepareAccepted.
extern const bool kWaitThenAccept;

// Takes one pending connection from the listening socket.
accepted acceptOne(int listener);

// Readies a socket accepted by the I/O library: not passed to child processes.
void prepareAccepted(int fd);

// Closes a socket from listen or acceptOne.
void closeSocket(int fd);

}  // namespace pairui
