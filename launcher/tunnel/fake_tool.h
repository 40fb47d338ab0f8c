// Test helpers around the Tailscale stand-in (tests/fakes/fake_tailscale.cpp):
// a private folder, the fake's state file, and the environment that points
// the fake and the driver at them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"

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

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FakeTool {
 public:
  FakeTool() {
    char tmpl[] = "/tmp/halvora-tunnel-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    state_.emplace("FAKE_TAILSCALE_STATE", Path("tailscale-state.json"));
  }
  ~FakeTool() {
    state_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string Path(std::string_view name) const { return base::JoinPath(root_, name); }
  const std::string& root() const { return root_; }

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
  std::string root_;
  std::optional<ScopedEnv> state_;
};

}  // namespace tunnel::testing
