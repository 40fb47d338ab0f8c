// The data folder lock: the folder and everything in it belong to root and
// nobody else may read or change them.
#pragma once

#include <string>

#include "base/error.h"

namespace secure {

// Refuses a folder that is a link or not a folder, creates a missing one with
// its parents, then locks it: owner root, mode 0700, and every entry below it
// owned by root with group and other permission bits cleared (owner bits
// kept) and extended ACL entries removed. Links and mount points are neither
// changed nor entered. The path is judged by its text once cleaned ("/srv/d/"
// and "/srv/d/." are "/srv/d"), which is also the path the errors name.
// Errors: "secure: %s is a link, refusing to use it", "secure: %s is not a
// folder", "secure: lock %s: %w", or the system error of reading or creating
// the folder unchanged.
base::Error LockDir(const std::string& path);

}  // namespace secure
