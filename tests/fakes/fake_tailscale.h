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

// Whether the program was started as the package installer (argv0).
bool IsInstaller(const std::string& argv0);

// Installs the tool from the package named by args, setting backendState;
// returns the exit status.
int Install(const std::vector<std::string>& args, std::string& backendState);

}  // namespace fake_tailscale
