/*
 * Tests RunCommand, LookPath and win::CommandLine on Windows, with this test binary as the child
 * command. The kChild initializer runs before the tests do. When HALVORA_TEST_CHILD is set, it
 * plays the named role and exits without ever reaching the tests. Env copies the current
 * environment and appends the role variables, so the child gets its role and still has everything
 * it inherited. Argument quoting is checked against CommandLineToArgvW, the parser the child uses
 * itself. Cancellation is checked on a child that has started a grandchild of its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/win.h"
#include "tests/support/temp_dir.h"

#include <shellapi.h>

namespace base {
namespace {

using win::Narrow;
using win::Widen;

// Full path of the running executable; n is the count GetModuleFileNameW wrote, so the view
// excludes the terminator.
std::string SelfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// This test program is also the command the tests run: with
// HALVORA_TEST_CHILD set it does that job instead of running the tests.
//   echo    prints its arguments joined by "|" to stdout, "err" to stderr, exits with EXIT_CODE
//   cat     copies stdin to stdout
//   spew    prints 100000 bytes
//   tree    starts itself as "sleep" (its pid in PID_FILE), then waits forever
//   sleep   waits forever
[[maybe_unused]] const bool kChild = [] {
  // The variable is unset when the test runner is started normally, so kChild is false and the
  // tests run.
  const char* role = std::getenv("HALVORA_TEST_CHILD");
  if (!role) return false;
  std::string r = role;
  int argc = 0;
  // The arguments are read back with the Windows parser rather than from main's argv, so echo
  // shows exactly what CommandLineToArgvW makes of the line RunCommand built.
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (r == "echo") {
    std::string out;
    for (int i = 1; i < argc; ++i) out += Narrow(wargv[i]) + "|";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputs("err", stderr);
    std::fflush(nullptr);
    const char* code = std::getenv("EXIT_CODE");
    // _Exit skips the rest of startup and stdio's own flushing, which is why everything is flushed
    // explicitly just above.
    std::_Exit(code ? std::atoi(code) : 0);
  }
  if (r == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (r == "spew") {
    std::string s(100000, 'x');
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (r == "tree") {
    ::SetEnvironmentVariableW(L"HALVORA_TEST_CHILD", L"sleep");
    // The grandchild gets no arguments and, through the changed variable in the environment it
    // inherits, takes the sleep role.
    std::wstring cmd = win::QuoteArg(Widen(SelfPath()));
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    // Exit code 2 marks a grandchild that could not be started.
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) std::_Exit(2);
    std::string pidFile = std::getenv("PID_FILE");
    // Written whole under a temporary name, so the test never reads half of it.
    { std::ofstream(pidFile + ".tmp") << pi.dwProcessId; }
    ::MoveFileExW(Widen(pidFile + ".tmp").c_str(), Widen(pidFile).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // tree falls through to here after writing the pid file, so both roles wait here forever.
  if (r == "tree" || r == "sleep") {
    ::Sleep(INFINITE);
  }
  // Any unknown role exits with 3.
  std::_Exit(3);
}();

// Each entry in the block is a NUL-terminated KEY=value string, and an empty entry ends the block
// and the loop; the extra entries are appended after the inherited ones.
std::vector<std::string> Env(std::initializer_list<std::string> extra) {
  std::vector<std::string> env;
  LPWCH block = ::GetEnvironmentStringsW();
  for (LPWCH p = block; *p; p += wcslen(p) + 1) env.push_back(Narrow(p));
  ::FreeEnvironmentStringsW(block);
  env.insert(env.end(), extra);
  return env;
}

// Each argv is turned into one command line and parsed back. Empty arguments, spaces, tabs,
// embedded quotes, backslash runs before a quote or at the end, non-ASCII text and cmd
// metacharacters must all come back unchanged.
TEST(CommandLine, QuotingReadsBackWithCommandLineToArgvW) {
  const std::vector<std::string> cases[] = {
      {"C:/Program Files/Halvora/halvora-launcher.exe", "run", "-data", "C:\\ProgramData\\Halvora Launcher\\"},
      {"x.exe", "", "a b", "a\tb", "say \"hi\"", "back\\slash", "two\\\\\"quoted", "end\\", "end\\\\", "\\\"", "\""},
      {"x.exe", "Grüße", "日本", "%PATH%", "a&b|c", "^"},
  };
  for (const auto& argv : cases) {
    std::wstring line = win::CommandLine(argv);
    int argc = 0;
    LPWSTR* back = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(back, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(Narrow(back[i]));
    ::LocalFree(back);
    EXPECT_EQ(got, argv) << Narrow(line);
  }
}

TEST(RunCommand, ArgumentsOutputAndExitStatus) {
  CommandResult r;
  // The empty last argument must still arrive, hence the "||" at the end of the expected output;
  // "end\\" checks that a trailing backslash is not taken as escaping the closing quote.
  std::vector<std::string> argv = {SelfPath(), "a b", "say \"hi\"", "end\\", ""};
  EXPECT_FALSE(RunCommand(Context(), argv, {.env = Env({"HALVORA_TEST_CHILD=echo"})}, &r));
  EXPECT_EQ(r.out, "a b|say \"hi\"|end\\||");
  EXPECT_EQ(r.err, "err");
  // The echo role exits with EXIT_CODE, so 3 shows up both in the error text and in r.exitCode.
  Error e = RunCommand(Context(), {SelfPath()}, {.env = Env({"HALVORA_TEST_CHILD=echo", "EXIT_CODE=3"})}, &r);
  EXPECT_EQ(e.message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(RunCommand, StdinCapAndMissingCommand) {
  CommandResult r;
  EXPECT_FALSE(RunCommand(Context(), {SelfPath()}, {.env = Env({"HALVORA_TEST_CHILD=cat"}), .stdinData = "hello"}, &r));
  EXPECT_EQ(r.out, "hello");
  // spew writes 100000 bytes; with maxOutput 1000 the run still succeeds and only the first 1000
  // bytes are kept.
  EXPECT_FALSE(RunCommand(Context(), {SelfPath()}, {.env = Env({"HALVORA_TEST_CHILD=spew"}), .maxOutput = 1000}, &r));
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(RunCommand(Context(), {"no-such-command-halvora"}).message(),
            "exec: \"no-such-command-halvora\": executable file not found in %PATH%");
}

TEST(LookPath, FindsWithExtensionThroughPath) {
  std::string self = SelfPath();
  std::string dir = self.substr(0, self.find_last_of("\\/"));
  std::string name = self.substr(self.find_last_of("\\/") + 1);
  // This assumes the binary's file name ends in a four-character extension.
  std::string stem = name.substr(0, name.size() - 4);  // without ".exe"
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::_putenv_s("PATH", ("C:\\no-such-halvora-dir;" + dir).c_str());
  std::string found = LookPath(stem);
  ::_putenv_s("PATH", oldPath.c_str());
  // Compared in lower case, because the path found may differ in letter case from the module path.
  EXPECT_EQ(ToLower(found), ToLower(dir + "\\" + name));
  // A name containing a separator is not searched on PATH; its folder is absent, so nothing is
  // found.
  EXPECT_EQ(LookPath("C:/no-such-halvora-dir/x"), "");
}

// The child starts a grandchild and waits; cancelling must end both, so ending only the direct
// child would fail the final check.
TEST(RunCommand, CancellationEndsTheWholeTree) {
  testsupport::TempDir d;
  std::string pidFile = d.Join("pid");
  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  std::jthread runner([&, ctx = ctx] {
    err = RunCommand(ctx, {SelfPath()}, {.env = Env({"HALVORA_TEST_CHILD=tree", "PID_FILE=" + pidFile})});
  });
  // Cancelled however the test ends, so that a failed check can't hang it.
  std::shared_ptr<void> stop(nullptr, [&](void*) { cancel(); });
  // The grandchild is running once its pid is there.
  Result<std::string> pid;
  // Polls every 10 ms for about 30 s; the file only appears once the rename puts it in place
  // whole.
  for (int i = 0; i < 3000 && !(pid = ReadFile(pidFile)); ++i) ::Sleep(10);
  ASSERT_TRUE(pid) << pid.error().message();
  // The handle is opened before cancelling, so the grandchild's end can still be waited on once it
  // has exited.
  win::UniqueHandle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(*pid))));
  ASSERT_TRUE(grandchild.valid());
  cancel();
  runner.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  // Waits up to 10 s for the grandchild to have ended.
  EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 10000), WAIT_OBJECT_0) << "the grandchild outlived the command";
}

}  // namespace
}  // namespace base
