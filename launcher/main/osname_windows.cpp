/*
 * Builds the Windows OS and host names. The version comes from ntdll's RtlGetVersion, looked up at
 * run time, and the DNS host name is converted from UTF-16.
 */
#include <windows.h>

#include <fmt/core.h>

#include "base/win.h"
#include "launcher/main/support.h"

namespace launcher {

// RtlGetVersion tells the real version; GetVersionEx answers what the
// application manifest claims to support.
std::string osName() {
  using rtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<rtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  // A missing export or a nonzero status gives plain "Windows".
  if (!get || get(&v) != 0) return "Windows";
  return fmt::format("Windows {}.{} build {}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::string hostName() {
  wchar_t buf[256];
  // The count is in characters; on success the call sets it to the name's length without the
  // terminator, which the view uses.
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return base::win::Narrow(std::wstring_view(buf, n));
}

}  // namespace launcher
