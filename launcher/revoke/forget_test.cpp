#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "launcher/datadir/datadir.h"
#include "launcher/revoke/revoke.h"

namespace revocation {
namespace {

namespace fs = std::filesystem;

TEST(Forget, RemovesThePairedStateAndKeepsTheRest) {
  char tmpl[] = "/tmp/halvora-forget-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (std::string_view n : datadir::kPairedState) ASSERT_FALSE(base::WriteFileAtomic(datadir::Path(dir, n), "x"));
  ASSERT_FALSE(base::WriteFileAtomic(datadir::Path(dir, "agent-notes.txt"), "keep"));
  fs::create_directories(dir + "/agent/current");

  EXPECT_FALSE(Forget(dir));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent", "agent-notes.txt"}));

  // Nothing left to remove is not an error.
  EXPECT_FALSE(Forget(dir));
  fs::remove_all(dir);
}

TEST(Forget, JoinsFailuresAndGoesOn) {
  char tmpl[] = "/tmp/halvora-forget-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Folders in place of two files can't be removed as files.
  fs::create_directories(dir + "/device.cred/x");
  fs::create_directories(dir + "/revoked.json/x");
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/tunnel.key", "x"));

  base::Error err = Forget(dir);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "remove " + dir + "/device.cred: is a directory\nremove " + dir +
                               "/revoked.json: is a directory");
  EXPECT_FALSE(fs::exists(dir + "/tunnel.key"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace revocation
