#include <windows.h>

#include "base/win.h"
#include "tests/fakes/fake_tailscale.h"

namespace fake_tailscale {

FileLock::FileLock(const std::string& path) {
  HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at{};
  if (h == INVALID_HANDLE_VALUE || !::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    Die(3, "fake-tailscale: cannot lock " + path);
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

void FileLock::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool MoveOnto(const std::string& from, const std::string& to) {
  return ::MoveFileExW(base::win::Widen(from).c_str(), base::win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string SelfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) Die(3, "fake-tailscale: cannot find itself");
  buf.resize(n);
  return base::win::Narrow(buf);
}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

// The Windows tests place the tool themselves; the installer stays the system's.
bool IsInstaller(const std::string&) { return false; }

int Install(const std::vector<std::string>&, std::string&) { Die(2, "fake-tailscale: no installer on Windows"); }

}  // namespace fake_tailscale
