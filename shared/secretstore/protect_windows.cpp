// Windows: the secret is protected with the data protection API in machine
// scope (the block opens on this computer only), with the entropy label as the
// optional entropy; a new secret file gets a protected access list of
// LocalSystem and the Administrators group before its first byte.
#include <io.h>

#include "base/win.h"
#include "halvora/settings.h"
#include "shared/secretstore/protect.h"

#include <dpapi.h>
#include <aclapi.h>
#include <sddl.h>

namespace secretstore {

namespace {

constexpr wchar_t kDescription[] = L"Halvora device credentials";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The system's data blob for bytes; empty bytes are an empty blob.
DATA_BLOB blob(std::string_view bytes) {
  DATA_BLOB b{};
  if (!bytes.empty()) {
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  }
  return b;
}

base::Error SystemError(DWORD code) {
  return base::Error(base::win::ErrorText(code), base::Error(),
                     std::make_shared<const base::ErrnoDetail>(base::win::ErrnoFromCode(code)));
}

std::string TakeOutput(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

base::Result<std::string> protect(std::string_view secret) {
  DATA_BLOB in = blob(secret), entropy = blob(halvora::settings::kEntropyLabel), out{};
  if (!::CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
    return base::Fail(SystemError(::GetLastError()));
  return TakeOutput(out);
}

base::Result<std::string> unprotect(std::string_view block) {
  DATA_BLOB in = blob(block), entropy = blob(halvora::settings::kEntropyLabel), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail(SystemError(::GetLastError()));
  return TakeOutput(out);
}

base::Error restrict(int fd, const std::string&) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileSddl, SDDL_REVISION_1, &sd, nullptr))
    return SystemError(::GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  base::Error err;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    err = SystemError(::GetLastError());
  } else if (!present || !dacl) {
    err = base::Error("the access list has no discretionary part");
  } else {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) err = SystemError(rc);
  }
  ::LocalFree(sd);
  return err;
}

}  // namespace secretstore
