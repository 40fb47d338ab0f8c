// The data folder lock on Windows: the folder gets an access list of its own
// (LocalSystem and Administrators, full access, inherited below, nothing
// taken from its parent) and every entry below it is reset to inherit just
// that. Links and other reparse points are refused or skipped, never entered.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <fmt/core.h>
#include <vector>

#include "launcher/secure/secure.h"
#include "base/win.h"

namespace secure {
namespace {

using base::Error;
using base::win::Widen;

// lock parses this into a descriptor but takes only its access list from it; the owner is set on
// its own, so the string carries no owner part.
constexpr wchar_t kFolderSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Frees whatever a Windows call wrote into p with LocalFree when the holder leaves scope, so each
// early return in lock still releases the parsed descriptor.
template <class T>
struct localPtr {
  T* p = nullptr;
  ~localPtr() {
    if (p) ::LocalFree(p);
  }
};

// A link to a folder has both the directory and the reparse bit set, which is why every caller
// tests isReparse before isDir.
bool isDir(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool isReparse(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Adds a backslash only when dir doesn't already end in a separator: join("C:\", "x") gives
// "C:\x", join("d", "x") gives "d\x", and an empty dir gives "\x".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// Makes any missing parents first, recursing on the part before the last slash or backslash, then
// path itself. An existing folder is success and an existing non-folder fails with
// ERROR_ALREADY_EXISTS.
Error mkdirAll(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  // Any attributes read mean something is there; a failed read of any kind falls through to
  // creation, where CreateDirectoryW reports the real error.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (isDir(attrs)) return {};
    return base::win::PathError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  // For "C:\a\b" the cut is at the last backslash, so "C:\a" is made first, and its own parent
  // "C:" is skipped. A cut at 0, as in "\a", makes no parent.
  size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    std::string parent = path.substr(0, cut);
    // "C:" and "\\server\share" are not made.
    if (!(parent.size() == 2 && parent[1] == ':') && parent.find_first_not_of("\\/") != std::string::npos) {
      if (Error err = mkdirAll(parent)) return err;
    }
  }
  // Accepting ERROR_ALREADY_EXISTS covers a folder made by someone else between the attribute
  // check and this call.
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return base::win::PathError("mkdir", path, code);
  }
  return {};
}

// Entries of dir (names, sorted), with their attributes as the folder lists
// them: a link shows as a reparse point, not as what it points to.
struct entry {
  // Kept wide as the listing gives it, and narrowed only when walk builds the child path.
  std::wstring name;
  DWORD attrs = 0;
};

// Lists "dir\*" with FindFirstFileExW, drops "." and "..", and sorts by the wide name. That
// compares UTF-16 code units, so the order is case-sensitive: "B" comes before "a".
base::Result<std::vector<entry>> list(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(Widen(join(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  // Failing to open the listing, including for a path that is gone, is an error that walk passes
  // up, and the lock fails.
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::PathError("open", dir, ::GetLastError()));
  std::vector<entry> out;
  // FindFirstFileExW has already filled fd with the first entry, so the body runs before the first
  // FindNextFileW.
  do {
    std::wstring_view n = fd.cFileName;
    // continue in a do-while jumps to the condition, so skipping "." or ".." still fetches the
    // next entry.
    if (n == L"." || n == L"..") continue;
    out.push_back({std::wstring(n), fd.dwFileAttributes});
  } while (::FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on error. Reading the last error straight
  // away, before FindClose can change it, tells the two apart.
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return base::Fail(base::win::PathError("readdir", dir, code));
  // Sorting fixes the walk order, whatever order the file system lists in.
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

// info decides which of owner and dacl are applied and whether the list is marked protected or
// unprotected. SetNamedSecurityInfoW returns its error code instead of setting the last error, so
// rc goes straight into the message.
Error setSecurity(const std::string& path, SECURITY_INFORMATION info, PSID owner, PACL dacl) {
  std::wstring w = Widen(path);
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, info, owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::win::PathError("SetNamedSecurityInfo", path, rc);
  return {};
}

// Resets every entry below dir, depth first in name order.
Error walk(const std::string& dir, PSID owner, PACL empty) {
  auto entries = list(dir);
  if (!entries) return entries.error();
  for (const entry& e : *entries) {
    if (isReparse(e.attrs)) continue;  // neither changed nor entered
    // Narrowed back to the string form the rest of the code uses; setSecurity widens it again.
    std::string path = join(dir, base::win::Narrow(e.name));
    // An empty explicit list with the unprotected flag leaves the entry only what it inherits from
    // its parent. Each entry is set before it is entered, so a parent is always done before its
    // children.
    if (Error err = setSecurity(path,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    UNPROTECTED_DACL_SECURITY_INFORMATION,
                                owner, empty))
      return err;
    // Recursion depth follows folder nesting. The first failure stops the whole walk, leaving
    // later entries in name order as they were.
    if (isDir(e.attrs)) {
      if (Error err = walk(path, owner, empty)) return err;
    }
  }
  return {};
}

// Sets the folder first: owner LocalSystem and the protected list from kFolderSDDL. Only then does
// it reset everything below, so the children inherit from the new list. Any failure returns at
// once, and parts already set stay set.
Error lock(const std::string& dir) {
  localPtr<void> sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSDDL, SDDL_REVISION_1, &sd.p, nullptr))
    return base::win::SysError("ConvertStringSecurityDescriptorToSecurityDescriptor", ::GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted))
    return base::win::SysError("GetSecurityDescriptorDacl", ::GetLastError());
  // A missing DACL, or a null one (which would grant everyone), is refused rather than applied.
  if (!present || !dacl) return Error("the security descriptor has no access list");

  // SECURITY_MAX_SID_SIZE is large enough for any SID; CreateWellKnownSid sets sidSize to the
  // bytes it used.
  BYTE sidBuf[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sidBuf;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, sidBuf, &sidSize))
    return base::win::SysError("CreateWellKnownSid", ::GetLastError());
  // system points into sidBuf, so it is valid only within lock, which covers the whole walk.
  PSID system = sidBuf;

  if (Error err = setSecurity(dir,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                  PROTECTED_DACL_SECURITY_INFORMATION,
                              system, dacl))
    return err;

  // An ACL header with zero entries, sized to exactly sizeof(ACL), so nothing can be added to it.
  // Applied as an entry's explicit list, it clears that entry's own grants.
  ACL empty;
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return base::win::SysError("InitializeAcl", ::GetLastError());
  return walk(dir, system, &empty);
}

}  // namespace

// Makes the folder when it is absent, refuses a link or a non-folder when one is present, and then
// locks it. An error from lock gets the path added to its message and is passed along with it.
Error LockDir(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    // Only the two not-found codes lead to creation; access denied and any other code fail here.
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return base::win::PathError("GetFileAttributesEx", path, code);
    // Missing parents made here keep their default access; only path itself is locked.
    if (Error err = mkdirAll(path)) return err;
  } else {
    // GetFileAttributesEx describes a link itself, not its target.
    if (isReparse(data.dwFileAttributes)) return Error(fmt::format("secure: {} is a link, refusing to use it", path));
    if (!isDir(data.dwFileAttributes)) return Error(fmt::format("secure: {} is not a folder", path));
  }
  if (Error err = lock(path)) return Error(fmt::format("secure: lock {}: {}", path, err.message()), err);
  return {};
}

}  // namespace secure
