#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "base/win.h"
#include "launcher/update/updater.h"

namespace update {

base::Result<base::UniqueFd> Updater::openLocked(const std::string& path) {
  // Read access, and others may only read: while this is open nobody can
  // change, replace or remove the executable, so the file verified through
  // it is the file that is started. The descriptor wraps the handle; closing
  // it closes the handle.
  HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::PathError("open", path, ::GetLastError()));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(base::Error("open " + path + ": out of file descriptors"));
  }
  return base::UniqueFd(fd);
}

}  // namespace update
