// The service framework on Windows: the service control manager registers,
// starts and stops the service, and runs it through its dispatcher.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <utility>
#include <thread>

#include "base/log.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"
#include "base/win.h"

namespace launcher {
namespace {

using base::win::Widen;

// The system's text for a failed call, as the framework reports it.
base::Error codeError(DWORD code) { return base::Error(base::win::ErrorText(code)); }

std::string selfExe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return base::win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Where the event-log sources of applications are registered.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Writes each line to the event log under source, registered on the first
// line and kept for the rest of the process. EventCreate's message table
// (the source's message file, see addEventSource) shows the text as it is.
base::LogOutput eventLogWriter(std::wstring source) {
  struct eventSource {
    std::wstring name;
    HANDLE h = nullptr;
  };
  auto src = std::make_shared<eventSource>(eventSource{std::move(source)});
  // The logger calls this under its own lock, one line at a time.
  return [src](std::string_view line, bool fatal) {
    if (!src->h) src->h = ::RegisterEventSourceW(nullptr, src->name.c_str());
    if (!src->h) return;
    std::wstring text = Widen(std::string(line));
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(src->h, fatal ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, /*event id=*/1, nullptr, 1, 0,
                   strings, nullptr);
  };
}

class scHandle {
 public:
  explicit scHandle(SC_HANDLE h = nullptr) : h_(h) {}
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  ~scHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// What the dispatcher's callbacks reach: they take no context of ours, and
// one process runs one service.
struct serviceRun {
  std::wstring name;
  program* p = nullptr;
  base::LogOutput reportEvent;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stopEvent = nullptr;
  DWORD checkPoint = 0;
  base::Error err;
};
serviceRun* current = nullptr;

// failed: the service stops because it could not run (exit code 1 of its own).
void report(DWORD state, DWORD accepted, DWORD waitHint, bool failed = false) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  st.dwServiceSpecificExitCode = failed ? 1 : 0;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++current->checkPoint : 0;
  st.dwWaitHint = waitHint;
  ::SetServiceStatus(current->status, &st);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(current->stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  // The manager connects no standard error: from here on, and for a fatal
  // line after the dispatcher returns, the lines go to the event log.
  base::SetLogOutput(current->reportEvent);
  current->status = ::RegisterServiceCtrlHandlerExW(current->name.c_str(), controlHandler, nullptr);
  if (!current->status) {
    current->err = base::win::SysError("RegisterServiceCtrlHandlerEx", ::GetLastError());
    return;
  }
  report(SERVICE_START_PENDING, 0, 10000);
  if (base::Error err = current->p->Start()) {
    // Another launcher holds the data folder: stop at once, with the reason
    // for Run to return.
    current->err = err;
    report(SERVICE_STOPPED, 0, 0, /*failed=*/true);
    return;
  }
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  ::WaitForSingleObject(current->stopEvent, INFINITE);

  // Stop waits for the run loop without a time limit; meanwhile the manager
  // hears that the stop is progressing, so it doesn't take the service for hung.
  report(SERVICE_STOP_PENDING, 0, 10000);
  base::win::UniqueHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::jthread progress([h = stopped.get()] {
    // A heartbeat every 5 s until the stop is done, which ends it at once.
    while (::WaitForSingleObject(h, 5000) == WAIT_TIMEOUT) report(SERVICE_STOP_PENDING, 0, 10000);
  });
  current->p->Stop();
  ::SetEvent(stopped.get());
  progress.join();
  report(SERVICE_STOPPED, 0, 0);
}

HANDLE consoleStop = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(consoleStop);
      // The close and shutdown events end the process when the handler
      // returns: hold it until the service has stopped.
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsService final : public Service {
 public:
  WindowsService(ServiceConfig cfg, ServicePlatform pl) : cfg_(std::move(cfg)), pl_(std::move(pl)) {
    if (!pl_.reportEvent) pl_.reportEvent = eventLogWriter(Widen(cfg_.name));
  }

  base::Error Install() override {
    scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!m) return codeError(::GetLastError());
    if (scHandle s(::OpenServiceW(m.get(), Widen(cfg_.name).c_str(), SERVICE_QUERY_STATUS)); s)
      return base::Error("service " + cfg_.name + " already exists");
    if (pl_.exePath.empty()) return base::Error("cannot find the launcher's own executable");
    std::wstring cmd = Widen(ServiceCommandLine(pl_.exePath, cfg_.arguments));
    scHandle s(::CreateServiceW(m.get(), Widen(cfg_.name).c_str(), Widen(cfg_.displayName).c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s) return codeError(::GetLastError());
    std::wstring description = Widen(cfg_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    // A launcher that crashes or ends with a failure comes back by itself:
    // the PC would otherwise stay without its agent until somebody restarts
    // it. The last delay repeats; a day without a failure starts the count
    // again. A stop through the manager ends with NO_ERROR and is no failure.
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 30'000}, {SC_ACTION_RESTART, 60'000}};
    SERVICE_FAILURE_ACTIONSW recovery{};
    recovery.dwResetPeriod = 24 * 60 * 60;
    recovery.cActions = static_cast<DWORD>(std::size(restarts));
    recovery.lpsaActions = restarts;
    // Also when the service stops itself with an error of its own (a data
    // folder that another launcher holds), not only when the process dies.
    SERVICE_FAILURE_ACTIONS_FLAG onErrorExit{TRUE};
    for (auto [level, info] : {std::pair<DWORD, void*>{SERVICE_CONFIG_DESCRIPTION, &desc},
                               {SERVICE_CONFIG_FAILURE_ACTIONS, &recovery},
                               {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrorExit}}) {
      if (!::ChangeServiceConfig2W(s.get(), level, info)) {
        DWORD code = ::GetLastError();
        // Wine's service manager knows no recovery settings; every Windows
        // the launcher runs on does.
        if (code == ERROR_INVALID_LEVEL && level != SERVICE_CONFIG_DESCRIPTION) continue;
        ::DeleteService(s.get());
        return codeError(code);
      }
    }
    if (base::Error err = addEventSource()) {
      ::DeleteService(s.get());
      return base::Wrap(err, "SetupEventLogSource() failed");
    }
    return {};
  }

  base::Error Uninstall() override {
    scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!m) return codeError(::GetLastError());
    scHandle s(::OpenServiceW(m.get(), Widen(cfg_.name).c_str(), DELETE));
    if (!s) return base::Error("service " + cfg_.name + " is not installed");
    // A running service stays until it stops; the manager removes it then.
    if (!::DeleteService(s.get())) return codeError(::GetLastError());
    if (base::Error err = removeEventSource()) return base::Wrap(err, "RemoveEventLogSource() failed");
    return {};
  }

  base::Error Start() override {
    scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return codeError(::GetLastError());
    scHandle s(::OpenServiceW(m.get(), Widen(cfg_.name).c_str(), SERVICE_START));
    if (!s) return openError(::GetLastError());
    if (!::StartServiceW(s.get(), 0, nullptr)) return codeError(::GetLastError());
    return {};
  }

  base::Error Stop() override {
    scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return codeError(::GetLastError());
    scHandle s(::OpenServiceW(m.get(), Widen(cfg_.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!s) return openError(::GetLastError());
    SERVICE_STATUS st{};
    if (!::ControlService(s.get(), SERVICE_CONTROL_STOP, &st)) return codeError(::GetLastError());
    // Stop returns when the service says it has stopped; its own stop waits
    // for the agent, so there is no time limit here either.
    while (st.dwCurrentState != SERVICE_STOPPED) {
      ::Sleep(300);
      if (!::QueryServiceStatus(s.get(), &st)) return codeError(::GetLastError());
    }
    return {};
  }

  base::Error Run(program& p) override {
    serviceRun run;
    run.name = Widen(cfg_.name);
    run.p = &p;
    run.reportEvent = pl_.reportEvent;
    run.stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!run.stopEvent) return base::win::SysError("CreateEvent", ::GetLastError());
    current = &run;
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    base::Error err;
    if (::StartServiceCtrlDispatcherW(table)) {
      err = run.err;
    } else if (DWORD code = ::GetLastError(); code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      err = runInConsole(p);
    } else {
      err = base::win::SysError("StartServiceCtrlDispatcher", code);
    }
    current = nullptr;
    ::CloseHandle(run.stopEvent);
    return err;
  }

 private:
  // Not started by the service manager: run until Ctrl+C (or the console closes).
  base::Error runInConsole(program& p) {
    consoleStop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!consoleStop) return base::win::SysError("CreateEvent", ::GetLastError());
    if (!::SetConsoleCtrlHandler(consoleHandler, TRUE)) return base::win::SysError("SetConsoleCtrlHandler", ::GetLastError());
    if (base::Error err = p.Start()) return err;
    ::WaitForSingleObject(consoleStop, INFINITE);
    p.Stop();
    return {};
  }

  base::Error openError(DWORD code) const {
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return base::Error("service " + cfg_.name + " is not installed");
    return codeError(code);
  }

  // The source under which the service's log lines appear in the event
  // viewer (Windows Logs, Application). Messages go through EventCreate's
  // table, which takes any text.
  base::Error addEventSource() const {
    std::wstring key = kEventLogKey + Widen(cfg_.name);
    // A source left behind by an earlier registration is taken over.
    HKEY k = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return codeError(static_cast<DWORD>(rc));
    const wchar_t file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = ::RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file), sizeof file);
    if (rc == ERROR_SUCCESS)
      rc = ::RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(k);
    if (rc != ERROR_SUCCESS) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
      return codeError(static_cast<DWORD>(rc));
    }
    return {};
  }

  base::Error removeEventSource() const {
    std::wstring key = kEventLogKey + Widen(cfg_.name);
    LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return codeError(static_cast<DWORD>(rc));
    return {};
  }

  ServiceConfig cfg_;
  ServicePlatform pl_;
};

}  // namespace

ServicePlatform DefaultServicePlatform() {
  ServicePlatform pl;
  pl.exePath = selfExe();
  return pl;
}

std::unique_ptr<Service> NewService(const ServiceConfig& cfg, const ServicePlatform& platform) {
  return std::make_unique<WindowsService>(cfg, platform);
}

base::Result<std::vector<std::string>> RegisteredArgs(const ServiceConfig& cfg, const ServicePlatform&) {
  scHandle m(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!m) return base::Fail(codeError(::GetLastError()));
  scHandle s(::OpenServiceW(m.get(), Widen(cfg.name).c_str(), SERVICE_QUERY_CONFIG));
  if (!s) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return base::Fail(base::Error("service " + cfg.name + " is not installed"));
    return base::Fail(codeError(code));
  }
  DWORD need = 0;
  ::QueryServiceConfigW(s.get(), nullptr, 0, &need);
  std::vector<BYTE> buf(need ? need : sizeof(QUERY_SERVICE_CONFIGW));
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(s.get(), qc, static_cast<DWORD>(buf.size()), &need))
    return base::Fail(codeError(::GetLastError()));
  int n = 0;
  wchar_t** argv = qc->lpBinaryPathName ? ::CommandLineToArgvW(qc->lpBinaryPathName, &n) : nullptr;
  std::vector<std::string> args;
  for (int i = 1; argv && i < n; ++i) args.push_back(base::win::Narrow(argv[i]));
  if (argv) ::LocalFree(argv);
  return args;
}

std::string ServiceCommandLine(const std::string& exePath, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {exePath};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::win::Narrow(base::win::CommandLine(argv));
}

}  // namespace launcher
