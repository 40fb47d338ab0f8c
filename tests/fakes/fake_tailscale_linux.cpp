/*
 * Supplies the Linux side of the tool. It holds an flock lock on a lock file, replaces files by
 * rename and finds its own path through /proc/self/exe. It sleeps in a pause loop until a signal
 * ends the process, and its dpkg install links the running program into place.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "tests/fakes/fake_tailscale.h"

namespace fake_tailscale {

FileLock::FileLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) Die(3, "fake-tailscale: cannot lock " + path);
  handle_ = fd;
}

void FileLock::Release() {
  // Closing the descriptor drops the flock. Resetting handle_ to -1 makes a second Release, such
  // as the destructor's after Unlock, do nothing.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool MoveOnto(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Die(3, "fake-tailscale: cannot find itself");
  return std::string(buf, static_cast<size_t>(n));
}

void SleepForever() {
  for (;;) ::pause();
}

std::string InstallerName(const std::string& argv0) { return base::BaseName(argv0) == "dpkg" ? "dpkg" : ""; }

// As dpkg: --install <package> places a link to this program at
// $ProgramFiles/Tailscale/tailscale.
int Install(const std::vector<std::string>& args, std::string& backendState) {
  if (args.size() != 2 || args[0] != "--install") Die(2, "dpkg: error: need --install <package>");
  struct stat st;
  if (::stat(args[1].c_str(), &st) != 0) Die(2, "dpkg: error: cannot access archive '" + args[1] + "'");
  const char* pf = std::getenv("ProgramFiles");
  if (!pf || !*pf) Die(2, "dpkg: error: fake installs need ProgramFiles");
  if (base::Error err = base::MkdirAll(base::JoinPath(pf, "Tailscale"))) Die(1, "dpkg: " + err.message());
  std::string tool = base::JoinPath(base::JoinPath(pf, "Tailscale"), "tailscale");
  ::unlink(tool.c_str());
  if (::symlink(SelfPath().c_str(), tool.c_str()) != 0) Die(1, "dpkg: cannot install " + tool);
  backendState = "NeedsLogin";
  return 0;
}

}  // namespace fake_tailscale
