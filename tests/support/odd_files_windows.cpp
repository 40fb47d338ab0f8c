/*
 * Builds the Windows list, which holds only a folder and an oversized file; each maker returns
 * false when its call fails.
 */
#include <windows.h>

#include "base/win.h"
#include "tests/support/odd_files.h"

namespace testsupport {

std::vector<OddFile> OddFiles(int64_t tooBig) {
  return {
      {"folder", [](const std::string& p) { return ::CreateDirectoryW(base::win::Widen(p).c_str(), nullptr) != 0; }},
      {"too big",
       [tooBig](const std::string& p) {
         base::win::UniqueHandle h(::CreateFileW(base::win::Widen(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
         if (!h.valid()) return false;
         LARGE_INTEGER size;
         size.QuadPart = tooBig;
         // Moving the pointer to tooBig and ending the file there sets its length; UniqueHandle
         // closes the handle on each return.
         return ::SetFilePointerEx(h.get(), size, nullptr, FILE_BEGIN) && ::SetEndOfFile(h.get());
       }},
  };
}

}  // namespace testsupport
