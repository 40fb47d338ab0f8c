#include "launcher/secure/secure.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace secure {
namespace {

namespace fs = std::filesystem;

class LockDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvora-secure-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& name) const { return base::JoinPath(root_, name); }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static uid_t Owner(const std::string& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  }
  // Gives user 1234 read access through an extended ACL entry.
  static void GrantUser(const std::string& p) {
    acl_t acl = acl_from_text("u::rw-,u:1234:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0) << p;
    acl_free(acl);
  }
  static bool HasExtendedACL(const std::string& p) {
    acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return false;
    int entries = 0;
    acl_entry_t e;
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) ++entries;
    acl_free(acl);
    return entries > 3;
  }
  static void Write(const std::string& p, mode_t mode) {
    ASSERT_FALSE(base::WriteFileAtomic(p, "x", {.prefix = ".t-", .mode = mode}));
  }

  std::string root_;
};

TEST_F(LockDirTest, RefusesLinksAndFiles) {
  fs::create_directory(P("real"));
  ::chmod(P("real").c_str(), 0755);
  fs::create_directory_symlink(P("real"), P("link"));
  Write(P("file"), 0644);

  struct Case {
    std::string path, want;
  } cases[] = {
      {P("link"), "secure: " + P("link") + " is a link, refusing to use it"},
      {P("file"), "secure: " + P("file") + " is not a folder"},
      // A trailing slash or dot makes the system follow the link; the path's
      // text still names a link.
      {P("link") + "/", "secure: " + P("link") + " is a link, refusing to use it"},
      {P("link") + "/.", "secure: " + P("link") + " is a link, refusing to use it"},
      {P("real") + "/../link//", "secure: " + P("link") + " is a link, refusing to use it"},
  };
  for (const auto& c : cases) EXPECT_EQ(LockDir(c.path).message(), c.want);
  EXPECT_EQ(Mode(P("real")), 0755u);  // the link's target is untouched
}

TEST_F(LockDirTest, CreatesAMissingFolderWithParents) {
  std::string d = P("a/b/data");
  ASSERT_FALSE(LockDir(d));
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(Owner(d), 0u);
}

TEST_F(LockDirTest, LocksEverythingBelowButNotThroughLinks) {
  std::string d = P("data");
  fs::create_directories(d + "/agent/current");
  ::chmod(d.c_str(), 0777);
  ::chmod((d + "/agent").c_str(), 0775);
  Write(d + "/open.json", 0666);
  GrantUser(d + "/open.json");
  Write(d + "/agent/current/halvora-agent", 0755);
  ASSERT_EQ(::chown((d + "/open.json").c_str(), 1234, 1234), 0);

  // A link inside leads to a folder outside, which must stay as it is.
  fs::create_directory(P("outside"));
  ::chmod(P("outside").c_str(), 0755);
  Write(P("outside/f"), 0644);
  ASSERT_EQ(::chown(P("outside/f").c_str(), 1234, 1234), 0);
  fs::create_directory_symlink(P("outside"), d + "/escape");
  fs::create_symlink(P("outside/f"), d + "/filelink");

  ASSERT_FALSE(LockDir(d));

  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(Mode(d + "/agent"), 0700u);
  EXPECT_EQ(Mode(d + "/open.json"), 0600u);
  EXPECT_EQ(Owner(d + "/open.json"), 0u);
  EXPECT_FALSE(HasExtendedACL(d + "/open.json"));
  EXPECT_EQ(Mode(d + "/agent/current/halvora-agent"), 0700u);  // still executable by its owner

  EXPECT_EQ(Mode(P("outside")), 0755u);
  EXPECT_EQ(Mode(P("outside/f")), 0644u);
  EXPECT_EQ(Owner(P("outside/f")), 1234u);
  EXPECT_TRUE(fs::is_symlink(d + "/escape"));

  // Locking again changes nothing visible.
  ASSERT_FALSE(LockDir(d));
  EXPECT_EQ(Mode(d + "/open.json"), 0600u);
  EXPECT_EQ(Mode(P("outside/f")), 0644u);
}

// A bind mount from the same file system has the data folder's device
// number; it is still another mount and stays as it is, whether it mounts a
// folder or a single file.
TEST_F(LockDirTest, LeavesBindMountsAloneAndLocksTheRest) {
  std::string d = P("data");
  fs::create_directories(d + "/mnt");
  Write(d + "/file.json", 0644);
  Write(d + "/own.json", 0644);
  fs::create_directory(P("outside"));
  ::chmod(P("outside").c_str(), 0755);
  Write(P("outside/f"), 0644);
  Write(P("outside-file"), 0644);
  ASSERT_EQ(::chown(P("outside/f").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chown(P("outside-file").c_str(), 1234, 1234), 0);

  // The mounts live in a mount namespace of a child of the test's own, so
  // they vanish with it and never show outside.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(P("outside").c_str(), (d + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(P("outside-file").c_str(), (d + "/file.json").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(78);
    ::_exit(LockDir(d) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(Mode(P("outside")), 0755u);
  EXPECT_EQ(Mode(P("outside/f")), 0644u);
  EXPECT_EQ(Owner(P("outside/f")), 1234u);
  EXPECT_EQ(Mode(P("outside-file")), 0644u);
  EXPECT_EQ(Owner(P("outside-file")), 1234u);
  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(Mode(d + "/own.json"), 0600u);
}

}  // namespace
}  // namespace secure
