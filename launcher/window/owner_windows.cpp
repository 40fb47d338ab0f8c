// The owner check on Windows: the service's process from the service control
// manager, the listening sockets with their processes from the IP Helper's
// TCP table.
#include <windows.h>
#include <winsock2.h>
#include <iphlpapi.h>

#include <fmt/core.h>

#include "base/win.h"
#include "launcher/window/internal.h"

namespace window {

namespace {

using getExtendedTcpTable = DWORD(WINAPI*)(void*, DWORD*, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// Loaded on first use, from the system folder only, so that no DLL of that
// name beside the executable or in the working folder is taken.
getExtendedTcpTable tcpTableFunction() {
  static getExtendedTcpTable fn = [] {
    HMODULE lib = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return getExtendedTcpTable(nullptr);
    return reinterpret_cast<getExtendedTcpTable>(reinterpret_cast<void*>(::GetProcAddress(lib, "GetExtendedTcpTable")));
  }();
  return fn;
}

}  // namespace

base::Result<uint32_t> servicePID() {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) {
    base::Error cause(base::win::ErrorText(::GetLastError()));
    return base::Fail(base::Error("service manager: " + cause.message(), cause));
  }
  std::wstring name = base::win::Widen(kServiceName);
  SC_HANDLE s = ::OpenServiceW(m, name.c_str(), SERVICE_QUERY_STATUS);
  if (!s) {
    base::Error cause(base::win::ErrorText(::GetLastError()));
    ::CloseServiceHandle(m);
    return base::Fail(
        base::Error(fmt::format("the {} service isn't installed: {}", kServiceName, cause.message()), cause));
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  BOOL ok = ::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
  DWORD code = ok ? 0 : ::GetLastError();
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  if (!ok) return base::Fail(base::Error(base::win::ErrorText(code)));
  return static_cast<uint32_t>(st.dwProcessId);
}

base::Result<std::vector<listener>> tcpListeners() {
  getExtendedTcpTable get = tcpTableFunction();
  if (!get) return base::Fail(base::Error("GetExtendedTcpTable: " + base::win::ErrorText(ERROR_PROC_NOT_FOUND)));
  DWORD size = 16384;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string buf(size, '\0');
    DWORD rc = get(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return parseTCPTableOwnerPID(buf);
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      base::Error cause(base::win::ErrorText(rc));
      return base::Fail(base::Error("GetExtendedTcpTable: " + cause.message(), cause));
    }
  }
  // The table kept growing faster than we could read it.
  return std::vector<listener>{};
}

// Windows tells the owning process of every socket to any user; there is no
// account to fall back on.
std::optional<uint32_t> processUID(uint32_t) { return std::nullopt; }

}  // namespace window
