// The desktop around the window on Windows: the browser opener, the warning
// box and the web view's data folder.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <iostream>

#include "base/file.h"
#include "base/win.h"
#include "launcher/window/internal.h"

namespace window {

std::string userDataFolder() {
  const char* local = std::getenv("LOCALAPPDATA");
  return base::JoinPath(base::JoinPath(local ? local : "", "Halvora"), "webview");
}

void warnOnStderr(const std::string& text) { std::cerr << kTitle << ": " << text << std::endl; }

void warn(const std::string& text) {
  std::wstring title = base::win::Widen(kTitle);
  ::MessageBoxW(nullptr, base::win::Widen(text).c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
}

base::Error openBrowser(const std::string& address) {
  std::wstring url = base::win::Widen(address);
  HINSTANCE rc = ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success; the others are error codes.
  auto code = reinterpret_cast<INT_PTR>(rc);
  if (code > 32) return {};
  DWORD err = ::GetLastError();
  if (err == 0) err = static_cast<DWORD>(code);
  return base::Error("ShellExecute: " + base::win::ErrorText(err));
}

}  // namespace window
