// Reading files that another program may have put in place (the data
// folder's request and state files, an installed agent) without ever taking
// a link, a folder or a device for one.
#include <fcntl.h>
#include <io.h>

#include "base/file.h"
#include "base/win.h"

namespace base {
namespace {

Error NotRegular(const std::string& path) { return Error("open " + path + ": not a regular file"); }

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, uint64_t limit) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is opened itself, and
  // refused below, never followed. Writing is shared out, so the bytes read
  // are the bytes checked; a writer that replaces the file by a rename may.
  win::UniqueHandle h(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(win::Widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      return Fail(NotRegular(path));
    return Fail(win::PathError("open", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return Fail(NotRegular(path));
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return Fail(Error("open " + path + ": file too large"));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Fail(Error("open " + path + ": no descriptor for the file"));
  h.release();
  return UniqueFd(fd);
}

}  // namespace base
