// The updater's file operations on Windows, on real files.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/strings.h"
#include "launcher/update/files.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Each test works in its own folder under the system temp directory, named with a random number so
// that parallel or leftover runs don't collide.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("halvora-files-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) { return (dir_ / name).string(); }
  // Binary mode, so Windows text translation never alters the bytes compared.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(FilesTest, RenameReplacesAFile) {
  std::ofstream(path("new"), std::ios::binary) << "new";
  std::ofstream(path("old"), std::ios::binary) << "old";
  // renamePath returns an empty Error on success, and an empty Error tests false.
  ASSERT_FALSE(renamePath(path("new"), path("old")));
  EXPECT_EQ(read(path("old")), "new");
  EXPECT_FALSE(fs::exists(path("new")));

  // PathError builds the message as "rename", both paths joined by a space, then ": " and the
  // system's reason.
  base::Error err = renamePath(path("missing"), path("old"));
  EXPECT_TRUE(base::IsNotExist(err)) << err.message();
  EXPECT_TRUE(base::HasPrefix(err.message(), "rename " + path("missing") + " " + path("old") + ": ")) << err.message();
}

TEST_F(FilesTest, RenameMovesAFolder) {
  fs::create_directories(dir_ / "staging" / "1.2.0");
  std::ofstream(path("staging\\1.2.0\\halvora-agent.exe"), std::ios::binary) << "agent";
  // The target folder doesn't exist yet, so a staged version folder becomes "current" in one move.
  ASSERT_FALSE(renamePath(path("staging\\1.2.0"), path("current")));
  EXPECT_EQ(read(path("current\\halvora-agent.exe")), "agent");
}

TEST_F(FilesTest, CreateWritesAndTruncates) {
  std::ofstream(path("f"), std::ios::binary) << "a longer old content";
  // The mode is ignored on Windows; CREATE_ALWAYS cuts the 20 old bytes, so only the 3 written
  // remain.
  auto fd = createFile(path("f"), 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::_write(fd->get(), "new", 3), 3);
  // The file was opened with share mode 0, so it can't be read back until this closes the handle.
  fd->reset();
  EXPECT_EQ(read(path("f")), "new");

  auto bad = createFile(path("no\\such\\folder\\f"), 0600);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "open " + path("no\\such\\folder\\f") + ": "));
}

// The identity that stands for a file's bytes between two checks: the same
// while nothing happens to the file, another once it grows or another file
// takes its name.
TEST_F(FilesTest, IdentityFollowsTheFile) {
  // On failure it returns an empty identity, so the comparisons below fail rather than crash.
  auto identityOf = [&](const std::string& p) -> fileIdentity {
    int fd = ::_open(p.c_str(), _O_RDONLY | _O_BINARY);
    EXPECT_GE(fd, 0);
    base::UniqueFd held(fd);
    auto id = identify(held.get(), p);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : fileIdentity{};
  };
  std::ofstream(path("agent"), std::ios::binary) << "agent bytes";
  const fileIdentity first = identityOf(path("agent"));
  EXPECT_EQ(first.Size, 11);
  EXPECT_FALSE(first.Written.IsZero());
  EXPECT_FALSE(first.Changed.IsZero());
  EXPECT_EQ(identityOf(path("agent")), first);

  // One appended byte takes Size from 11 to 12 and moves the write time.
  std::ofstream(path("agent"), std::ios::binary | std::ios::app) << "!";
  EXPECT_NE(identityOf(path("agent")), first);

  const fileIdentity grown = identityOf(path("agent"));
  std::ofstream(path("copy"), std::ios::binary) << "agent bytes!";
  // The replacement has the same 12 bytes, so size can't tell the files apart; the file index can.
  ASSERT_FALSE(renamePath(path("copy"), path("agent")));
  const fileIdentity replaced = identityOf(path("agent"));
  EXPECT_NE(replaced.Index, grown.Index);
  EXPECT_NE(replaced, grown);
}

}  // namespace
}  // namespace update
