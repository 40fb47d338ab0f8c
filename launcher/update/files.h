// The file operations of the updater that differ between systems.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace update {

// Moves from to to, replacing a file at to. Error "rename <from> <to>: <reason>",
// with base::IsNotExist holding when from is missing.
base::Error renamePath(const std::string& from, const std::string& to);

// Creates (or truncates) path for writing with the given permission bits,
// never through a link at path; not passed to child processes.
// Error "open <path>: <reason>".
base::Result<base::UniqueFd> createFile(const std::string& path, mode_t mode);

}  // namespace update
