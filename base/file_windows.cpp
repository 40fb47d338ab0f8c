/*
 * Windows versions of the base file helpers: a C runtime descriptor owner, atomic replacement,
 * size-capped reads, and recursive folder creation and removal. WriteFileAtomic creates a uniquely
 * named temporary beside the target, lets an optional callback act on it, writes, flushes and
 * closes it, then moves it over the target. On any failure after the temporary exists, it deletes
 * the temporary.
 */
#include <io.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/win.h"

#include <bcrypt.h>

namespace base {

const char kPathSeparator = '\\';
bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

using win::UniqueHandle;
using win::Widen;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

// Decimal text of a 32-bit value, one to ten digits, used in temporary names; on a name clash the
// caller simply tries again.
std::string RandomDigits() {
  uint32_t v = 0;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Fallback when the system generator fails: process id and tick count give a value that
    // differs between processes and calls but is not random.
    v = static_cast<uint32_t>(::GetCurrentProcessId()) * 2654435761u ^ static_cast<uint32_t>(::GetTickCount64());
  }
  return std::to_string(v);
}

namespace {

// WriteFile takes a DWORD count, so the data goes in pieces of at most 1 GiB; a partial write only
// advances the view and the loop goes on.
Error WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return win::PathError("write", path, ::GetLastError());
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

// The mode does not apply: a new file takes its folder's inherited access
// list, which prepare may replace before any byte is written.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  // The temporary sits in the target's folder because MoveFileExW without copying can't move a
  // file to another volume.
  std::string dir = DirName(path);
  std::string tmp;
  UniqueHandle h;
  // Only a name clash retries, up to 100 names; any other error ends the call at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = JoinPath(dir, opts.prefix + RandomDigits());
    // CREATE_NEW refuses an existing name and share mode 0 keeps others out; WRITE_DAC and
    // WRITE_OWNER let prepare change access and owner through its duplicate.
    h.reset(::CreateFileW(Widen(tmp).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return win::PathError("open", tmp, e);
  }
  if (!h.valid()) return win::PathError("open", tmp, ERROR_FILE_EXISTS);
  std::wstring wtmp = Widen(tmp);
  // The handle is closed before the delete because Windows won't delete a file that is still open
  // for normal I/O.
  auto fail = [&](Error err) {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return err;
  };
  if (opts.prepare) {
    // The callback gets a C runtime descriptor of its own over the same file.
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h.get(), ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      return fail(win::SysError("duplicate handle", ::GetLastError()));
    // If this fails, dup is still ours, so it is closed here and the error is reported as EMFILE.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(dup);
      return fail(PathError("open", tmp, EMFILE));
    }
    UniqueFd owned(fd);
    Error err = opts.prepare(fd, tmp);
    owned.reset();
    if (err) return fail(err);
  }
  if (Error err = WriteAll(h.get(), data, tmp)) return fail(err);
  // The data reaches the disk before the rename makes it visible under the target's name.
  if (!::FlushFileBuffers(h.get())) return fail(win::PathError("sync", tmp, ::GetLastError()));
  if (!::CloseHandle(h.release())) return fail(win::PathError("close", tmp, ::GetLastError()));
  // This fails when the target is a folder; the temporary is then deleted, and the error names
  // both paths and carries an errno translation of the code.
  if (!::MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return Error("rename " + tmp + " " + path + ": " + win::ErrorText(e), Error(),
                 std::make_shared<const ErrnoDetail>(win::ErrnoFromCode(e)));
  }
  return {};
}

// A file of exactly limit bytes is read: "12345" passes with limit 5, but with limit 4 the first
// 5-byte read fails because 0 + 5 > 4.
Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(win::PathError("open", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(win::PathError("read", path, ::GetLastError()));
    if (n == 0) break;
    if (out.size() + n > limit) return Fail(Error("read " + path + ": file too large"));
    out.append(buf, n);
  }
  return out;
}

Error RemoveIfExists(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return win::PathError("remove", path, e);
  }
  return {};
}

// The mode does not apply: a new folder takes its parent's inherited access list.
Error MkdirAll(const std::string& path, mode_t) {
  // An existing folder counts as success; any other existing entry gives ENOTDIR.
  DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // The parent by either separator: paths from the environment carry "\\",
  // the parts joined to them "/".
  size_t sep = path.find_last_of("/\\");
  // C:\d\w\x/y gives C:\d\w\x; a name with no separator has "." as its parent, which counts as a
  // root.
  std::string parent = sep == std::string::npos ? "." : path.substr(0, sep);
  // A drive ("C:", "C:\\") or a share root is there or not; it is never made.
  bool root = parent.empty() || parent == "." || (parent.size() == 2 && parent[1] == ':');
  if (!root && parent != path) {
    if (Error err = MkdirAll(parent, 0)) return err;
  }
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return win::PathError("mkdir", path, e);
  }
  return {};
}

namespace {

// A read-only entry can't be removed until that attribute goes.
void ClearReadOnly(const std::wstring& w, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
}

// Depth first: a folder's entries go before the folder itself, and a missing path counts as
// success.
Error RemoveTree(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return win::PathError("remove", path, e);
  }
  ClearReadOnly(w, attrs);
  bool isDir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // A link (symbolic link or junction) is removed itself; what it points to stays.
  if (isDir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
      Error err;
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((err = RemoveTree(JoinPath(path, win::Narrow(name))))) break;
      } while (::FindNextFileW(find, &fd));
      ::FindClose(find);
      if (err) return err;
    }
  }
  BOOL ok = isDir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  if (!ok) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return win::PathError("remove", path, e);
  }
  return {};
}

}  // namespace

Error RemoveAll(const std::string& path) { return RemoveTree(path); }

}  // namespace base
