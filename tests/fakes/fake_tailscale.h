// What the Tailscale tool's stand-in does differently on each system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_tailscale {

// Prints msg and ends the program with code.
[[noreturn]] void Die(int code, const std::string& msg);

// Holds an exclusive lock on the file at path (created when missing) until
// released or destroyed; dies when it can't.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void Release();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor or HANDLE
};

// Replaces to with from; false on failure.
bool MoveOnto(const std::string& from, const std::string& to);

// The running program's own file.
std::string SelfPath();

[[noreturn]] void SleepForever();

// The package installer's command ("dpkg", "msiexec") when the program was
// started as it (argv0), else "".
std::string InstallerName(const std::string& argv0);

// As the installer: puts the tool where the system's package puts it (below
// %ProgramFiles%, never anywhere else) from the package named by args,
// setting backendState; returns the exit status.
int Install(const std::vector<std::string>& args, std::string& backendState);

}  // namespace fake_tailscale
