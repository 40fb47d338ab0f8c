/*
 * Starts Xvfb with its standard streams on /dev/null and reads the display number that it writes,
 * up to a newline, to the pipe named by -displayfd. The destructor ends it with SIGTERM and reaps
 * it. Any failure leaves name() empty.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/process.h"

extern char** environ;

namespace testsupport {

Xvfb::Xvfb() {
  std::string exe = base::LookPath("Xvfb");
  if (exe.empty()) return;
  int p[2];
  if (::pipe(p) != 0) return;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1280x800x24",
                                    "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(p[0]);
    return;
  }
  // The parent's write end is closed above, so this loop stops at end of file if Xvfb exits
  // without writing a number.
  std::string number;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(p[0]);
  if (!number.empty()) name_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
