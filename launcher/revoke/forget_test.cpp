#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/revoke/revoke.h"
#include "tests/support/temp_dir.h"

namespace revocation {
namespace {

namespace fs = std::filesystem;

TEST(Forget, RemovesThePairedStateAndKeepsTheRest) {
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  for (std::string_view n : datadir::kPairedState) ASSERT_FALSE(base::WriteFileAtomic(datadir::Path(dir, n), "x"));
  ASSERT_FALSE(base::WriteFileAtomic(datadir::Path(dir, "agent-notes.txt"), "keep"));
  fs::create_directories(fs::path(dir) / "agent" / "current");

  EXPECT_FALSE(Forget(dir));
  EXPECT_EQ(testsupport::Names(dir), (std::vector<std::string>{"agent", "agent-notes.txt"}));

  // Nothing left to remove is not an error.
  EXPECT_FALSE(Forget(dir));
}

TEST(Forget, JoinsFailuresAndGoesOn) {
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  // Folders in place of two files can't be removed as files.
  fs::create_directories(fs::path(datadir::Path(dir, "device.cred")) / "x");
  fs::create_directories(fs::path(datadir::Path(dir, "revoked.json")) / "x");
  ASSERT_FALSE(base::WriteFileAtomic(datadir::Path(dir, "tunnel.key"), "x"));

  base::Error err = Forget(dir);
  ASSERT_TRUE(err);
  // One line a failure, in the list's order, each naming its file and the
  // system's reason.
  std::vector<std::string> lines = base::Split(err.message(), '\n');
  ASSERT_EQ(lines.size(), 2u) << err.message();
  EXPECT_TRUE(lines[0].starts_with("remove " + datadir::Path(dir, "device.cred") + ": ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("remove " + datadir::Path(dir, "revoked.json") + ": ")) << lines[1];
  EXPECT_FALSE(fs::exists(datadir::Path(dir, "tunnel.key")));
}

}  // namespace
}  // namespace revocation
