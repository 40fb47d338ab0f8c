/*
 * Tests the pid file lock on a real file in a temp folder. Acquire writes this process's id with
 * modes others can read. Read reports the holder without taking the lock, and a second Acquire
 * fails naming the holder. Moving a Lock keeps it held, and destroying it removes the file. A file
 * nobody locks reads as 0 and is taken over. Path follows HALVORA_PID_FILE unless it is empty.
 */
#include "launcher/window/pidfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace window::pidfile {
namespace {

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pidfile-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The run/halvora folders don't exist yet, so Acquire must create them.
    path_ = dir_ + "/run/halvora/launcher.pid";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_, path_;
};

TEST_F(PidFileTest, HeldWhileTheLockLivesAndGoneAfter) {
  const std::string self = std::to_string(::getpid());
  {
    // A strict umask shows Acquire sets 0644 and 0755 itself instead of relying on the creation
    // modes.
    mode_t umask = ::umask(077);
    auto lock = Acquire(path_);
    ::umask(umask);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();

    EXPECT_EQ(*base::ReadFile(path_), self + "\n");
    // A desktop user must be able to read it.
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(base::DirName(path_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "even under a strict umask";

    auto pid = Read(path_);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    EXPECT_EQ(*pid, static_cast<uint32_t>(::getpid()));
    // Looking at the file doesn't take the lock from its holder.
    EXPECT_EQ(*Read(path_), static_cast<uint32_t>(::getpid()));

    auto second = Acquire(path_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "pid file " + path_ + " is held by process " + self);

    // The move hands over the descriptor, so the moved-from lock releases nothing when its scope
    // ends.
    Lock moved = std::move(*lock);
    EXPECT_EQ(*Read(path_), static_cast<uint32_t>(::getpid())) << "a moved lock is still held";
  }
  // The scope has ended, so the file must be gone.
  auto gone = Read(path_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotExist(gone.error())) << gone.error().message();
}

TEST_F(PidFileTest, StaleFileReadsAsZeroAndIsTakenOver) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path_)).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path_, "4000000\n", {.mode = 0644}).ok());
  auto pid = Read(path_);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_EQ(*pid, 0u);

  auto lock = Acquire(path_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(*base::ReadFile(path_), std::to_string(::getpid()) + "\n");
}

TEST_F(PidFileTest, PathFromTheEnvironment) {
  ::setenv("HALVORA_PID_FILE", path_.c_str(), 1);
  EXPECT_EQ(Path(), path_);
  ::setenv("HALVORA_PID_FILE", "", 1);
  EXPECT_EQ(Path(), "/run/halvora/launcher.pid");
  ::unsetenv("HALVORA_PID_FILE");
  EXPECT_EQ(Path(), "/run/halvora/launcher.pid");
}

}  // namespace
}  // namespace window::pidfile
