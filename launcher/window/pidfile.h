// The run-time pid file of a launcher that runs from a console (not under
// systemd): how the pairing window finds the service's process.
//
// The file holds the process id in decimal and a line feed. The running
// launcher keeps it write-locked (an open-file-description lock) and removes
// it when it ends; a file that exists but is not locked is stale (the
// launcher died without cleaning up).
// The folder is made 0755 and the file 0644, holding nothing but the process
// id: the window runs as a desktop user and must read it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace window::pidfile {

// $HALVORA_PID_FILE when set and not empty, else /run/halvora/launcher.pid.
std::string Path();

// The lock on the pid file; releasing it (destruction) removes the file.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::string& path() const { return path_; }

 private:
  friend base::Result<Lock> Acquire(const std::string& path);
  void release();
  std::string path_;
  int fd_ = -1;
};

// Creates (or takes over a stale) pid file at path with this process's id and
// holds it locked. Errors: "pid file %s is held by process %s" when another
// launcher holds it, or the failed file operation.
base::Result<Lock> Acquire(const std::string& path = Path());

// The process id of the launcher holding the file at path; 0 when the file
// is stale. A missing file is an error for which base::IsNotExist holds.
base::Result<uint32_t> Read(const std::string& path = Path());

}  // namespace window::pidfile
