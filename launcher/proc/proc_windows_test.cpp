// Real child processes: the fake agent started as the launcher starts the
// verified agent, from a handle that holds the file against change.
#include "launcher/proc/proc.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/win.h"

namespace proc {
namespace {

namespace fs = std::filesystem;

// Waits for the process to end (the test's own time limit catches a hang).
bool WaitDone(update::Process& p) { return p.Done().Wait(base::Context()); }

void setEnv(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
  ::_putenv_s(name, value.c_str());
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("halvora-proc-" + std::to_string(rd()))).string();
    fs::create_directories(dir_);
    log_ = dir_ + "\\agent.log";
    setEnv("HALVORA_FAKE_AGENT_LOG", log_);
    setEnv("HALVORA_FAKE_AGENT_EXIT", "");
    setEnv("HALVORA_FAKE_AGENT_CHILD", "");
  }
  void TearDown() override {
    for (const char* v : {"HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_EXIT", "HALVORA_FAKE_AGENT_CHILD",
                          "HALVORA_FAKE_AGENT_PROBE", "HALVORA_FAKE_AGENT_READY"})
      setEnv(v, "");
    if (ready_) ::CloseHandle(ready_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fields of each line the fake agent logged.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (const std::string& line : base::Split(ss.str(), '\n'))
      if (!line.empty()) out.push_back(base::Split(line, '\t'));
    return out;
  }

  // The agent's file as the updater holds it: read access, read-only sharing.
  int openLocked(const std::string& path) {
    HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    return ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  }

  // Makes the fake agent start a child that reports when it runs.
  void withChild() {
    std::random_device rd;
    std::string name = "halvora-fake-child-" + std::to_string(rd());
    ready_ = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    setEnv("HALVORA_FAKE_AGENT_CHILD", "1");
    setEnv("HALVORA_FAKE_AGENT_READY", name);
  }
  // The child's process id once it has started (0 if it never does).
  DWORD waitChild() {
    if (::WaitForSingleObject(ready_, 60000) != WAIT_OBJECT_0) return 0;
    auto s = starts();
    return s.size() == 2 ? static_cast<DWORD>(std::stoul(s[1][0])) : 0;
  }

  std::string dir_, log_;
  HANDLE ready_ = nullptr;
};

TEST_F(ProcTest, StartsTheVerifiedFileWithTheAgentsCommandLine) {
  setEnv("HALVORA_FAKE_AGENT_EXIT", "3");
  // An inheritable handle of the launcher's must not reach the agent.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leaky = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  setEnv("HALVORA_FAKE_AGENT_PROBE", std::to_string(reinterpret_cast<uintptr_t>(leaky)));

  std::string data = dir_ + "\\data dir";
  fs::create_directories(data + "\\agent\\current");
  std::string agent = data + "\\agent\\current\\halvora-agent.exe";
  fs::copy_file(HALVORA_FAKE_AGENT, agent);
  int fd = openLocked(agent);
  ASSERT_GE(fd, 0);

  // While the handle is open, the file can be neither changed nor replaced.
  HANDLE w = ::CreateFileW(base::win::Widen(agent).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
  EXPECT_FALSE(::MoveFileExW(base::win::Widen(agent + ".old").c_str(), base::win::Widen(agent).c_str(), MOVEFILE_REPLACE_EXISTING));

  auto p = AgentStarter(data)(agent, fd);
  ::_close(fd);
  ::CloseHandle(leaky);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  EXPECT_FALSE((*p)->Stop());  // ended on its own: nothing to stop

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_GE(s[0].size(), 4u);
  EXPECT_EQ(fs::path(s[0][1]), fs::path(data));  // working folder
  EXPECT_EQ(s[0][2], "nul");                      // standard input
  EXPECT_EQ(s[0][3], "");                         // the launcher's handle stayed behind
  EXPECT_EQ(std::vector<std::string>(s[0].begin() + 4, s[0].end()),
            (std::vector<std::string>{agent, "-creds", base::JoinPath(data, "device.cred"), "-data", data}));
}

TEST_F(ProcTest, ArgumentsArriveUnchanged) {
  setEnv("HALVORA_FAKE_AGENT_EXIT", "0");
  std::vector<std::string> args = {"", "a b", "tab\there", "q\"uote", "back\\slash", "trail\\", "both \\\"x\\\\", "\\\\server\\share\\"};
  auto p = Starter(args, dir_)(HALVORA_FAKE_AGENT, -1);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_GE(s[0].size(), 5u);
  // A tab inside an argument splits the log's fields: join them back.
  std::vector<std::string> got(s[0].begin() + 5, s[0].end());
  std::vector<std::string> want;
  for (const std::string& a : args)
    for (const std::string& part : base::Split(a, '\t')) want.push_back(part);
  EXPECT_EQ(got, want);
}

bool running(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  // Ending a job is asynchronous: give the system time to take the process down.
  bool alive = ::WaitForSingleObject(h, 30000) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

TEST_F(ProcTest, StopEndsTheAgentAndWhatItStarted) {
  withChild();
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, -1);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE((*p)->Done().IsSet());
  DWORD child = waitChild();
  ASSERT_NE(child, 0u);

  EXPECT_FALSE((*p)->Stop());
  ASSERT_TRUE(WaitDone(**p));  // the fake agent never ends by itself
  EXPECT_FALSE((*p)->Stop());
  EXPECT_FALSE(running(child));
}

TEST_F(ProcTest, DroppingTheHandleEndsTheTree) {
  withChild();
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, -1);
  ASSERT_TRUE(p) << p.error().message();
  DWORD child = waitChild();
  ASSERT_NE(child, 0u);
  base::Event done = (*p)->Done();
  p->reset();
  EXPECT_TRUE(done.IsSet());
  EXPECT_FALSE(running(child));
}

TEST_F(ProcTest, StartFailuresComeBackAsTheSystemGivesThem) {
  std::string plain = dir_ + "\\not-a-program.exe";
  std::ofstream(plain) << "data";
  struct Case {
    std::string dir, path;
    std::string prefix;
  };
  const Case cases[] = {
      {dir_ + "\\missing", HALVORA_FAKE_AGENT, "chdir " + dir_ + "\\missing: "},
      {dir_, plain, "fork/exec " + plain + ": "},
      {dir_, dir_ + "\\none.exe", "fork/exec " + dir_ + "\\none.exe: "},
  };
  for (const Case& c : cases) {
    auto p = Starter({}, c.dir)(c.path, -1);
    ASSERT_FALSE(p) << c.path;
    EXPECT_TRUE(base::HasPrefix(p.error().message(), c.prefix)) << p.error().message();
  }
  EXPECT_TRUE(starts().empty());
}

// One launcher a data folder: a second claim is refused with the holder's
// id while the first is held, and succeeds once it is let go.
TEST_F(ProcTest, AClaimedFolderCantBeClaimedAgain) {
  auto first = ClaimDataDir(dir_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = ClaimDataDir(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another launcher runs on data folder " + dir_ + " (pid " + std::to_string(::GetCurrentProcessId()) + ")");
  *first = Claim();
  auto again = ClaimDataDir(dir_);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace proc
