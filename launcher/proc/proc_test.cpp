// Real child processes: the fake agent, started from an open descriptor as
// the launcher starts the verified agent.
#include "launcher/proc/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"

namespace proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the process to end; the limit only keeps a broken build from hanging.
bool WaitDone(update::Process& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s, *base::SystemClock());
  bool done = p.Done().Wait(ctx);
  cancel();
  return done;
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvora-proc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/agent.log";
    ::setenv("HALVORA_FAKE_AGENT_LOG", log_.c_str(), 1);
    ::unsetenv("HALVORA_FAKE_AGENT_EXIT");
  }
  void TearDown() override {
    ::unsetenv("HALVORA_FAKE_AGENT_LOG");
    ::unsetenv("HALVORA_FAKE_AGENT_EXIT");
    fs::remove_all(dir_);
  }

  // The fields of each line the fake agent logged.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    auto text = base::ReadFile(log_);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, '\n'))
      if (!line.empty()) out.push_back(base::Split(line, '\t'));
    return out;
  }

  base::UniqueFd open(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
  }

  std::string dir_, log_;
};

TEST_F(ProcTest, StartsFromTheDescriptorWithTheAgentsCommandLine) {
  ::setenv("HALVORA_FAKE_AGENT_EXIT", "3", 1);
  base::UniqueFd exe = open(HALVORA_FAKE_AGENT);
  // A descriptor without close-on-exec in the launcher must not reach the agent.
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  std::string data = dir_ + "/data dir";
  fs::create_directory(data);

  // The path names a file that does not exist: only the descriptor can be run.
  std::string path = data + "/agent/current/halvora-agent";
  auto p = AgentStarter(data)(path, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  EXPECT_FALSE((*p)->Stop());  // ended on its own: nothing to stop

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][1], data);         // working folder
  EXPECT_EQ(s[0][2], "/dev/null");  // standard input
  EXPECT_EQ(s[0][3], "");           // nothing else open
  EXPECT_EQ(std::vector<std::string>(s[0].begin() + 4, s[0].end()),
            (std::vector<std::string>{path, "-creds", data + "/device.cred", "-data", data}));
}

TEST_F(ProcTest, StartsAScriptFromItsDescriptor) {
  std::string script = dir_ + "/agent.sh";
  ASSERT_FALSE(base::WriteFileAtomic(
      script, "#!/bin/sh\nHALVORA_FAKE_AGENT_EXIT=0 exec '" + std::string(HALVORA_FAKE_AGENT) + "' \"$@\"\n", {.mode = 0700}));
  base::UniqueFd exe = open(script);

  auto p = Starter({"-data", "x y"}, dir_)(script, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(s[0].begin() + 5, s[0].end()), (std::vector<std::string>{"-data", "x y"}));
  // Only the child's copy of the descriptor was kept open across the exec.
  EXPECT_EQ(::fcntl(exe.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(ProcTest, StopKillsARunningAgentOnce) {
  base::UniqueFd exe = open(HALVORA_FAKE_AGENT);
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE((*p)->Done().IsSet());
  EXPECT_FALSE((*p)->Stop());
  ASSERT_TRUE(WaitDone(**p));  // the fake agent never ends by itself
  EXPECT_FALSE((*p)->Stop());
}

TEST_F(ProcTest, DroppingTheHandleEndsTheAgent) {
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, -1);  // by path
  ASSERT_TRUE(p) << p.error().message();
  base::Event done = (*p)->Done();
  p->reset();
  EXPECT_TRUE(done.IsSet());
}

TEST_F(ProcTest, StartFailuresComeBackAsTheSystemGivesThem) {
  std::string plain = dir_ + "/not-executable";
  ASSERT_FALSE(base::WriteFileAtomic(plain, "data", {.mode = 0600}));
  base::UniqueFd plainFd = open(plain);
  struct Case {
    std::string dir, path;
    int fd;
    std::string err;
  };
  const Case cases[] = {
      {dir_ + "/missing", HALVORA_FAKE_AGENT, -1, "chdir " + dir_ + "/missing: no such file or directory"},
      {dir_, plain, plainFd.get(), "fork/exec " + plain + ": permission denied"},
      {dir_, dir_ + "/none", -1, "fork/exec " + dir_ + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto p = Starter({}, c.dir)(c.path, c.fd);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.err);
  }
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace proc
