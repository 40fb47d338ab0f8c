/*
 * Linux-only checks of how tunnel files sit on disk: Load refuses a symbolic link, and WriteState
 * leaves a 0600 file and reports a failed rename.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "shared/tunnelcfg/tunnelcfg.h"
#include "tests/support/temp_dir.h"

namespace tunnelcfg {
namespace {

using testsupport::TempDir;

// A link to good settings is refused: a link is never followed.
TEST(Load, ALinkIsNeverFollowed) {
  TempDir d;
  std::string good = d.Join("good.json");
  ASSERT_FALSE(base::WriteFileAtomic(good, R"({"enabled":true,"login_server":"https://ts.example"})", {.mode = 0644}));
  ASSERT_EQ(::symlink(good.c_str(), d.Join("tunnel.json").c_str()), 0);
  EXPECT_EQ(Load(d.Join("tunnel.json")), Config{});
}

TEST(WriteState, TheStateFileIsPrivateAndAFailedRenameSaysSo) {
  TempDir d;
  std::string path = d.Join("tunnel-state.json");
  ASSERT_TRUE(WriteState(path, true, "100.101.102.103").value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string taken = d.Join("taken.json");
  // A folder holding the target's name makes the final rename fail.
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(taken, "x")));
  auto w = WriteState(taken, true, "100.64.0.7");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().starts_with("rename ")) << w.error().message();
}

}  // namespace
}  // namespace tunnelcfg
