// Runs the built halvora-release the way a release script does and checks
// its output with the launcher's own release checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "shared/release/release.h"

extern char** environ;

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/release_tool_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { base::RemoveAll(dir_); }

  std::string Path(std::string_view name) const { return base::JoinPath(dir_, name); }

  std::string Write(std::string_view name, std::string_view content) {
    EXPECT_FALSE(base::MkdirAll(base::DirName(Path(name))));
    EXPECT_FALSE(base::WriteFileAtomic(Path(name), content, {.mode = 0644}));
    return Path(name);
  }

  std::string Read(std::string_view name) const {
    auto r = base::ReadFile(Path(name));
    EXPECT_TRUE(r) << name;
    return r ? *r : "";
  }

  Outcome Tool(std::vector<std::string> args) {
    args.insert(args.begin(), HALVORA_RELEASE_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = Path(".out"), err = Path(".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Outcome r;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Read(".out");
    r.err = Read(".err");
    base::RemoveIfExists(out);
    base::RemoveIfExists(err);
    return r;
  }

  std::string dir_;
};

TEST_F(ReleaseTool, KeygenAddSignVerifies) {
  Outcome kg = Tool({"keygen", Path("release.key")});
  ASSERT_EQ(kg.code, 0) << kg.err;
  auto pub = release::ParsePublicKey(kg.out);
  ASSERT_TRUE(pub) << kg.out;
  struct stat st{};
  ASSERT_EQ(stat(Path("release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Read("release.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Outcome pb = Tool({"pub", Path("release.key")});
  EXPECT_EQ(pb.code, 0);
  EXPECT_EQ(pb.out, kg.out);

  std::string agent = Write("halvora-agent", std::string(300000, 'a'));
  std::string other = Write("halvora-agent-arm", "arm build");
  std::string manifest = Path("manifest.json");
  auto add = [&](std::string file, std::string arch, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"add", "-key", Path("release.key"), "--manifest=" + manifest, "-os", "linux",
                                     "-arch", arch, "-url", "https://r.example/" + arch, "-name", "halvora-agent",
                                     "-releases", "https://r.example"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    return Tool(args);
  };
  Outcome r = add(agent, "amd64", {"-version", "1.2.0", "-channel", "beta", "-published-at", "2026-04-01T08:00:00Z"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = add(other, "arm64");
  ASSERT_EQ(r.code, 0) << r.err;
  // Adding the same name/os/arch again replaces the entry.
  Write("halvora-agent", "amd64 build, second try");
  r = add(agent, "amd64");
  ASSERT_EQ(r.code, 0) << r.err;

  r = Tool({"sign", "-key", Path("release.key"), "-keyid", "ci-2026", manifest});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string sigFile = Read("manifest.json.sig");
  EXPECT_TRUE(sigFile.starts_with(R"({"keyid":"ci-2026","sig":")")) << sigFile;

  auto m = release::VerifyManifest({*pub}, Read("manifest.json"), sigFile);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Channel, "beta");
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->PublishedAt.Format(), "2026-04-01T08:00:00Z");
  ASSERT_EQ(m->Files.size(), 2u);
  auto amd = m->ForPrefix("linux", "amd64", "halvora-agent");
  ASSERT_TRUE(amd) << amd.error().message();
  EXPECT_EQ(amd->URL, "https://r.example/amd64");
  EXPECT_EQ(amd->Size, 23);
  EXPECT_FALSE(release::VerifyFile({*pub}, agent, *amd));
  auto arm = m->ForPrefix("linux", "arm64", "halvora-agent");
  ASSERT_TRUE(arm);
  EXPECT_FALSE(release::VerifyFile({*pub}, other, *arm));

  // Another add leaves the old signature behind: the tool says so, and the
  // launcher refuses the pair.
  r = add(other, "riscv64");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "halvora-release: " + manifest + " changed: sign it again\n");
  EXPECT_FALSE(release::VerifyManifest({*pub}, Read("manifest.json"), sigFile));
}

// A release host, a key and a manifest, for adding files the way a release
// script does.
class Publishing : public ReleaseTool {
 protected:
  void SetUp() override {
    ReleaseTool::SetUp();
    Outcome kg = Tool({"keygen", Path("release.key")});
    ASSERT_EQ(kg.code, 0) << kg.err;
    auto pub = release::ParsePublicKey(kg.out);
    ASSERT_TRUE(pub);
    pub_ = *pub;
  }

  // "add" with the key, the manifest and the release host; then args.
  Outcome Add(std::vector<std::string> args) {
    std::vector<std::string> all = {"add", "-key", Path("release.key"), "-manifest", Path("manifest.json"),
                                    "-releases", kHost};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all);
  }

  // The manifest as launchers get it: signed, then verified.
  release::Manifest Published() {
    Outcome r = Tool({"sign", "-key", Path("release.key"), Path("manifest.json")});
    EXPECT_EQ(r.code, 0) << r.err;
    auto m = release::VerifyManifest({pub_}, Read("manifest.json"), Read("manifest.json.sig"));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : release::Manifest{};
  }

  const std::string kHost = "https://releases.example.com/agent";
  release::PublicKey pub_;
};

// Publishing one platform of a new version must not relabel the other
// platforms' files of the old one as the new version.
TEST_F(Publishing, ANewVersionStartsANewFileList) {
  std::string amd = Write("amd64/halvora-agent", "amd64 1.4.0");
  std::string arm = Write("arm64/halvora-agent", "arm64 1.4.0");
  std::string win = Write("windows/halvora-agent.exe", "windows 1.4.0");
  auto add = [&](std::string file, std::string os, std::string arch, std::string version) {
    std::vector<std::string> args = {"-os", os, "-arch", arch, "-url", kHost + "/stable/" + version + "/" + arch};
    if (!version.empty()) args.insert(args.end(), {"-version", version});
    args.push_back(file);
    return Add(args);
  };
  ASSERT_EQ(add(amd, "linux", "amd64", "1.4.0").code, 0);
  ASSERT_EQ(add(arm, "linux", "arm64", "").code, 0);
  Outcome r = add(win, "windows", "amd64", "v1.4.0");  // the same version, written another way
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Published().Files.size(), 3u);

  Write("amd64/halvora-agent", "amd64 1.5.0");
  r = add(amd, "linux", "amd64", "1.5.0");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "halvora-release: " + Path("manifest.json") +
                       ": version 1.5.0 starts a new file list (3 files of v1.4.0 dropped)\n"
                       "halvora-release: " + Path("manifest.json") + " changed: sign it again\n");
  release::Manifest m = Published();
  EXPECT_EQ(m.Version, "1.5.0");
  ASSERT_EQ(m.Files.size(), 1u);
  auto got = m.ForPrefix("linux", "amd64", "halvora-agent");
  ASSERT_TRUE(got);
  EXPECT_FALSE(release::VerifyFile({pub_}, amd, *got));
  auto old = m.ForPrefix("linux", "arm64", "halvora-agent");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "release: 1.5.0 has no halvora-agent* for linux/arm64");
}

// Launchers pick one file by its name prefix for their os and arch; a new
// file of the product replaces the old one whatever its version in the name.
TEST_F(Publishing, AProductFileReplacesTheOneLaunchersWouldPick) {
  std::string v1 = Write("tailscale-setup-1.80.2.deb", "1.80.2");
  std::string v2 = Write("tailscale-setup-1.82.0.deb", "1.82.0");
  std::string msi = Write("tailscale-setup-1.82.0.msi", "msi");
  auto add = [&](std::string file, std::string os, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-product", "tailscale", "-os", os, "-arch", "amd64", "-url",
                                     kHost + "/tailscale/" + base::BaseName(file)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    return Add(args);
  };
  ASSERT_EQ(add(v1, "linux", {"-version", "1.0.0"}).code, 0);
  ASSERT_EQ(add(msi, "windows").code, 0);
  Outcome r = add(v2, "linux");
  ASSERT_EQ(r.code, 0) << r.err;
  release::Manifest m = Published();
  EXPECT_EQ(m.Channel, "stable");
  ASSERT_EQ(m.Files.size(), 2u);
  auto deb = m.ForPrefix("linux", "amd64", "tailscale-setup-");
  ASSERT_TRUE(deb) << deb.error().message();
  EXPECT_EQ(deb->Name, "tailscale-setup-1.82.0.deb");
  EXPECT_FALSE(release::VerifyFile({pub_}, v2, *deb));
  EXPECT_TRUE(m.ForPrefix("windows", "amd64", "tailscale-setup-"));
}

// Everything launchers would refuse is refused before anything is signed,
// and the manifest stays as it was.
TEST_F(Publishing, RefusesWhatLaunchersWouldRefuse) {
  std::string agent = Write("halvora-agent", "agent");
  std::string exe = Write("halvora-agent.exe", "agent");
  std::string named = Write("halvora-agent-1.5.0", "agent");
  std::string deb = Write("tailscale-1.82.0.deb", "deb");
  std::string empty = Write("empty/halvora-agent", "");
  std::string big = Write("big/halvora-agent", "");
  ASSERT_EQ(truncate(big.c_str(), (int64_t{200} << 20) + 1), 0);
  std::string fifo = Path("fifo/halvora-agent");
  ASSERT_FALSE(base::MkdirAll(Path("fifo")));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(Add({"-os", "linux", "-arch", "amd64", "-url", kHost + "/stable/1.0.0/halvora-agent", "-version", "1.0.0",
                 agent})
                .code,
            0);
  const std::string before = Read("manifest.json");
  const std::string url = kHost + "/stable/1.1.0/halvora-agent";

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-os", "linux", "-url", url, named},
       "the agent file for linux is named halvora-agent, not \"halvora-agent-1.5.0\" (-name)"},
      {{"-os", "linux", "-url", url, exe},
       "the agent file for linux is named halvora-agent, not \"halvora-agent.exe\" (-name)"},
      {{"-os", "windows", "-url", url, agent},
       "the agent file for windows is named halvora-agent.exe, not \"halvora-agent\" (-name)"},
      {{"-os", "linux", "-url", url, "-product", "tailscale", deb},
       "a tailscale file's name starts with tailscale-setup-, not \"tailscale-1.82.0.deb\" (-name)"},
      {{"-os", "linux", "-url", url, "-product", "tailscale", "-name", "tailscale-setup-..deb", deb},
       "bad file name \"tailscale-setup-..deb\""},
      {{"-os", "linux", "-url", url, "-product", "chrome", deb},
       "unknown product \"chrome\": launchers fetch the files of tailscale (and the agent, without -product)"},
      {{"-os", "linux", "-url", url, "-channel", "Beta", agent}, "the agent's channel is stable or beta, not \"Beta\""},
      {{"-os", "linux", "-url", url, "-product", "tailscale", "-channel", "beta", "-name", "tailscale-setup-1.deb",
        deb},
       "a tailscale manifest's channel is stable, not \"beta\""},
      {{"-os", "linux", "-url", "https://elsewhere.example/halvora-agent", agent},
       "-url \"https://elsewhere.example/halvora-agent\" is not under the release host " + kHost + " (-releases)"},
      {{"-os", "linux", "-url", kHost + "-old/halvora-agent", agent},
       "-url \"" + kHost + "-old/halvora-agent\" is not under the release host " + kHost + " (-releases)"},
      {{"-os", "linux", "-url", "https://u:s3cret@elsewhere.example/a", agent},
       "-url \"https://u:***@elsewhere.example/a\" is not under the release host " + kHost + " (-releases)"},
      {{"-os", "linux", "-url", "http://releases.example.com/a", "-releases", "http://releases.example.com", agent},
       "-releases: netutil: \"http://releases.example.com\" must use https"},
      {{"-os", "linux", "-url", url, empty}, empty + ": size 0 out of range (1 to 209715200 bytes)"},
      {{"-os", "linux", "-url", url, big}, big + ": size 209715201 out of range (1 to 209715200 bytes)"},
      {{"-os", "linux", "-url", url, fifo}, fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-arch", "amd64", "-version", "1.1.0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Add(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "halvora-release: " + c.err + "\n");
    EXPECT_EQ(Read("manifest.json"), before) << c.err;
  }
}

TEST_F(ReleaseTool, ErrorsAndUsage) {
  ASSERT_EQ(Tool({"keygen", Path("k")}).code, 0);
  std::string key = Read("k");
  std::string file = Write("f", "x");

  // A key file is never replaced.
  Outcome r = Tool({"keygen", Path("k")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "halvora-release: open " + Path("k") + ": file exists\n");
  EXPECT_EQ(Read("k"), key);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  } cases[] = {
      {{}, 2, "halvora-release: missing command\n\nusage:"},
      {{"frobnicate"}, 2, "halvora-release: unknown command frobnicate\n"},
      {{"add", "-bogus", "1"}, 2, "halvora-release: add: unknown option -bogus\n"},
      {{"sign", "-key"}, 2, "halvora-release: sign: option -key needs a value\n"},
      {{"sign", Path("manifest.json")}, 2, "halvora-release: sign: missing -key\n"},
      {{"pub", Path("missing")}, 1, "halvora-release: open " + Path("missing") + ": no such file or directory\n"},
      {{"pub", file}, 1, "halvora-release: " + file + ": not an unencrypted PEM private key\n"},
      {{"add", "-key", Path("k"), "-manifest", Path("manifest.json"), "-os", "linux", "-arch", "amd64", "-url", "u",
        file},
       1, "halvora-release: " + Path("manifest.json") + " does not exist: give -version to create it\n"},
      {{"add", "-key", Path("k"), "-manifest", Path("manifest.json"), "-os", "linux", "-arch", "amd64", "-url", "u",
        "-version", "1.2", file},
       1, "halvora-release: release: bad version \"1.2\"\n"},
      {{"sign", "-key", Path("k"), Write("v2.json", R"({"v":2,"channel":"stable","version":"1.0.0"})")}, 1,
       "halvora-release: " + Path("v2.json") + ": release: unsupported manifest version 2\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
  EXPECT_FALSE(base::ReadFile(Path("manifest.json")));
  EXPECT_FALSE(base::ReadFile(Path("v2.json.sig")));
  EXPECT_EQ(Tool({"-h"}).code, 0);
}

}  // namespace
