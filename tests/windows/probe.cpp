// halvora-probe: what a Windows test needs to see from inside Wine, printed
// for a test driver that runs outside it.
//
//   service NAME   the service's registration and status as one JSON object:
//                  display, description, type, start, account, argv (the
//                  registered command line split as Windows splits it),
//                  state and pid; exit 3 when it is not installed
//   secret PATH    the content of a secret file, read as the launcher reads it
//   alive PID...   exit 0 when every process runs, 1 when one has ended
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/win.h"
#include "shared/secretstore/secretstore.h"

namespace {

using base::win::Narrow;
using base::win::Widen;

int fail(const std::string& what, DWORD code) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), base::win::ErrorText(code).c_str());
  return 2;
}

int service(const std::string& name) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return fail("OpenSCManager", ::GetLastError());
  SC_HANDLE s = ::OpenServiceW(m, Widen(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!s) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return 3;
    return fail("OpenService", code);
  }
  DWORD need = 0;
  ::QueryServiceConfigW(s, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(s, cfg, need, &need)) return fail("QueryServiceConfig", ::GetLastError());
  need = 0;
  ::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  std::vector<BYTE> dbuf(need ? need : 1);
  auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  std::string description;
  if (need && ::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), need, &need) &&
      desc->lpDescription)
    description = Narrow(desc->lpDescription);
  SERVICE_STATUS_PROCESS st{};
  if (!::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need))
    return fail("QueryServiceStatusEx", ::GetLastError());

  nlohmann::json out;
  out["display"] = Narrow(cfg->lpDisplayName ? cfg->lpDisplayName : L"");
  out["description"] = description;
  out["type"] = cfg->dwServiceType;
  out["start"] = cfg->dwStartType;
  out["account"] = Narrow(cfg->lpServiceStartName ? cfg->lpServiceStartName : L"");
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(cfg->lpBinaryPathName, &argc);
  out["argv"] = nlohmann::json::array();
  for (int i = 0; argv && i < argc; ++i) out["argv"].push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  out["state"] = st.dwCurrentState;
  out["pid"] = st.dwProcessId;
  std::puts(out.dump().c_str());
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  return 0;
}

int secret(const std::string& path) {
  auto s = secretstore::File{path}.Load();
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 2;
  }
  std::fwrite(s->data(), 1, s->size(), stdout);
  return 0;
}

int alive(const std::vector<std::string>& pids) {
  for (const std::string& p : pids) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(p)));
    if (!h) return 1;
    bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    if (!running) return 1;
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  ::LocalFree(wargv);
  if (args.size() == 2 && args[0] == "service") return service(args[1]);
  if (args.size() == 2 && args[0] == "secret") return secret(args[1]);
  if (args.size() >= 2 && args[0] == "alive") return alive({args.begin() + 1, args.end()});
  std::fputs("usage: halvora-probe service NAME | secret PATH | alive PID...\n", stderr);
  return 2;
}
