// Helpers for the Windows platform code (only *_windows.cpp files include this).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::win {

// UTF-8 <-> UTF-16, as Windows' wide-character functions take them.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's text of a Windows error code, without the trailing period and
// line break and with a lower-case first letter ("the system cannot find the file specified").
std::string ErrorText(DWORD code);
// The errno that matches a Windows error code (ENOENT for a missing file or
// folder, EEXIST, EACCES, ...), or EIO.
int ErrnoFromCode(DWORD code);

// "op path: text" and "op: text" for a failed Windows call; the matching errno
// is kept, so IsNotExist and ErrnoOf work as they do for the C library's errors.
Error PathError(std::string_view op, std::string_view path, DWORD code);
Error SysError(std::string_view op, DWORD code);

// One argument quoted so that CommandLineToArgvW (and the C runtime's own
// parser) reads it back unchanged.
std::wstring QuoteArg(std::wstring_view arg);
// The command line of argv: each argument quoted as needed, separated by spaces.
std::wstring CommandLine(const std::vector<std::string>& argv);

// A HANDLE closed when it goes out of scope. Holds nullptr or
// INVALID_HANDLE_VALUE when empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace base::win
