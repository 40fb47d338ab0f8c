// The service registration against the system's service manager (Wine's in
// the test run): the registered command line read back the way Windows
// reads it, and the texts of installing twice and removing twice.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "base/win.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"

namespace launcher {

// The service is only registered here; it runs in the host program
// (testdata/service_host_windows.cpp), not in this one.
base::Error program::Start() { return base::Error("not in this test"); }
base::Error program::Stop() { return base::Error("not in this test"); }

namespace {

std::vector<std::string> split(const std::string& line) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(base::win::Widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(base::win::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(ServiceCommandLine, ReadsBackWithCommandLineToArgvW) {
  const std::string exe = "C:\\Program Files\\Halvora\\halvora-launcher.exe";
  const std::vector<std::vector<std::string>> cases = {
      {"-data", "C:\\ProgramData\\Halvora", "-channel", "stable", "-releases", "https://releases.halvora.example", "run"},
      {"-data", "C:\\Data With Blanks\\Halvora", "run"},
      {"-data", "C:\\trailing\\", "-data", "C:\\trailing blank\\", "run"},
      {"-supabase", "say \"hi\"", "-anon-key", "back\\\"slash", "run"},
      {"-data", "\\\\server\\share\\x\\\\", "run"},
      {"", "\t", "a\\\\\"b", "\\\"", "run"},
  };
  for (const auto& args : cases) {
    std::string line = ServiceCommandLine(exe, args);
    std::vector<std::string> want = {exe};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(split(line), want) << line;
  }
  // Nothing to quote: the words stand as they are.
  EXPECT_EQ(ServiceCommandLine("C:\\h.exe", {"-channel", "beta", "run"}), "C:\\h.exe -channel beta run");
}

class ServiceRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    cfg_.name = "HalvoraTest" + std::to_string(rd());
    cfg_.arguments = {"-data", "C:\\Data Dir\\Halvora\\", "-channel", "stable", "run"};
    pl_.exePath = "C:\\Program Files\\Halvora\\halvora-launcher.exe";
  }
  void TearDown() override { NewService(cfg_, pl_)->Uninstall(); }

  ServiceConfig cfg_;
  ServicePlatform pl_;
};

TEST_F(ServiceRegistration, InstallsOnceAndRemovesOnce) {
  auto svc = NewService(cfg_, pl_);
  ASSERT_FALSE(svc->Install()) << svc->Install().message();
  EXPECT_EQ(svc->Install().message(), "service " + cfg_.name + " already exists");

  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(m);
  SC_HANDLE s = ::OpenServiceW(m, base::win::Widen(cfg_.name).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &needed));
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(qc->dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(base::win::Narrow(qc->lpDisplayName), "Halvora Launcher");
  std::vector<std::string> want = {pl_.exePath};
  want.insert(want.end(), cfg_.arguments.begin(), cfg_.arguments.end());
  EXPECT_EQ(split(base::win::Narrow(qc->lpBinaryPathName)), want);
  auto registered = RegisteredArgs(cfg_, pl_);
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(*registered, cfg_.arguments);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);

  // The event-log source under the service's name.
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + base::win::Widen(cfg_.name);
  HKEY k = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  ::RegCloseKey(k);

  ASSERT_FALSE(svc->Uninstall());
  EXPECT_EQ(svc->Uninstall().message(), "service " + cfg_.name + " is not installed");
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(svc->Start().message(), "service " + cfg_.name + " is not installed");
  EXPECT_EQ(svc->Stop().message(), "service " + cfg_.name + " is not installed");
  EXPECT_EQ(RegisteredArgs(cfg_, pl_).error().message(), "service " + cfg_.name + " is not installed");
}

// Recovery: restarted after 10 s, 30 s, then 60 s, the count reset after a
// day, also when the service stops itself with an error. Wine's service
// manager keeps no recovery settings (it answers ERROR_INVALID_LEVEL), so
// this reads them back on Windows only; under Wine the next two tests show
// what the settings act on: a clean stop reports NO_ERROR, a failed start an
// error of the service's own.
TEST_F(ServiceRegistration, RegistersRecoveryActions) {
  auto svc = NewService(cfg_, pl_);
  ASSERT_FALSE(svc->Install());
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(m);
  SC_HANDLE s = ::OpenServiceW(m, base::win::Widen(cfg_.name).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  BOOL got = ::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()),
                                    &needed);
  DWORD code = ::GetLastError();
  if (!got && code == ERROR_INVALID_LEVEL) {
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
    GTEST_SKIP() << "this service manager keeps no recovery settings (Wine)";
  }
  ASSERT_TRUE(got) << code;
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  std::vector<std::pair<int, DWORD>> actions;
  for (DWORD i = 0; i < fa->cActions; ++i) actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
  EXPECT_EQ(actions, (std::vector<std::pair<int, DWORD>>{
                         {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}}));
  ASSERT_TRUE(::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buf.data(),
                                     static_cast<DWORD>(buf.size()), &needed))
      << ::GetLastError();
  EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())->fFailureActionsOnNonCrashFailures);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
}

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

SERVICE_STATUS status(const std::string& name) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(m, base::win::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  ::QueryServiceStatus(s, &st);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  return st;
}
DWORD state(const std::string& name) { return status(name).dwCurrentState; }

// Waits for the host process to get there, not a timing.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    ::Sleep(50);
  }
  return pred();
}

// The test service host's full path, and a fresh file in the temporary
// folder where it writes its marks.
std::string hostPath() {
  char full[MAX_PATH];
  ::GetFullPathNameA(HALVORA_SERVICE_HOST, MAX_PATH, full, nullptr);
  return full;
}
std::string marksFile(const std::string& name) {
  char tmp[MAX_PATH];
  ::GetTempPathA(MAX_PATH, tmp);
  std::string marks = std::string(tmp) + name + ".marks";
  std::remove(marks.c_str());
  return marks;
}

TEST_F(ServiceRegistration, TheServiceManagerStartsAndStopsIt) {
  const std::string marks = marksFile(cfg_.name);
  pl_.exePath = hostPath();
  cfg_.arguments = {marks, cfg_.name};
  auto svc = NewService(cfg_, pl_);
  ASSERT_FALSE(svc->Install());

  // Start returns once the manager has started the process; Start of the
  // program has run when the service reports running.
  ASSERT_FALSE(svc->Start());
  EXPECT_TRUE(eventually([&] { return state(cfg_.name) == SERVICE_RUNNING; }));
  // Under the manager the log lines go to the event log.
  EXPECT_EQ(readFile(marks), "event information: starting\nstart\n");

  // Stop waits until the service has reported stopped, after the program's
  // Stop; a clean stop is no failure, so no recovery action follows it.
  ASSERT_FALSE(svc->Stop());
  SERVICE_STATUS st = status(cfg_.name);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(readFile(marks), "event information: starting\nstart\nstop\n");
  std::remove(marks.c_str());
}

// A start that fails stops the service with an error of its own, which the
// recovery actions count as a failure, and the reason is an error record.
TEST_F(ServiceRegistration, AFailedStartIsAnErrorInTheEventLog) {
  const std::string marks = marksFile(cfg_.name);
  pl_.exePath = hostPath();
  cfg_.arguments = {marks, cfg_.name, "fail"};
  auto svc = NewService(cfg_, pl_);
  ASSERT_FALSE(svc->Install());
  ASSERT_FALSE(svc->Start());
  const std::string want =
      "event information: starting\nevent error: refusing to run: the host was told to fail\n";
  EXPECT_TRUE(eventually([&] { return readFile(marks) == want; })) << readFile(marks);
  SERVICE_STATUS st = status(cfg_.name);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  std::remove(marks.c_str());
}

// Started by hand, the host finds no service manager to talk to and runs
// the service from the console, its log lines on standard error and none in
// the event log. (Wine can't send a console break, so Ctrl+C itself is not
// shown here.)
TEST(ConsoleRun, RunsWhenNotStartedByTheManager) {
  std::random_device rd;
  const std::string marks = marksFile("halvora-console-" + std::to_string(rd()));
  std::string errPath = marks + ".stderr";
  std::wstring cmd = base::win::CommandLine({hostPath(), marks, "Halvora"});
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE errFile = ::CreateFileW(base::win::Widen(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(errFile, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = errFile;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(errFile);
  EXPECT_TRUE(eventually([&] { return !readFile(marks).empty(); }));
  EXPECT_EQ(readFile(marks), "start\n");
  std::string err = readFile(errPath);
  std::erase(err, '\r');  // text-mode standard error
  EXPECT_TRUE(err.ends_with(" starting\n")) << err;  // after the date and time
  std::remove(errPath.c_str());
  // Still running: it waits for Ctrl+C.
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(pi.hProcess, 1);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::remove(marks.c_str());
}

}  // namespace
}  // namespace launcher
