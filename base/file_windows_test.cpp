/*
 * Checks the Windows file helpers, each test in a fresh temporary folder. Atomic writes must
 * replace the target and leave no temporary, even when prepare refuses or the rename or the
 * creation fails. The tests also cover ReadFile's cap and its missing-file error. Finally they run
 * MkdirAll and RemoveAll over mixed separators, read-only files and a folder link.
 */
#include <io.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/win.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testsupport::Names;
using testsupport::TempDir;

TEST(WriteFileAtomic, ReplacesTargetAndLeavesNoTemporary) {
  TempDir d;
  std::string target = JoinPath(d.path(), "state.json");
  ASSERT_FALSE(WriteFileAtomic(target, "old", {.prefix = ".state-"}));
  ASSERT_FALSE(WriteFileAtomic(target, "new", {.prefix = ".state-"}));
  EXPECT_EQ(*ReadFile(target), "new");
  // Only the target is left, so the temporary was moved over it rather than left beside it.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, PrepareRunsOnTheEmptyTemporaryAndItsFailureCleansUp) {
  TempDir d;
  std::string target = JoinPath(d.path(), "secret");
  ASSERT_FALSE(WriteFileAtomic(target, "keep", {}));
  std::string seen;
  Error err = WriteFileAtomic(target, "lost", {.prefix = ".secret-", .prepare = [&](int fd, const std::string& tmp) {
                                                 struct _stat64 st;
                                                 // A size of 0 and a live OS handle show that prepare
                                                 // runs on the open temporary before any data goes
                                                 // in.
                                                 EXPECT_EQ(::_fstat64(fd, &st), 0);
                                                 EXPECT_EQ(st.st_size, 0);
                                                 EXPECT_NE(::_get_osfhandle(fd), -1);
                                                 seen = BaseName(tmp);
                                                 return Error("refused");
                                               }});
  EXPECT_EQ(err.message(), "refused");
  EXPECT_TRUE(seen.starts_with(".secret-")) << seen;
  EXPECT_EQ(*ReadFile(target), "keep");
  // The refused temporary is gone, and the target keeps its old content.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"secret"});
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  TempDir d;
  std::string target = JoinPath(d.path(), "dir");
  fs::create_directories(target + "/inside");  // a folder cannot be replaced by a file
  // Moving a file onto a folder fails, after the temporary was already written.
  EXPECT_TRUE(WriteFileAtomic(target, "x", {.prefix = ".t-"}));
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"dir"});

  // With its folder missing, creating the temporary itself fails, and the error names the
  // temporary's path.
  Error err = WriteFileAtomic(d.Join("missing/x"), "x", {.prefix = ".t-"});
  EXPECT_TRUE(IsNotExist(err)) << err.message();
  EXPECT_TRUE(err.message().starts_with("open " + JoinPath(d.Join("missing"), ".t-"))) << err.message();
}

TEST(ReadFile, LimitAndMissing) {
  TempDir d;
  std::string p = JoinPath(d.path(), "f");
  ASSERT_FALSE(WriteFileAtomic(p, "12345"));
  EXPECT_TRUE(ReadFile(p, 5));
  // One byte under the file's size fails with the cap's message.
  EXPECT_EQ(ReadFile(p, 4).error().message(), "read " + p + ": file too large");
  EXPECT_TRUE(IsNotExist(ReadFile(p + "x").error()));
  EXPECT_FALSE(RemoveIfExists(p));
  // Removing what is already gone still succeeds.
  EXPECT_FALSE(RemoveIfExists(p));
}

TEST(MkdirAllRemoveAll, MakesAndRemovesTreesButNotLinkTargets) {
  TempDir d;
  std::string outside = d.Join("outside");
  ASSERT_FALSE(MkdirAll(outside));
  ASSERT_FALSE(WriteFileAtomic(outside + "/keep", "k"));
  std::string tree = d.Join("tree");
  ASSERT_FALSE(MkdirAll(tree + "/a/b"));
  ASSERT_FALSE(MkdirAll(tree + "/a/b"));  // already there
  // Windows' own separators, as paths from the environment carry them, mixed
  // with the ones joined to them.
  std::string mixed = d.path();
  std::replace(mixed.begin(), mixed.end(), '/', '\\');
  ASSERT_FALSE(MkdirAll(mixed + "\\w\\x/y/z"));
  EXPECT_TRUE(std::filesystem::is_directory(d.Join("w/x/y/z")));
  ASSERT_FALSE(WriteFileAtomic(tree + "/a/b/f", "f"));
  // A read-only file goes too.
  ASSERT_FALSE(WriteFileAtomic(tree + "/a/ro", "r"));
  ::SetFileAttributesW(win::Widen(tree + "/a/ro").c_str(), FILE_ATTRIBUTE_READONLY);
  std::error_code ec;
  // Creating the link may need a privilege; if it fails, the rest still runs and the skip at the
  // end reports it.
  fs::create_directory_symlink(outside, tree + "/a/link", ec);
  bool linked = !ec;
  EXPECT_FALSE(RemoveAll(tree));
  EXPECT_FALSE(fs::exists(tree));
  // The link went, but what it pointed to stayed.
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(RemoveAll(tree));  // missing is fine
  // A file in the path stops the climb with ENOTDIR at that file.
  EXPECT_EQ(MkdirAll(outside + "/keep/x").message(), "mkdir " + outside + "/keep: not a directory");
  if (!linked) GTEST_SKIP() << "no symbolic links here: " << ec.message();
}

}  // namespace
}  // namespace base
