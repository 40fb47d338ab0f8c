#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/win.h"
#include "halvora/settings.h"
#include "shared/crypto/crypto.h"
#include "shared/secretstore/secretstore.h"
#include "tests/support/temp_dir.h"

#include <dpapi.h>
#include <aclapi.h>
#include <sddl.h>

namespace secretstore {
namespace {

using testsupport::Names;
using testsupport::TempDir;

// Wine (where the tests run on Linux) falls short of Windows in two places
// these tests can see: its CryptProtectData refuses an empty secret, and it
// doesn't keep a file's access list (it maps it onto the Unix mode bits).
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

DATA_BLOB Blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// A secret file around any block, with its digest right.
std::string Framed(std::string_view block) {
  crypto::Sha256 sha;
  sha.Update(block);
  crypto::Sha256Digest d = sha.Final();
  return "HVS1" + std::string(reinterpret_cast<const char*>(d.data()), d.size()) + std::string(block);
}

// A machine-scope block under the given entropy.
std::string Protected(std::string_view secret, std::string_view entropy) {
  DATA_BLOB in = Blob(secret), ent = Blob(entropy), out{};
  EXPECT_TRUE(::CryptProtectData(&in, L"x", &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                                 &out));
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

TEST(SecretStore, RoundTripWritesTheDocumentedFormat) {
  TempDir d;
  File f{d.Join("sub/device.cred")};
  const std::string secret("login\0with a zero byte", 22);
  ASSERT_FALSE(f.Save(secret));
  EXPECT_EQ(*f.Load(), secret);

  std::string content = *base::ReadFile(f.Path);
  ASSERT_GT(content.size(), 36u);
  EXPECT_EQ(content.substr(0, 4), "HVS1");
  EXPECT_EQ(Framed(content.substr(36)), content);
  // The block is the data protection API's, with the description and the
  // entropy label.
  DATA_BLOB in = Blob(std::string_view(content).substr(36)), ent = Blob(halvora::settings::kEntropyLabel), out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(::CryptUnprotectData(&in, &description, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), secret);
  EXPECT_EQ(std::wstring(description), L"Halvora device credentials");
  ::LocalFree(out.pbData);
  ::LocalFree(description);

  if (UnderWine()) GTEST_SKIP() << "Wine's CryptProtectData refuses an empty secret";
  ASSERT_FALSE(f.Save(""));
  EXPECT_EQ(*f.Load(), "");
}

TEST(SecretStore, FileHasItsProtectedAccessListAndNoTemporaryRemains) {
  TempDir d;
  File f{d.Join("tunnel.key")};
  ASSERT_FALSE(f.Save("key"));
  ASSERT_FALSE(f.Save("key2"));
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"tunnel.key"});
  if (UnderWine()) GTEST_SKIP() << "Wine doesn't keep a file's access list";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(base::win::Widen(f.Path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  EXPECT_EQ(base::win::Narrow(text), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ::LocalFree(text);
  ::LocalFree(sd);
}

// Another computer's block can't be made here; a block under another entropy
// fails the same way. (Wine doesn't check a block's integrity code, so a
// damaged block with its digest made right is not among the cases.)
TEST(SecretStore, ForeignAndDamagedFilesAreToldApart) {
  TempDir d;
  File f{d.Join("device.cred")};
  std::string good = Protected("secret", halvora::settings::kEntropyLabel);
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x5a;
  struct Case {
    std::string content;
    std::string wantPrefix;
  } cases[] = {
      {Framed(Protected("secret", "another-computer-entropy-xxxx")), "secretstore: unprotect: "},
      {"HVS1short", "secretstore: not a Halvora secret file"},
      {"XXXX" + Framed(good).substr(4), "secretstore: not a Halvora secret file"},
      {Framed(good).substr(0, 36) + damaged, "secretstore: secret file is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    ASSERT_FALSE(base::WriteFileAtomic(f.Path, c.content));
    auto r = f.Load();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
  ASSERT_FALSE(base::WriteFileAtomic(f.Path, Framed(good)));
  EXPECT_EQ(*f.Load(), "secret");
}

TEST(SecretStore, MissingFileAndDelete) {
  TempDir d;
  File f{d.Join("device.cred")};
  EXPECT_TRUE(base::Is(f.Load().error(), ErrNoSecret));
  EXPECT_FALSE(f.Delete());
  ASSERT_FALSE(f.Save("x"));
  EXPECT_FALSE(f.Delete());
  EXPECT_TRUE(base::Is(f.Load().error(), ErrNoSecret));
}

}  // namespace
}  // namespace secretstore
