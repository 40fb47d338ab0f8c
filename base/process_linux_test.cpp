/*
 * Tests RunCommand on Linux with real system commands. It checks that stdout and stderr are
 * captured, that a nonzero exit comes back both as an error and in the result, and that arguments
 * arrive unchanged. It also covers stdin fed from the options, a missing executable named in the
 * error, cancellation and the output cap.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <thread>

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
  // printf reuses its format for each argument, so each comes back followed by "|"; the $(...) and
  // "; rm" text coming back unchanged shows that no shell read them.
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
  // The cancel runs on another thread, so it may land before or during the run; the test expects
  // ErrCanceled either way instead of waiting out sleep 1000.
  std::jthread canceller([&] { cancel(); });
  Error e = RunCommand(ctx, {"sleep", "1000"});
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
}

TEST(RunCommand, OutputIsCapped) {
  CommandResult r;
  // head stops by itself after 100000 bytes, so the run succeeds; only the first 1000 bytes are
  // kept.
  EXPECT_FALSE(RunCommand(Context(), {"head", "-c", "100000", "/dev/zero"}, {.maxOutput = 1000}, &r));
  EXPECT_EQ(r.out.size(), 1000u);
}

}  // namespace
}  // namespace base
