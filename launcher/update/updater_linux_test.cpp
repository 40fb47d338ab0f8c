// The updater's file behaviour that is Linux's own: modes, descriptors, and
// file times written back in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/json.h"
#include "launcher/update/updater_test.h"

namespace update {
namespace {

using namespace update::testing;

TEST_F(UpdaterTest, TheInstalledAgentIsExecutable) {
  InstallVersion("1.0.0");
  struct stat st;
  ASSERT_EQ(::stat(u_.AgentPath().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the agent must be executable";
}

TEST_F(UpdaterTest, ThePreparedAgentIsTheFileThatWasVerified) {
  InstallVersion("1.0.0");
  auto prepared = u_.Prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->Path, u_.AgentPath());
  ASSERT_TRUE(prepared->File.valid());

  // Another file is moved into place after the check.
  const std::string swapped = AgentBytes("6.6.6");
  base::WriteFileAtomic(u_.AgentPath(), swapped, {.mode = 0755});

  std::string held(swapped.size() + 10, '\0');
  ssize_t got = ::pread(prepared->File.get(), held.data(), held.size(), 0);
  ASSERT_GE(got, 0);
  held.resize(static_cast<size_t>(got));
  EXPECT_EQ(held, AgentBytes("1.0.0")) << "the descriptor to start from still holds the verified bytes";
  EXPECT_TRUE(::fcntl(prepared->File.get(), F_GETFD) & FD_CLOEXEC);

  prepared->Release();
  EXPECT_FALSE(prepared->File.valid());
  auto again = u_.Prepare();
  ASSERT_FALSE(again) << "the swapped file is refused";
  EXPECT_EQ(again.error().message(), "release: halvora-agent-1.0.0: sha256 does not match the manifest");
}

// Waits, without sleeping, until the file system's clock has moved past the
// change time of path, so that the next write to it gets another one.
void PastChangeTime(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
  }
}

// Writes content over path in place, then puts its modification time back.
void RewriteKeepingTimes(const std::string& path, const std::string& content) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
}

TEST_F(KeptCheckTest, AnyChangeToTheAgentOrItsRecordMeansAFullCheck) {
  InstallVersion("1.0.0");
  Settle();
  const std::string record = base::JoinPath(dir("current"), "release.json");
  const std::string good = AgentBytes("1.0.0");
  std::string tampered = good;
  tampered[tampered.size() - 1] = 'X';
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;  // the version then, "0.0.0" when refused
  };
  const Case cases[] = {
      {"tampered in place, same size and times", [&] { RewriteKeepingTimes(u_.AgentPath(), tampered); }, "0.0.0"},
      {"the good bytes back in place", [&] { RewriteKeepingTimes(u_.AgentPath(), good); }, "1.0.0"},
      {"replaced by an equal copy", [&] { base::WriteFileAtomic(u_.AgentPath(), good, {.mode = 0755}); }, "1.0.0"},
      {"record relabelled",
       [&] {
         auto e = base::json::Decode<installEntry>(Slurp(record));
         e->Version = "0.9.0";
         base::WriteFileAtomic(record, base::json::Encode(*e));
       },
       "0.9.0"},
      {"other trusted keys", [&] { u_.Keys = {fakes::ReleaseSigner().Public()}; }, "0.0.0"},
      {"the keys back", [&] { u_.Keys = {signer_.Public()}; }, "0.9.0"},
  };
  ASSERT_EQ(u_.CurrentVersion(), "1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PastChangeTime(u_.AgentPath());
    c.change();
    Settle();
    reads_ = 0;
    EXPECT_EQ(u_.CurrentVersion(), c.want);
    EXPECT_EQ(reads_, 1);
    // A passed check is kept from here on; a refusal is not.
    EXPECT_EQ(u_.CurrentVersion(), c.want);
    EXPECT_EQ(reads_, c.want == "0.0.0" ? 2 : 1);
  }
}

// A file written moments before its check could be written again within the
// same tick of the file system's clock, its times unchanged: such a check is
// not kept until the file has settled.

}  // namespace
}  // namespace update
