#include "launcher/update/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/updater_test.h"
#include "tests/fakes/release_host.h"
#include "tests/support/odd_files.h"

namespace update {
namespace {

using fakes::ReleaseFault;
using namespace update::testing;

TEST_F(UpdaterTest, InstallsFromNothingThenKeepsThePreviousVersion) {
  EXPECT_EQ(u_.CurrentVersion(), "0.0.0");
  EXPECT_EQ(u_.FailedVersion(), "");

  PublishAgent("1.0.0");
  auto offer = u_.Check({});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->Manifest.Version, "1.0.0");
  EXPECT_EQ(offer->File.Name, "halvora-agent-1.0.0");

  auto staged = u_.Download({}, offer->Manifest, offer->File);
  ASSERT_TRUE(staged) << staged.error().message();
  std::string stagedDir = base::JoinPath(dir("staging"), "1.0.0");
  EXPECT_EQ(*staged, base::JoinPath(stagedDir, datadir::AgentFileName()));
  EXPECT_EQ(Slurp(*staged), AgentBytes("1.0.0"));
  // The record keeps the file's own signature, so the agent can be checked again without the manifest.
  auto entry = base::json::Decode<installEntry>(Slurp(base::JoinPath(stagedDir, "release.json")));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Version, "1.0.0");
  EXPECT_EQ(entry->File.Sig, offer->File.Sig);
  EXPECT_EQ(entry->File.SHA256, offer->File.SHA256);

  ASSERT_FALSE(u_.Install(*staged));
  EXPECT_FALSE(Exists(stagedDir));
  EXPECT_FALSE(Exists(dir("previous")));
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(u_.AgentPath(), base::JoinPath(dir("current"), datadir::AgentFileName()));

  auto again = u_.Check({});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUpToDate));

  InstallVersion("1.1.0");
  EXPECT_EQ(u_.unverifiedVersion(dir("previous")), "1.0.0");
  EXPECT_EQ(Slurp(u_.AgentPath()), AgentBytes("1.1.0"));

  std::vector<std::string> want = {"stable/manifest.json", "stable/manifest.json.sig",
                                   "stable/1.0.0/halvora-agent-1.0.0"};
  auto paths = host_->Paths();
  ASSERT_GE(paths.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3), want);
  for (const auto& r : host_->Requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(UpdaterTest, CheckDecidesWhatIsOffered) {
  InstallVersion("1.0.0");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string wantErr;  // "" offers the release; "up to date" expects ErrUpToDate
  };
  const std::string base = host_->BaseURL();
  auto publish = [&](release::Manifest m) { host_->PutManifest(signer_, "stable", m); };
  std::vector<Case> cases = {
      {"same version", [&] { publish(AgentManifest("1.0.0")); }, "up to date"},
      {"older version", [&] { publish(AgentManifest("0.9.9")); }, "up to date"},
      {"newer version", [&] { publish(AgentManifest("1.0.1")); }, ""},
      {"newer pre-release", [&] { publish(AgentManifest("1.0.1-beta.1")); }, ""},
      {"channel field differs",
       [&] {
         auto m = AgentManifest("2.0.0");
         m.Channel = "beta";
         publish(m);
       },
       "update: manifest is for channel \"beta\", not \"stable\""},
      {"largest size", [&] { publish(AgentManifest("2.0.0", [](release::File& f) { f.Size = 209715200; })); }, ""},
      {"size zero", [&] { publish(AgentManifest("2.0.0", [](release::File& f) { f.Size = 0; })); },
       "update: file size 0 out of range"},
      {"size too large", [&] { publish(AgentManifest("2.0.0", [](release::File& f) { f.Size = 209715201; })); },
       "update: file size 209715201 out of range"},
      {"URL on another host",
       [&] { publish(AgentManifest("2.0.0", [](release::File& f) { f.URL = "https://elsewhere.example/a"; })); },
       "update: file URL \"https://elsewhere.example/a\" is not under " + base},
      {"URL with a password",
       [&] {
         publish(AgentManifest("2.0.0", [](release::File& f) { f.URL = "https://u:s3cret@elsewhere.example/a"; }));
       },
       "update: file URL \"https://u:***@elsewhere.example/a\" is not under " + base},
      {"URL on the same host outside the base",
       [&] {
         publish(AgentManifest("2.0.0", [&](release::File& f) { f.URL = base + "-other/halvora-agent"; }));
       },
       fmt::format("update: file URL \"{}-other/halvora-agent\" is not under {}", base, base)},
      {"no file for this system",
       [&] { publish(AgentManifest("2.0.0", [](release::File& f) { f.Arch = "sparc"; })); },
       fmt::format("release: 2.0.0 has no halvora-agent* for {}/{}", u_.GOOS, u_.GOARCH)},
      {"manifest missing", [&] { host_->SetFault("stable/manifest.json", {.status = 404}); },
       "update: GET " + base + "/stable/manifest.json: HTTP 404"},
      {"signature answers 204", [&] { host_->SetFault("stable/manifest.json.sig", {.status = 204}); },
       "update: GET " + base + "/stable/manifest.json.sig: HTTP 204"},
      {"manifest signed by a stranger",
       [&] {
         fakes::ReleaseSigner other;
         host_->PutManifest(other, "stable", AgentManifest("2.0.0"));
       },
       "release: manifest signature does not match any trusted key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->ClearFaults();
    c.setup();
    auto offer = u_.Check({});
    if (c.wantErr.empty()) {
      EXPECT_TRUE(offer) << offer.error().message();
    } else if (c.wantErr == "up to date") {
      ASSERT_FALSE(offer);
      EXPECT_TRUE(base::Is(offer.error(), ErrUpToDate)) << offer.error().message();
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().message(), c.wantErr);
    }
  }
}

TEST_F(UpdaterTest, CheckRefusesAPlainHTTPHostAndSaysUpToDateWithoutKeys) {
  PublishAgent("1.0.0");
  Updater noKeys = u_;
  noKeys.Keys.clear();
  auto offer = noKeys.Check({});
  ASSERT_FALSE(offer);
  EXPECT_TRUE(base::Is(offer.error(), ErrUpToDate));
  EXPECT_TRUE(host_->Paths().empty()) << "nothing is fetched that could not be verified";

  Updater remote = u_;
  remote.BaseURL = "http://releases.example";
  offer = remote.Check({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "netutil: \"http://releases.example\" must use https");
}

TEST_F(UpdaterTest, ManifestAndSignatureReadsAreCapped) {
  auto m = AgentManifest("1.0.0");
  const std::string body = base::json::Encode(m);
  const std::string sig = signer_.SignManifest(body);
  struct Case {
    std::string name;
    std::string manifest, sig;
    std::string wantErr;
  };
  // Trailing blanks of the manifest are signed bytes; leading blanks of the
  // signature file keep it valid JSON until the cut takes its end.
  std::vector<Case> cases = {
      {"manifest of exactly 1 MiB", body + std::string((1 << 20) - body.size(), ' '), "", ""},
      {"manifest one byte over", body + std::string((1 << 20) + 1 - body.size(), ' '), "",
       "release: manifest signature does not match any trusted key"},
      {"signature file of exactly 4096 bytes", body, std::string(4096 - sig.size(), ' ') + sig, ""},
      {"signature file one byte over", body, std::string(4097 - sig.size(), ' ') + sig,
       "release: bad signature file: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Put("stable/manifest.json", c.manifest);
    host_->Put("stable/manifest.json.sig", c.sig.empty() ? signer_.SignManifest(c.manifest) : c.sig);
    auto offer = u_.Check({});
    if (c.wantErr.empty()) {
      EXPECT_TRUE(offer) << offer.error().message();
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().message(), c.wantErr);
    }
  }
}

TEST_F(UpdaterTest, AManifestRequestEndsAfterThirtySeconds) {
  PublishAgent("1.0.0");
  host_->SetFault("stable/manifest.json", {.hold = true});
  auto result = std::async(std::launch::async, [&] { return u_.Check({}); });
  clock_->BlockUntil(1);
  EXPECT_EQ(clock_->NextIn(), std::chrono::seconds(30));
  clock_->Advance(std::chrono::seconds(30));
  if (clock_->Pending() != 0) {
    ADD_FAILURE() << "the request's limit is longer than 30 seconds";
    clock_->Advance(std::chrono::hours(1));
  }
  auto offer = result.get();
  ASSERT_FALSE(offer);
  EXPECT_TRUE(base::Is(offer.error(), base::ErrDeadlineExceeded)) << offer.error().message();
}

TEST_F(UpdaterTest, DownloadRefusesABadFileAndClearsItsStagingFolder) {
  const std::string bytes = AgentBytes("1.0.0");
  const int64_t n = static_cast<int64_t>(bytes.size());
  const std::string name = agentName("1.0.0");
  fakes::ReleaseSigner stranger;
  struct Case {
    std::string name;
    std::function<void(release::File&)> edit;
    ReleaseFault fault;
    std::string wantErr;  // "transport" for a broken-off body: the HTTP client's text
    bool folderStays = false;
  };
  std::vector<Case> cases = {
      {"body shorter than the size", [&](release::File& f) { f.Size = n + 5; }, {},
       fmt::format("release: {}: size {}, manifest says {}", name, n, n + 5)},
      {"body one byte longer than the size", [&](release::File& f) { f.Size = n - 1; }, {},
       fmt::format("release: {}: size {}, manifest says {}", name, n, n - 1)},
      // The body runs on for megabytes: only Size + 1 bytes are taken.
      {"endless body", {}, {.extraBytes = 8 << 20}, fmt::format("release: {}: size {}, manifest says {}", name, n + 1, n)},
      {"wrong digest",
       [&](release::File& f) { f.SHA256 = signer_.SignFile(name, "", "", "", AgentBytes("9.9.9")).SHA256; }, {},
       fmt::format("release: {}: sha256 does not match the manifest", name)},
      {"signed by a stranger", [&](release::File& f) { f.Sig = stranger.SignFile(name, "", "", "", bytes).Sig; }, {},
       fmt::format("release: {}: signature does not match any trusted key", name)},
      {"body broken off", {}, {.truncateAt = n / 2}, "transport"},
      {"not found", {}, {.status = 404}, "update: GET " + host_->URL("stable/1.0.0/" + name) + ": HTTP 404", true},
      {"no content", {}, {.status = 204}, "update: GET " + host_->URL("stable/1.0.0/" + name) + ": HTTP 204", true},
  };
  const std::string staged = base::JoinPath(dir("staging"), "1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->ClearFaults();
    host_->SetFault("stable/1.0.0/" + name, c.fault);
    auto m = AgentManifest("1.0.0", c.edit);
    auto path = u_.Download({}, m, m.Files[0]);
    ASSERT_FALSE(path);
    if (c.wantErr == "transport") {
      EXPECT_TRUE(base::HasPrefix(path.error().message(), "Get \"" + m.Files[0].URL + "\": "))
          << path.error().message();
    } else {
      EXPECT_EQ(path.error().message(), c.wantErr);
    }
    EXPECT_EQ(Exists(staged), c.folderStays);
    if (c.folderStays) {
      EXPECT_FALSE(Exists(base::JoinPath(staged, datadir::AgentFileName())));
    }
  }
  EXPECT_FALSE(Exists(dir("current")));
}

TEST_F(UpdaterTest, RollbackBringsThePreviousVersionBackAndRemembersTheFailedOne) {
  InstallVersion("1.0.0");
  auto none = u_.Rollback();
  ASSERT_FALSE(none);
  const std::string prevRecord = base::JoinPath(dir("previous"), "release.json");
  EXPECT_EQ(none.error().message(),
            fmt::format("update: no verified previous version to roll back to: update: {} has no signed release "
                        "entry: open {}: {}",
                        dir("previous"), prevRecord, MissingReason(prevRecord)));
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_FALSE(Exists(dir("failed")));

  InstallVersion("1.1.0");
  auto rolled = u_.Rollback();
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(*rolled, "1.1.0");
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(Slurp(u_.AgentPath()), AgentBytes("1.0.0"));
  EXPECT_FALSE(Exists(dir("previous")));
  EXPECT_EQ(Slurp(base::JoinPath(dir("failed"), datadir::AgentFileName())), AgentBytes("1.1.0"));
  EXPECT_EQ(u_.FailedVersion(), "1.1.0");

  // The version that failed is not offered again, however it is written; the next one is.
  for (const char* same : {"1.1.0", "v1.1.0", "01.1.00"}) {
    PublishAgent(same);
    auto offer = u_.Check({});
    ASSERT_FALSE(offer) << same;
    EXPECT_TRUE(base::Is(offer.error(), ErrUpToDate)) << same << ": " << offer.error().message();
  }
  PublishAgent("1.2.0");
  auto offer = u_.Check({});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->Manifest.Version, "1.2.0");
}

// A new version carries a fresh mark in its install record until the
// supervisor confirms it; the mark is how a rollback guard outlives a restart.
TEST_F(UpdaterTest, TheFreshMarkStaysWithTheInstalledVersionUntilConfirmed) {
  auto fresh = [&](const std::string& folder) {
    auto e = base::json::Decode<installEntry>(Slurp(base::JoinPath(folder, "release.json")));
    EXPECT_TRUE(e) << folder;
    return e && e->Fresh;
  };
  InstallVersion("1.0.0");
  EXPECT_TRUE(fresh(dir("current")));
  auto prepared = u_.Prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(prepared->Fresh);
  prepared->Release();

  ASSERT_FALSE(u_.ConfirmCurrent());
  EXPECT_FALSE(fresh(dir("current")));
  prepared = u_.Prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(prepared->Fresh);
  prepared->Release();
  // A confirmed record is the plain one: nothing but the version and the file.
  EXPECT_EQ(Slurp(base::JoinPath(dir("current"), "release.json")).find("fresh"), std::string::npos);
  EXPECT_FALSE(u_.ConfirmCurrent());

  // The version brought back by a rollback is the one to fall back on: it
  // never carries the mark, even when it had not been confirmed itself.
  InstallVersion("1.1.0");
  InstallVersion("1.2.0");
  ASSERT_TRUE(fresh(dir("previous")));
  ASSERT_TRUE(u_.Rollback());
  EXPECT_EQ(u_.CurrentVersion(), "1.1.0");
  EXPECT_FALSE(fresh(dir("current")));
}

// A file that arrives whole and fails its checks would arrive the same way at
// every check: it is not fetched again until the release changes (or a
// person asks again). A transfer that broke off proves nothing and is retried.
TEST_F(UpdaterTest, AFileThatFailedItsChecksIsNotFetchedAgain) {
  const std::string name = agentName("1.0.0");
  const std::string fileRel = "stable/1.0.0/" + name;
  auto fileRequests = [&] {
    size_t n = 0;
    for (const std::string& p : host_->Paths()) n += p == fileRel;
    return n;
  };
  auto checkAndFetch = [&]() -> std::string {
    auto offer = u_.Check({});
    if (!offer) return base::Is(offer.error(), ErrUpToDate) ? "up to date" : offer.error().message();
    auto staged = u_.Download({}, offer->Manifest, offer->File);
    return staged ? "staged" : staged.error().message();
  };
  const std::string badDigest = "release: " + name + ": sha256 does not match the manifest";

  // The manifest's digest is not that of the bytes served.
  host_->PutManifest(signer_, "stable", AgentManifest("1.0.0", [&](release::File& f) {
    f.SHA256 = signer_.SignFile(name, "", "", "", AgentBytes("9.9.9")).SHA256;
  }));
  EXPECT_EQ(checkAndFetch(), badDigest);
  EXPECT_EQ(checkAndFetch(), "up to date");
  EXPECT_EQ(fileRequests(), 1u);
  // Also for the next launcher on this folder.
  Updater next = u_;
  EXPECT_TRUE(base::Is(next.Check({}).error(), ErrUpToDate));

  // Asked for again by a person, it is fetched (and refused) once more.
  ASSERT_FALSE(u_.ForgetRefused());
  EXPECT_EQ(checkAndFetch(), badDigest);
  EXPECT_EQ(fileRequests(), 2u);
  EXPECT_EQ(checkAndFetch(), "up to date");

  // A broken-off transfer is no verdict on the file.
  ASSERT_FALSE(u_.ForgetRefused());
  host_->SetFault(fileRel, {.truncateAt = 100});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::HasPrefix(checkAndFetch(), "Get \"")) << i;
  EXPECT_EQ(fileRequests(), 4u);
  host_->ClearFaults();

  // The same version published anew is another file: it is fetched, and
  // once it has passed nothing is remembered.
  host_->PutManifest(signer_, "stable", AgentManifest("1.0.0", [&](release::File& f) {
    f.SHA256 = signer_.SignFile(name, "", "", "", AgentBytes("9.9.9")).SHA256;
  }));
  EXPECT_EQ(checkAndFetch(), badDigest);
  PublishAgent("1.0.0");
  EXPECT_EQ(checkAndFetch(), "staged");
  EXPECT_FALSE(Exists(dir("refused.json")));
}

TEST_F(UpdaterTest, AChangedAgentCountsAsAbsentAndIsDiscarded) {
  InstallVersion("1.0.0");
  InstallVersion("1.1.0");
  std::string changed = AgentBytes("1.1.0");
  changed[20] ^= 1;
  base::WriteFileAtomic(u_.AgentPath(), changed, {.mode = 0755});

  EXPECT_EQ(u_.CurrentVersion(), "0.0.0");
  auto prepared = u_.Prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "release: halvora-agent-1.1.0: sha256 does not match the manifest");

  ASSERT_FALSE(u_.DiscardCurrent());
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_FALSE(Exists(dir("discarded")));
  EXPECT_FALSE(Exists(dir("previous")));
  EXPECT_EQ(u_.FailedVersion(), "") << "a discarded version is not a failed one";
  // Nothing left to fall back to: the discard fails and "current" stays.
  EXPECT_TRUE(u_.DiscardCurrent());
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
}

TEST_F(UpdaterTest, InstallOverAnUnverifiableCurrentKeepsTheOlderPrevious) {
  InstallVersion("1.0.0");
  InstallVersion("1.1.0");
  std::filesystem::resize_file(u_.AgentPath(), 10);

  InstallVersion("1.2.0");
  EXPECT_EQ(u_.unverifiedVersion(dir("previous")), "1.0.0");

  // A staged folder that is gone: the rename fails and the version that was current comes back.
  base::Error err = u_.Install(base::JoinPath(dir("staging"), "9.9.9/halvora-agent"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsNotExist(err)) << err.message();
  EXPECT_EQ(u_.CurrentVersion(), "1.2.0");
}

TEST_F(UpdaterTest, VerifyNamesWhatIsWrongWithAnInstalledVersion) {
  InstallVersion("1.0.0");
  const std::string cur = dir("current");
  const std::string record = base::JoinPath(cur, "release.json");
  const std::string good = Slurp(record);
  auto entry = base::json::Decode<installEntry>(good);
  ASSERT_TRUE(entry);
  auto withRecord = [&](const std::function<void(installEntry&)>& edit) {
    return [&, edit] {
      installEntry e = *entry;
      edit(e);
      base::WriteFileAtomic(record, base::json::Encode(e));
    };
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string wantErr;
    bool noKeys = false;
  };
  std::vector<Case> cases = {
      {"no keys", [] {}, "update: no release key compiled in, so no agent can be verified", true},
      {"no record", [&] { std::filesystem::remove(record); },
       fmt::format("update: {} has no signed release entry: open {}: <missing>", cur, record)},
      {"record not JSON", [&] { base::WriteFileAtomic(record, "{"); },
       fmt::format("update: {}: unexpected end of JSON input", record)},
      {"record for another processor", withRecord([](installEntry& e) { e.File.Arch = "sparc"; }),
       fmt::format("update: installed agent is for {}/sparc", u_.GOOS)},
      {"record with a bad version", withRecord([](installEntry& e) { e.Version = "1.0"; }),
       "release: bad version \"1.0\""},
      {"executable missing", [&] { std::filesystem::remove(u_.AgentPath()); },
       fmt::format("open {}: <missing>", u_.AgentPath())},
      {"executable shorter", [&] { std::filesystem::resize_file(u_.AgentPath(), 100); },
       fmt::format("release: halvora-agent-1.0.0: size 100, manifest says {}", AgentBytes("1.0.0").size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::WriteFileAtomic(record, good);
    base::WriteFileAtomic(u_.AgentPath(), AgentBytes("1.0.0"), {.mode = 0755});
    ASSERT_TRUE(u_.verify(cur));
    c.setup();
    Updater v = u_;
    if (c.noKeys) v.Keys.clear();
    auto got = v.verify(cur);
    ASSERT_FALSE(got);
    // A missing file is told in the system's own words.
    std::string want = c.wantErr;
    if (size_t at = want.find("<missing>"); at != std::string::npos)
      want.replace(at, 9, MissingReason(base::JoinPath(cur, "no-such-file")));
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(v.CurrentVersion(), "0.0.0");
  }
}

// The installed version is checked without ever waiting: an install record
// or an executable that is not a regular file of a size a release may have
// is refused at once, never read for ever.
TEST_F(UpdaterTest, VerifyReadsOnlyRegularFiles) {
  InstallVersion("1.0.0");
  const std::string cur = dir("current");
  const std::string record = base::JoinPath(cur, "release.json");
  const std::string good = Slurp(record);
  struct Target {
    std::string path;
    int64_t tooBig;
    std::function<std::string(const std::string& why)> want;
  };
  const Target targets[] = {
      {record, int64_t{kManifestLimit} + 1,
       [&](const std::string& why) {
         return fmt::format("update: {} has no signed release entry: open {}: {}", cur, record, why);
       }},
      {u_.AgentPath(), kMaxFileSize + 1,
       [&](const std::string& why) { return fmt::format("open {}: {}", u_.AgentPath(), why); }},
  };
  for (const Target& t : targets) {
    for (const auto& odd : testsupport::OddFiles(t.tooBig)) {
      SCOPED_TRACE(t.path + ": " + odd.kind);
      base::WriteFileAtomic(record, good);
      base::WriteFileAtomic(u_.AgentPath(), AgentBytes("1.0.0"), {.mode = 0755});
      base::RemoveAll(t.path);
      if (!odd.make(t.path)) continue;  // a device node needs root
      auto got = u_.verify(cur);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), t.want(odd.kind == "too big" ? "file too large" : "not a regular file"));
      base::RemoveAll(t.path + ".target");
    }
  }
}

TEST_F(KeptCheckTest, AnUnchangedAgentIsReadOnceAcrossChecksAndAnUpdate) {
  InstallVersion("1.0.0");
  Settle();
  reads_ = 0;
  ASSERT_TRUE(u_.Prepare());
  EXPECT_EQ(reads_, 1);
  // The 15-minute check with nothing new, again and again.
  for (int i = 0; i < 3; ++i) {
    auto offer = u_.Check({});
    ASSERT_FALSE(offer);
    EXPECT_TRUE(base::Is(offer.error(), ErrUpToDate));
    EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  }
  EXPECT_EQ(reads_, 1);
  // Every start reads the whole file.
  ASSERT_TRUE(u_.Prepare());
  EXPECT_EQ(reads_, 2);
  // An update: neither Check nor Install reads the installed version again;
  // the one read is the new version's own check.
  InstallVersion("1.1.0");
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(u_.unverifiedVersion(dir("previous")), "1.0.0");
}

TEST_F(KeptCheckTest, AFreshlyWrittenAgentIsReadAgainUntilItHasSettled) {
  InstallVersion("1.0.0");
  auto clock = std::make_shared<base::FakeClock>(base::Time::Now());
  u_.Clock = clock;
  reads_ = 0;
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(reads_, 2);
  clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  EXPECT_EQ(reads_, 3);
}

TEST_F(UpdaterTest, FetchFileStoresAVerifiedFileOfAnotherProduct) {
  InstallVersion("1.0.0");
  const std::string deb = "tailscale package bytes\n";
  host_->Publish(signer_, "tailscale", "stable", "1.80.2",
                 {{"tailscale-setup-1.80.2.deb", u_.GOOS, u_.GOARCH, deb},
                  {"tailscale-setup-1.80.2-other.deb", u_.GOOS, "other", "not this one"}});
  auto path = u_.FetchFile({}, "tailscale", "tailscale-setup");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, base::JoinPath(base::JoinPath(dir("staging"), "files"), "tailscale-setup-1.80.2.deb"));
  EXPECT_EQ(Slurp(*path), deb);
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0") << "the agent's folders are not touched";

  // The same release again replaces the copy; there is no version rule here.
  host_->Put("tailscale/1.80.2/tailscale-setup-1.80.2.deb", "changed on the host\n");
  auto bad = u_.FetchFile({}, "tailscale", "tailscale-setup");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "release: tailscale-setup-1.80.2.deb: size 20, manifest says 24");
  EXPECT_FALSE(Exists(*path)) << "a file that failed its check is removed";

  // No product: the agent's own channel folder.
  auto own = u_.FetchFile({}, "", "halvora-agent");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(Slurp(*own), AgentBytes("1.0.0"));
}

TEST_F(UpdaterTest, FetchFileRefusals) {
  auto product = [&](std::string_view channel, const std::function<void(release::File&)>& edit) {
    return [this, channel = std::string(channel), edit] {
      std::string rel = "tool/1.0.0/x..msi";
      host_->Put(rel, "bytes");
      release::Manifest m;
      m.V = 1;
      m.Channel = channel;
      m.Version = "1.0.0";
      m.Files = {signer_.SignFile("x..msi", u_.GOOS, u_.GOARCH, host_->URL(rel), "bytes")};
      if (edit) edit(m.Files[0]);
      host_->PutManifest(signer_, "tool", m);
    };
  };
  struct Case {
    std::string name;
    std::string product;
    std::function<void()> setup;
    std::string wantErr;
    bool noKeys = false;
  };
  std::vector<Case> cases = {
      {"no keys", "tool", [] {}, "update: no release key compiled in, so nothing can be verified", true},
      {"product ..", "..", [] {}, "update: bad product \"..\""},
      {"product with a slash", "a/b", [] {}, "update: bad product \"a/b\""},
      {"product with a backslash", "a\\b", [] {}, "update: bad product \"a\\\\b\""},
      {"product on another channel", "tool", product("beta", {}),
       "update: manifest is for channel \"beta\", not \"stable\""},
      {"file name with ..", "tool", product("stable", {}), "update: bad file name \"x..msi\""},
      {"file outside the host", "tool",
       product("stable", [](release::File& f) { f.URL = "https://elsewhere.example/x..msi"; }),
       "update: x..msi: bad URL or size"},
      {"file too large", "tool", product("stable", [](release::File& f) { f.Size = 209715201; }),
       "update: x..msi: bad URL or size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Updater v = u_;
    if (c.noKeys) v.Keys.clear();
    auto got = v.FetchFile({}, c.product, "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
  EXPECT_FALSE(Exists(base::JoinPath(dir("staging"), "files/x..msi")));
}

}  // namespace
}  // namespace update
