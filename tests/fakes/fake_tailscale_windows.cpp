/*
 * Supplies the Windows side of the tool. It holds a byte-range lock on a lock file, replaces files
 * with MoveFileExW, reads its own path from the module name and sleeps endlessly. Its msiexec
 * install copies the running executable into Program Files. Install exits with 1639 for a bad
 * command line, 1619 for a package path that cannot be opened and 1603 for other failures.
 */
#include <windows.h>

#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "base/win.h"
#include "tests/fakes/fake_tailscale.h"

namespace fake_tailscale {

FileLock::FileLock(const std::string& path) {
  // The handle is opened with full sharing so other processes can still open the file. Exclusion
  // comes only from LockFileEx on its first byte, which waits until that byte is free.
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
  // n equal to the buffer size means the path was cut short, so that too is fatal.
  if (n == 0 || n >= buf.size()) Die(3, "fake-tailscale: cannot find itself");
  buf.resize(n);
  return base::win::Narrow(buf);
}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

std::string InstallerName(const std::string& argv0) {
  std::string name = base::ToLower(base::BaseName(argv0));
  return name == "msiexec.exe" || name == "msiexec" ? "msiexec" : "";
}

// As msiexec: /i <package> /quiet /norestart TS_UNATTENDEDMODE=always places
// a copy of this program at %ProgramFiles%\Tailscale\tailscale.exe.
int Install(const std::vector<std::string>& args, std::string& backendState) {
  if (args.size() < 2 || base::ToLower(args[0]) != "/i") Die(1639, "msiexec: invalid command line");
  // Only the package path's existence is checked; the package's contents are never read, and
  // arguments after it are ignored.
  if (::GetFileAttributesW(base::win::Widen(args[1]).c_str()) == INVALID_FILE_ATTRIBUTES)
    Die(1619, "msiexec: this installation package could not be opened: " + args[1]);
  // Wine gives every process the system's ProgramFiles, whatever its parent
  // had: tests name theirs in FAKE_TAILSCALE_PROGRAM_FILES too.
  const char* pf = std::getenv("FAKE_TAILSCALE_PROGRAM_FILES");
  if (!pf || !*pf) pf = std::getenv("ProgramFiles");
  if (!pf || !*pf) Die(1603, "msiexec: fake installs need ProgramFiles");
  std::string dir = base::JoinPath(pf, "Tailscale");
  if (base::Error err = base::MkdirAll(dir)) Die(1603, "msiexec: " + err.message());
  std::string tool = base::JoinPath(dir, "tailscale.exe");
  if (!::CopyFileW(base::win::Widen(SelfPath()).c_str(), base::win::Widen(tool).c_str(), FALSE))
    Die(1603, "msiexec: cannot install " + tool);
  backendState = "NeedsLogin";
  return 0;
}

}  // namespace fake_tailscale
