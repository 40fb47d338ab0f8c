// The lock on a real folder, read back through the security API.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "launcher/secure/secure.h"
#include "base/win.h"

namespace secure {
namespace {

namespace fs = std::filesystem;
using base::win::Widen;

struct sid {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  explicit sid(WELL_KNOWN_SID_TYPE t) {
    DWORD n = sizeof buf;
    ::CreateWellKnownSid(t, nullptr, buf, &n);
  }
  PSID get() { return buf; }
};

// What a file or folder's security descriptor says.
struct security {
  // False when GetNamedSecurityInfoW failed; every other field then keeps its default.
  bool ok = false;
  // Set only when an owner came back and it is LocalSystem.
  bool isSystemOwner = false;
  // Mirrors SE_DACL_PROTECTED: true means the list takes nothing from the parent.
  bool isProtected = false;
  struct ace {
    std::string who;  // "SY", "BA", or the SID's text
    // The access mask as stored, which the tests compare with FILE_ALL_ACCESS.
    DWORD mask = 0;
    // ACE header flags, which hold the inheritance bits OBJECT_INHERIT_ACE and
    // CONTAINER_INHERIT_ACE, and INHERITED_ACE for an entry that came from a parent.
    BYTE flags = 0;
  };
  // Kept in list order, so index 0 is the first entry in the list.
  std::vector<ace> aces;
};

// Short names are tried in order. Any other SID falls back to its string form, starting "S-1-", or
// to "?" if that conversion fails.
std::string sidName(PSID s) {
  if (::IsWellKnownSid(s, WinLocalSystemSid)) return "SY";
  if (::IsWellKnownSid(s, WinBuiltinAdministratorsSid)) return "BA";
  if (::IsWellKnownSid(s, WinWorldSid)) return "WD";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(s, &text)) return "?";
  // The text from ConvertSidToStringSidW belongs to the caller and is freed with LocalFree only
  // after it has been copied into out.
  std::string out = base::win::Narrow(text);
  ::LocalFree(text);
  return out;
}

// Reads owner and access list in one call. Both point into sd, so they are used only before sd is
// freed at the end. A non-allow entry is kept as a placeholder, so counts and positions still
// match the list.
security readBack(const fs::path& p) {
  security out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.ok = true;
  out.isSystemOwner = owner && ::IsWellKnownSid(owner, WinLocalSystemSid);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A null dacl means there is no list, and then aces stays empty.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* a = nullptr;
    if (!::GetAce(dacl, i, &a)) continue;
    auto* hdr = static_cast<ACE_HEADER*>(a);
    if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.aces.push_back({"not an allow entry", 0, hdr->AceFlags});
      continue;
    }
    // SidStart is the first word of the SID stored inline in the ACE, so its address is the SID
    // itself.
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(a);
    out.aces.push_back({sidName(&allow->SidStart), allow->Mask, hdr->AceFlags});
  }
  ::LocalFree(sd);
  return out;
}

// Gives Everyone full access to p, explicitly and protected.
void grantEveryone(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // One explicit, inheritable entry for Everyone with inheritance from the parent cut: the
  // opposite of what the lock leaves below the folder. An ASSERT failing here returns from this
  // helper only, not from the calling test.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // SetNamedSecurityInfoW takes a non-const wide pointer, so the path is copied into w first.
  std::wstring w = p.wstring();
  ASSERT_EQ(::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}

// True if any entry, inherited or explicit, names Everyone.
bool grantsEveryone(const security& s) {
  for (const auto& a : s.aces)
    if (a.who == "WD") return true;
  return false;
}

// Whether this system keeps the access lists it is given. Wine 8 does not:
// SetNamedSecurityInfoW succeeds there and the folder reads back unchanged.
bool keepsAccessLists(const fs::path& scratch) {
  // Creates scratch if it is missing, and leaves it with Everyone granted.
  fs::create_directories(scratch);
  grantEveryone(scratch);
  security s = readBack(scratch);
  // A protected list with exactly the one Everyone entry shows that the list written by
  // grantEveryone was kept as given.
  return s.isProtected && s.aces.size() == 1 && s.aces[0].who == "WD";
}

// A directory symbolic link at link to target, when this system makes one
// (Wine 8's CreateSymbolicLinkW is a stub that reports success).
bool makeDirLink(const fs::path& link, const fs::path& target) {
  ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The result of CreateSymbolicLinkW is ignored; only a reparse bit on link counts as success.
  // The unprivileged flag lets the call work without admin rights where the system permits it.
  DWORD a = ::GetFileAttributesW(link.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Each test gets a fresh folder with a random suffix under the temp directory. TearDown removes it
// and ignores errors through ec, so a locked folder that can't be deleted doesn't fail the test.
class LockDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("halvora-secure-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Converts with the same Narrow the code under test uses, so the expected messages match byte
  // for byte.
  static std::string text(const fs::path& p) { return base::win::Narrow(p.wstring()); }
  fs::path root_;
};

// The file check always runs; the link check is skipped only where makeDirLink can't make a link.
TEST_F(LockDirTest, RefusesFilesAndLinks) {
  touch(root_ / "file");
  EXPECT_EQ(LockDir(text(root_ / "file")).message(), "secure: " + text(root_ / "file") + " is not a folder");

  fs::create_directory(root_ / "target");
  if (!makeDirLink(root_ / "link", root_ / "target")) GTEST_SKIP() << "no symbolic links here";
  EXPECT_EQ(LockDir(text(root_ / "link")).message(), "secure: " + text(root_ / "link") + " is a link, refusing to use it");
}

TEST_F(LockDirTest, CreatesAMissingFolderWithParents) {
  fs::path data = root_ / "a" / "b" / "Halvora";
  // An Error is false on success, so ASSERT_FALSE expects none. Three levels are missing, so
  // mkdirAll must recurse before making data.
  ASSERT_FALSE(LockDir(text(data))) << text(data);
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(LockDirTest, LocksTheFolderAndResetsEverythingBelow) {
  fs::path data = root_ / "data";
  fs::create_directories(data / "agent" / "current");
  touch(data / "device.cred");
  touch(data / "agent" / "current" / "halvora-agent.exe");
  // The probe runs after the tree exists but before any grant, so on a system that drops access
  // lists nothing is asserted.
  if (!keepsAccessLists(root_ / "probe")) GTEST_SKIP() << "this system keeps no access lists (Wine)";
  // Explicit, protected grants on a file and a folder, which the walk must remove.
  grantEveryone(data / "device.cred");
  grantEveryone(data / "agent");

  // Twice: a locked folder locks again without change.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(LockDir(text(data)));

    security top = readBack(data);
    ASSERT_TRUE(top.ok);
    EXPECT_TRUE(top.isSystemOwner);
    EXPECT_TRUE(top.isProtected);
    // Exactly the two entries of kFolderSDDL, in its order.
    ASSERT_EQ(top.aces.size(), 2u);
    EXPECT_EQ(top.aces[0].who, "SY");
    EXPECT_EQ(top.aces[1].who, "BA");
    for (const auto& a : top.aces) {
      EXPECT_EQ(a.mask, static_cast<DWORD>(FILE_ALL_ACCESS));
      // Both inheritance bits must be set, and the entries must be the folder's own rather than
      // inherited.
      EXPECT_EQ(a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      EXPECT_EQ(a.flags & INHERITED_ACE, 0);
    }

    // A top-level file, a folder that had been protected, and a file two levels down that gets its
    // entries only through the reset folders above it.
    for (const fs::path& p : {data / "device.cred", data / "agent", data / "agent" / "current" / "halvora-agent.exe"}) {
      SCOPED_TRACE(text(p));
      security s = readBack(p);
      ASSERT_TRUE(s.ok);
      EXPECT_TRUE(s.isSystemOwner);
      // Not protected, so each entry takes what its parent passes down.
      EXPECT_FALSE(s.isProtected);
      EXPECT_FALSE(grantsEveryone(s));
      ASSERT_FALSE(s.aces.empty());
      for (const auto& a : s.aces) {
        EXPECT_TRUE(a.who == "SY" || a.who == "BA") << a.who;
        // Every entry must have come from inheritance.
        EXPECT_NE(a.flags & INHERITED_ACE, 0);
      }
    }
  }
}

TEST_F(LockDirTest, LeavesLinksInsideAlone) {
  fs::path data = root_ / "data", outside = root_ / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(outside / "deep");
  // A link to a folder that doesn't exist: changing or entering it would fail the lock.
  if (!makeDirLink(data / "sub" / "dangling", root_ / "nowhere")) GTEST_SKIP() << "no symbolic links here";
  // ASSERT rather than skip, since links work once the first one did.
  ASSERT_TRUE(makeDirLink(data / "link", outside));
  // kept only decides whether the outside grants can be checked; the lock must succeed either way.
  bool kept = keepsAccessLists(root_ / "probe");
  if (kept) {
    grantEveryone(outside);
    grantEveryone(outside / "deep");
  }

  ASSERT_FALSE(LockDir(text(data)));
  if (!kept) return;
  // Both outside folders still grant Everyone, so the walk neither changed nor followed data\link.
  EXPECT_TRUE(grantsEveryone(readBack(outside)));
  EXPECT_TRUE(grantsEveryone(readBack(outside / "deep")));
}

}  // namespace
}  // namespace secure
