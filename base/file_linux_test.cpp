/*
 * Tests for the Linux file helpers, each in a fresh temporary folder. They check that an atomic
 * write replaces the target with the requested mode and leaves no temporary behind, even when
 * prepare refuses or the rename fails; the read limit and missing-file errors; that a tree removal
 * removes links but not what they point to; and the path text helpers.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testsupport::Names;
using testsupport::TempDir;

TEST(WriteFileAtomic, ReplacesTargetAndLeavesNoTemporary) {
  TempDir d;
  std::string target = JoinPath(d.path(), "state.json");
  // The mode 0644 must survive the umask, which the fchmod in WriteFileAtomic ensures.
  ASSERT_FALSE(WriteFileAtomic(target, "old", {.prefix = ".state-", .mode = 0644}));
  ASSERT_FALSE(WriteFileAtomic(target, "new", {.prefix = ".state-", .mode = 0644}));
  EXPECT_EQ(*ReadFile(target), "new");
  // Only the target is left: both temporaries were renamed away.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"state.json"});
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteFileAtomic, PrepareRunsOnTheEmptyTemporaryAndItsFailureCleansUp) {
  TempDir d;
  std::string target = JoinPath(d.path(), "secret");
  ASSERT_FALSE(WriteFileAtomic(target, "keep", {}));
  std::string seen;
  // prepare must see the temporary still empty, with the requested prefix plus some digits; its
  // error aborts the write unchanged.
  Error err = WriteFileAtomic(target, "lost", {.prefix = ".secret-", .mode = 0600, .prepare = [&](int fd, const std::string& tmp) {
                                                 struct stat st;
                                                 ::fstat(fd, &st);
                                                 EXPECT_EQ(st.st_size, 0);
                                                 seen = BaseName(tmp);
                                                 return Error("refused");
                                               }});
  EXPECT_EQ(err.message(), "refused");
  EXPECT_TRUE(seen.starts_with(".secret-")) << seen;
  EXPECT_GT(seen.size(), std::string(".secret-").size());
  // The refused write leaves the earlier contents in place and removes its temporary.
  EXPECT_EQ(*ReadFile(target), "keep");
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"secret"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTemporary) {
  TempDir d;
  std::string target = JoinPath(d.path(), "dir");
  fs::create_directory(target);
  fs::create_directory(target + "/inside");  // a non-empty folder cannot be replaced by a file
  Error err = WriteFileAtomic(target, "x", {.prefix = ".t-"});
  EXPECT_TRUE(err);
  // The temporary was written and closed, then removed after the rename failed.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"dir"});
}

TEST(WriteFileAtomic, MissingFolderFails) {
  Error err = WriteFileAtomic("/nonexistent-halvora/x", "x", {.prefix = ".t-"});
  // The failure comes from creating the temporary, so the message names the temporary's path, not
  // the target.
  EXPECT_TRUE(IsNotExist(err)) << err.message();
  EXPECT_TRUE(err.message().starts_with("open /nonexistent-halvora/.t-")) << err.message();
}

TEST(ReadFile, LimitAndMissing) {
  TempDir d;
  std::string p = JoinPath(d.path(), "f");
  ASSERT_FALSE(WriteFileAtomic(p, "12345"));
  // The file holds five bytes, so a limit of five passes and a limit of four fails.
  EXPECT_TRUE(ReadFile(p, 5));
  EXPECT_EQ(ReadFile(p, 4).error().message(), "read " + p + ": file too large");
  EXPECT_TRUE(IsNotExist(ReadFile(p + "x").error()));
}

TEST(RemoveAll, RemovesTreeButNotLinkTargets) {
  TempDir d;
  std::string outside = JoinPath(d.path(), "outside");
  fs::create_directories(outside);
  ASSERT_FALSE(WriteFileAtomic(outside + "/keep", "k"));
  std::string tree = JoinPath(d.path(), "tree");
  fs::create_directories(tree + "/a/b");
  ASSERT_FALSE(WriteFileAtomic(tree + "/a/b/f", "f"));
  // A link inside the tree points at a folder outside it, whose file must survive the removal.
  fs::create_directory_symlink(outside, tree + "/a/link");
  EXPECT_FALSE(RemoveAll(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  // A second removal finds nothing and still succeeds.
  EXPECT_FALSE(RemoveAll(tree));  // missing is fine
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  // A parent at the root keeps its separator instead of becoming empty.
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

}  // namespace
}  // namespace base
