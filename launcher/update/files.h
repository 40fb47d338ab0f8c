// The file operations of the updater that differ between systems.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace update {

// Moves from to to, replacing a file at to. Error "rename <from> <to>: <reason>",
// with base::IsNotExist holding when from is missing.
base::Error renamePath(const std::string& from, const std::string& to);

// Creates (or truncates) path for writing with the given permission bits,
// never through a link at path; not passed to child processes.
// Error "open <path>: <reason>".
base::Result<base::UniqueFd> createFile(const std::string& path, mode_t mode);

// What tells one file on disk from another, and a changed file from the one
// it was: should any of it differ, the bytes may differ too. Linux: device,
// inode, size, modification and change times; Windows: volume serial number,
// file index, size, last write and change times. The change time moves with
// every write and can't be set back by hand.
struct fileIdentity {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  int64_t Size = 0;
  base::Time Written;
  base::Time Changed;

  bool operator==(const fileIdentity&) const = default;
};

// The identity of the open file fd. Error "stat <path>: <reason>".
base::Result<fileIdentity> identify(int fd, const std::string& path);

}  // namespace update
