// The checks that ask Windows: the service control manager for the service,
// the data folder's access list, data protection and the volume's free space.
#include <windows.h>
#include <aclapi.h>

#include <fmt/core.h>

#include "base/win.h"
#include "launcher/main/check.h"
#include "shared/secretstore/protect.h"

namespace launcher::check {
namespace {

using base::win::Widen;

template <class T>
struct localPtr {
  T* p = nullptr;
  // Frees with LocalFree when it leaves scope, so the descriptor from GetNamedSecurityInfoW is
  // released on every return path.
  ~localPtr() {
    if (p) ::LocalFree(p);
  }
};

// Whether sid is LocalSystem or the Administrators group, the two the lock
// lets in.
bool trusted(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

Line service(const ServiceConfig& cfg, const ServicePlatform&) {
  // Only the connect right is asked for, which is enough to open one service by name.
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return {"service", Level::fail, "service manager: " + base::win::ErrorText(::GetLastError())};
  SC_HANDLE s = ::OpenServiceW(m, Widen(cfg.name).c_str(), SERVICE_QUERY_STATUS);
  if (!s) {
    // The error code is read before CloseServiceHandle, which could replace the thread's last
    // error.
    DWORD code = ::GetLastError();
    ::CloseServiceHandle(m);
    if (code == ERROR_SERVICE_DOES_NOT_EXIST)
      return {"service", Level::fail, "service " + cfg.name + " is not registered (halvora-launcher install)"};
    return {"service", Level::fail, "service manager: " + base::win::ErrorText(code)};
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  bool got = ::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need);
  // The code is captured right after the query, before the two handles are closed.
  DWORD code = ::GetLastError();
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  if (!got) return {"service", Level::fail, "service manager: " + base::win::ErrorText(code)};
  // The state is printed as its number; for example, SERVICE_STOPPED is 1 and
  // SERVICE_START_PENDING is 2.
  if (st.dwCurrentState != SERVICE_RUNNING)
    return {"service", Level::fail,
            fmt::format("service {} is registered, not running (state {})", cfg.name, st.dwCurrentState)};
  return {"service", Level::ok,
          fmt::format("service {} is registered and running, pid {}", cfg.name, st.dwProcessId)};
}

Line dataFolder(const std::string& dataDir) {
  const std::string name = "data folder";
  std::wstring w = Widen(dataDir);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return {name, Level::warn, dataDir + " does not exist yet; the service makes it"};
    return {name, Level::fail, base::win::PathError("stat", dataDir, code).message()};
  }
  // The reparse flag is tested before the folder flag, so a junction that points to a folder still
  // fails as a link.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return {name, Level::fail, dataDir + " is a link: the service refuses it"};
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return {name, Level::fail, dataDir + " is not a folder: the service refuses it"};

  PACL dacl = nullptr;
  localPtr<void> sd;
  // Only the DACL is requested; dacl points into the descriptor held by sd, so sd must live until
  // the loop below ends.
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd.p);
  if (rc != ERROR_SUCCESS) return {name, Level::fail, base::win::PathError("read the access list of", dataDir, rc).message()};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd.p, &control, &revision);
  // A null DACL grants full access to everyone, unlike an empty one.
  if (!dacl) return {name, Level::fail, dataDir + " has no access list: everybody may use it"};
  // SE_DACL_PROTECTED blocks the entries the folder would otherwise inherit from its parent.
  if (!(control & SE_DACL_PROTECTED))
    return {name, Level::fail, dataDir + " takes access entries from its parent folder; the lock stops that"};
  // Only allow entries are examined: deny entries, other types and entries GetAce cannot read are
  // skipped, and the first account outside the two ends the check.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // An allow entry stores its SID inline, starting at SidStart.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!trusted(sid))
      return {name, Level::fail, dataDir + " lets in an account other than SYSTEM and Administrators"};
  }
  return {name, Level::ok, dataDir + ": SYSTEM and Administrators only"};
}

// Round-trips a fixed text through protect and unprotect; the hasLogin argument is not used here.
Line secrets(bool) {
  const std::string probe = "halvora check";
  auto block = secretstore::protect(probe);
  if (!block) return {"data protection", Level::fail, "protect: " + block.error().message()};
  auto back = secretstore::unprotect(*block);
  if (!back) return {"data protection", Level::fail, "unprotect: " + back.error().message()};
  if (*back != probe) return {"data protection", Level::fail, "a protected text came back changed"};
  return {"data protection", Level::ok, "secrets protected for this machine read back"};
}

base::Result<uint64_t> freeBytes(const std::string& path) {
  std::string p = path;
  for (;;) {
    ULARGE_INTEGER avail{};
    // The first value is the free space open to this caller, so it reflects any disk quota.
    if (::GetDiskFreeSpaceExW(Widen(p).c_str(), &avail, nullptr, nullptr)) return avail.QuadPart;
    DWORD code = ::GetLastError();
    size_t cut = p.find_last_of("\\/");
    // A path of three characters or fewer, such as "C:\", has no parent left to try.
    if (p.size() <= 3) cut = std::string::npos;  // "C:\" itself failed
    if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || cut == std::string::npos || cut == 0)
      return base::Fail(base::win::PathError("free space of", p, code));
    // For example, "C:\ProgramData" is cut at index 2 to "C:", and the next line turns that into
    // "C:\" so the root of the drive is asked.
    p = p.substr(0, cut);
    if (p.size() == 2 && p[1] == ':') p += '\\';
  }
}

}  // namespace launcher::check
