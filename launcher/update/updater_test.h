// The updater's test fixture, shared by the tests of every system and those
// of Linux's own file behaviour.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/file.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/updater.h"
#include "tests/fakes/release_host.h"
#include "tests/support/temp_dir.h"

namespace update::testing {

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The system's words for the file at path being missing ("no such file or
// directory" on Linux; Windows tells a missing file from a missing folder).
inline std::string MissingReason(const std::string& path) {
  auto r = base::ReadFile(path);
  if (r) return "<" + path + " exists>";
  const std::string& m = r.error().message();
  return m.substr(m.rfind(": ") + 2);
}

inline std::string Slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

// A few KiB that differ per version, so a swapped file is noticed.
inline std::string AgentBytes(std::string_view version) {
  std::string s = fmt::format("#!/bin/sh\n# agent {}\n", version);
  while (s.size() < 3000) s += "0123456789abcdef";
  return s;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<fakes::ReleaseHost>(tmp_ + "/host", "/releases");
    clock_ = std::make_shared<base::FakeClock>();
    u_.BaseURL = host_->BaseURL();
    u_.Channel = "stable";
    u_.Keys = {signer_.Public()};
    u_.Dir = tmp_ + "/data/agent";
    u_.GOOS = std::string(datadir::GOOS());
    u_.GOARCH = std::string(datadir::GOARCH());
    u_.Clock = clock_;
  }
  std::string dir(std::string_view name) const { return base::JoinPath(u_.Dir, name); }
  std::string agentName(std::string_view version) const { return "halvora-agent-" + std::string(version); }

  release::Manifest PublishAgent(std::string_view version, std::string_view channel = "stable") {
    return host_->Publish(signer_, channel, channel, version,
                          {{agentName(version), u_.GOOS, u_.GOARCH, AgentBytes(version)}});
  }

  // Publishes version on the updater's channel and takes it all the way into "current".
  void InstallVersion(std::string_view version) {
    PublishAgent(version, u_.Channel);
    auto offer = u_.Check({});
    ASSERT_TRUE(offer) << offer.error().message();
    auto staged = u_.Download({}, offer->Manifest, offer->File);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_FALSE(u_.Install(*staged));
    ASSERT_EQ(u_.CurrentVersion(), version);
  }

  // A one-file manifest for version whose record the caller may change before it is published.
  release::Manifest AgentManifest(std::string_view version, const std::function<void(release::File&)>& edit = {}) {
    std::string rel = "stable/" + std::string(version) + "/" + agentName(version);
    host_->Put(rel, AgentBytes(version));
    release::Manifest m;
    m.V = 1;
    m.Channel = "stable";
    m.Version = version;
    m.Files = {signer_.SignFile(agentName(version), u_.GOOS, u_.GOARCH, host_->URL(rel), AgentBytes(version))};
    if (edit) edit(m.Files[0]);
    return m;
  }

  testsupport::TempDir tmpDir_;
  std::string tmp_ = tmpDir_.path();
  fakes::ReleaseSigner signer_;
  std::unique_ptr<fakes::ReleaseHost> host_;
  std::shared_ptr<base::FakeClock> clock_;
  Updater u_;
};

// The installed agent's bytes are read by every full check; the calls are
// counted through the updater's VerifyBytes.
class KeptCheckTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    u_.VerifyBytes = [this](const std::vector<release::PublicKey>& keys, const release::Reader& r,
                            const release::File& f) {
      ++reads_;
      return release::VerifyReader(keys, r, f);
    };
  }
  // A clock an hour past the real one: every file written so far has settled.
  void Settle() { u_.Clock = std::make_shared<base::FakeClock>(base::Time::Now().Add(std::chrono::hours(1))); }

  int reads_ = 0;
};

}  // namespace update::testing
