// The dashboard's request files, which the monitoring agent leaves in the
// data folder: "update-request.json", "restart-request.json" and
// "revoked.json". The launcher only reads them; a torn or invalid file is
// simply read again on the next poll.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace updatereq {

// The content of "update-request.json".
struct Request {
  std::string Channel;    // "stable" or "beta"
  base::Time RequestedAt;  // the zero time when the writer had none

  bool operator==(const Request&) const = default;

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("channel", &Request::Channel),
                           Field("update_requested_at", &Request::RequestedAt));
  }
};

// Reads the update request at path.
// - The file can't be read: the zero Request and the file system's error
//   unchanged (a missing file is a not-found error). Only a regular file of
//   at most 1 MiB is read, never waited on: a link, FIFO, device or folder
//   is "open %s: not a regular file", a bigger file "open %s: file too large".
// - It is not a JSON object of the right shape: the zero Request and
//   "updatereq: " + the decoder's error.
// - Its channel is not exactly "stable" or "beta": the decoded Request AND
//   "updatereq: channel %q is not stable or beta".
std::pair<Request, base::Error> Read(const std::string& path);

// The time in "restart-request.json" at path; nullopt when the file is
// missing, unreadable (as for Read) or bad, or holds no time or the zero time.
std::optional<base::Time> ReadRestart(const std::string& path);

// The revocation notice in "revoked.json".
struct Revocation {
  base::Time RevokedAt;
  std::string Reason;  // free text from the dashboard; not acted on
};

// The notice at path; nullopt when the file is missing, unreadable (as for
// Read) or bad,
// or holds no time or the zero time.
std::optional<Revocation> ReadRevoked(const std::string& path);

}  // namespace updatereq
