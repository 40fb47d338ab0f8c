#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "base/win.h"
#include "launcher/update/files.h"
#include "launcher/update/updater.h"

namespace update {

base::Error renamePath(const std::string& from, const std::string& to) {
  if (::MoveFileExW(base::win::Widen(from).c_str(), base::win::Widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  DWORD code = ::GetLastError();
  return base::win::PathError("rename", from + " " + to, code);
}

base::Result<base::UniqueFd> createFile(const std::string& path, mode_t) {
  // A link at path is opened as itself, not followed; the access comes from
  // the data folder's inherited list, so the mode bits have no say here.
  HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::PathError("open", path, ::GetLastError()));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(base::Error("open " + path + ": out of file descriptors"));
  }
  return base::UniqueFd(fd);
}

namespace {

// A FILETIME-style count of 100 ns since 1601 as a time.
base::Time fromFileTime(uint64_t ticks) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in those units
  int64_t since = static_cast<int64_t>(ticks - kUnixEpoch);
  int64_t sec = since / 10000000, rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return base::Time::Unix(sec, rest * 100);
}

}  // namespace

base::Result<fileIdentity> identify(int fd, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return base::Fail(base::win::PathError("stat", path, ::GetLastError()));
  auto join = [](DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; };
  return fileIdentity{
      .Volume = info.dwVolumeSerialNumber,
      .Index = join(info.nFileIndexHigh, info.nFileIndexLow),
      .Size = static_cast<int64_t>(join(info.nFileSizeHigh, info.nFileSizeLow)),
      .Written = fromFileTime(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
      .Changed = fromFileTime(static_cast<uint64_t>(basic.ChangeTime.QuadPart)),
  };
}

base::Result<base::UniqueFd> Updater::openLocked(const std::string& path) {
  // Read access, and others may only read: while this is open nobody can
  // change, replace or remove the executable, so the file verified through
  // it is the file that is started. The descriptor wraps the handle; closing
  // it closes the handle.
  // A link or junction is opened itself and refused, never followed; only a
  // regular file within the size any release may have is hashed.
  HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder can't be opened this way at all ("access denied"): say what it is.
    DWORD code = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(base::win::Widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      return base::Fail(base::Error("open " + path + ": not a regular file"));
    return base::Fail(base::win::PathError("open", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    ::CloseHandle(h);
    return base::Fail(base::Error("open " + path + ": not a regular file"));
  }
  if (((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > static_cast<uint64_t>(kMaxFileSize)) {
    ::CloseHandle(h);
    return base::Fail(base::Error("open " + path + ": file too large"));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(base::Error("open " + path + ": out of file descriptors"));
  }
  return base::UniqueFd(fd);
}

}  // namespace update
