// Test helpers around the Tailscale stand-in (tests/fakes/fake_tailscale.cpp):
// a private folder, the fake's state file, and the environment that points
// the fake and the driver at them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace tunnel::testing {

struct FakeCall {
  std::vector<std::string> Args;
  std::string Key;
  bool operator==(const FakeCall&) const = default;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("args", &FakeCall::Args), Field("key", &FakeCall::Key));
  }
};

struct FakeRecord {
  std::string BackendState;
  std::string ControlURL;
  std::vector<FakeCall> Calls;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("backend_state", &FakeRecord::BackendState),
                           Field("control_url", &FakeRecord::ControlURL), Field("calls", &FakeRecord::Calls));
  }
};

using testsupport::ScopedEnv;

inline bool OnWindows() { return base::kPathSeparator == '\\'; }

// The name the fake records calls of the system's package installer under,
// and its file name when put in PATH.
inline std::string InstallerCommand() { return OnWindows() ? "msiexec" : "dpkg"; }
inline std::string InstallerFile() { return OnWindows() ? "msiexec.exe" : "dpkg"; }

// Points the driver and the fake's installer at a Program Files folder of
// the test's own (under Wine the fake's own ProgramFiles can't be changed).
class ScopedProgramFiles {
 public:
  explicit ScopedProgramFiles(const std::string& dir)
      : programFiles_("ProgramFiles", dir), fake_("FAKE_TAILSCALE_PROGRAM_FILES", dir) {}

 private:
  ScopedEnv programFiles_, fake_;
};

class FakeTool;

// Where the fake says that a command hangs (a FIFO on Linux, a named pipe on
// Windows), made in fake's folder; Wait returns once it has said so.
class HangNotice {
 public:
  explicit HangNotice(const FakeTool& fake);
  ~HangNotice();
  HangNotice(const HangNotice&) = delete;
  HangNotice& operator=(const HangNotice&) = delete;
  const std::string& path() const { return path_; }
  void Wait();

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

// PATH with dir in front.
inline std::string PathWithFirst(const std::string& dir) {
  const char* old = std::getenv("PATH");
  return dir + (OnWindows() ? ";" : ":") + (old ? old : "");
}

class FakeTool {
 public:
  FakeTool() { state_.emplace("FAKE_TAILSCALE_STATE", Path("tailscale-state.json")); }
  ~FakeTool() { state_.reset(); }

  std::string Path(std::string_view name) const { return base::JoinPath(root_, name); }
  const std::string& root() const { return root_; }

  // Puts a copy of the fake at path (as the tool, or as the installer when
  // named like it).
  void CopyTo(const std::string& path) const {
    if (base::Error err = base::MkdirAll(base::DirName(path))) throw std::runtime_error(err.message());
    std::filesystem::copy_file(FAKE_TAILSCALE, path, std::filesystem::copy_options::overwrite_existing);
  }

  // Replaces the fake's state with json (see fake_tailscale.cpp).
  void Set(const std::string& json) const {
    if (base::Error err = base::WriteFileAtomic(Path("tailscale-state.json"), json, {.mode = 0644}))
      throw std::runtime_error(err.message());
  }
  FakeRecord Record() const {
    auto text = base::ReadFile(Path("tailscale-state.json"));
    if (!text) return {};
    return base::json::Decode<FakeRecord>(*text).value_or(FakeRecord{});
  }
  // Every command line the fake saw, without the program name.
  std::vector<std::vector<std::string>> Commands() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Record().Calls) out.push_back(c.Args);
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string root_ = dir_.path();
  std::optional<ScopedEnv> state_;
};

}  // namespace tunnel::testing
