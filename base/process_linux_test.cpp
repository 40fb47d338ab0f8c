#include "base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

TEST(RunCommand, CollectsOutputAndExitStatus) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {"sh", "-c", "echo out; echo err >&2"}, {}, &r));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  Error e = RunCommand(Context(), {"sh", "-c", "exit 3"}, {}, &r);
  EXPECT_EQ(e.message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(RunCommand, ArgumentsAreNotInterpretedByAShell) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {"printf", "%s|", "a b", "$(echo x)", "; rm -rf /"}, {}, &r));
  EXPECT_EQ(r.out, "a b|$(echo x)|; rm -rf /|");
}

TEST(RunCommand, StdinAndMissingCommand) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {"cat"}, {.stdinData = "hello"}, &r));
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(RunCommand(Context(), {"no-such-command-halvora"}).message(),
            "exec: \"no-such-command-halvora\": executable file not found in $PATH");
}

TEST(RunCommand, CancellationKillsTheCommand) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&] { cancel(); });
  Error e = RunCommand(ctx, {"sleep", "1000"});
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
}

// A pidfd of a process that is not ours, or -1 when it is gone already.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind pidfd has ended within a limit that only keeps
// a broken build from hanging.
bool Ends(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 60'000) == 1;
}

// The command's shell is killed while a child of its own, started in the
// background, holds the output pipes: the whole tree ends and RunCommand
// returns at once instead of waiting for the children.
TEST(RunCommand, CancellationEndsTheWholeTree) {
  testsupport::TempDir tmp;
  std::string fifo = tmp.Join("pids");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = WithCancel(Context());
  int background = -1, foreground = -1;
  std::jthread canceller([&, cancel = cancel] {
    // The pids arrive once both children run; the limit only keeps a broken
    // build from hanging.
    std::string pids;
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    while (fd >= 0 && ::poll(&p, 1, 60'000) == 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) pids.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    std::vector<std::string> f = Split(std::string(TrimSpace(pids)), ' ');
    if (f.size() == 2) {
      background = PidFd(std::atoi(f[0].c_str()));
      foreground = PidFd(std::atoi(f[1].c_str()));
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error e = RunCommand(ctx, {"sh", "-c", "sleep 300 & a=$!; sleep 1000 & echo $a $! > " + fifo + "; wait"});
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
  ASSERT_GE(background, 0);
  ASSERT_GE(foreground, 0);
  EXPECT_TRUE(Ends(background));
  EXPECT_TRUE(Ends(foreground));
  ::close(background);
  ::close(foreground);
}

// A command that ends while a process it started keeps its output open:
// everything it wrote is returned without waiting for that process.
TEST(RunCommand, ReturnsWhenTheCommandEndsThoughItsChildHoldsTheOutput) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {"sh", "-c", "sleep 1000 & echo $!; echo done >&2"}, {}, &r));
  EXPECT_EQ(r.err, "done\n");
  pid_t left = std::atoi(r.out.c_str());
  ASSERT_GT(left, 0) << r.out;
  // It ran in the command's own process group, and was not killed: the
  // command ended normally. The test cleans up after itself.
  EXPECT_NE(::getpgid(left), ::getpgrp());
  int fd = PidFd(left);
  ASSERT_GE(fd, 0);
  ::kill(left, SIGKILL);
  EXPECT_TRUE(Ends(fd));
  ::close(fd);
}

TEST(RunCommand, OutputIsCapped) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {"head", "-c", "100000", "/dev/zero"}, {.maxOutput = 1000}, &r));
  EXPECT_EQ(r.out.size(), 1000u);
}

}  // namespace
}  // namespace base
