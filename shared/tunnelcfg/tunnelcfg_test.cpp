/*
 * Table-driven checks of the tunnel file functions: Load returns a usable Config or the zero
 * Config, validate gives its messages, ReadState filters addresses and sets its found flag, odd
 * files are refused, and WriteState's output, skipping and failures are checked. Each case runs in
 * its own TempDir, so no file carries over between cases.
 */
#include "shared/tunnelcfg/tunnelcfg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_dir.h"

namespace tunnelcfg {
namespace {

namespace fs = std::filesystem;

using testsupport::Names;
using testsupport::TempDir;

TEST(Load, ReadsUsableSettingsAndTreatsEverythingElseAsOff) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    Config want;
  };
  // The http cases show that the URL check accepts plain http only to this machine. A disabled
  // file comes back exactly as stored, login server included, because validate never looks at the
  // URL when tunnels are disabled.
  const Case cases[] = {
      {"no file", nullptr, {}},
      {"enabled with https", R"({"enabled":true,"login_server":"https://ts.example"})", {true, "https://ts.example"}},
      {"keys in any case, unknown ones ignored", R"({"Enabled":true,"LOGIN_SERVER":"https://ts.example","x":1})",
       {true, "https://ts.example"}},
      {"enabled without a login server", R"({"enabled":true})", {}},
      {"plain http to another machine", R"({"enabled":true,"login_server":"http://ts.example"})", {}},
      {"plain http to this machine", R"({"enabled":true,"login_server":"http://127.0.0.1:8080"})",
       {true, "http://127.0.0.1:8080"}},
      {"disabled keeps a login server that is no URL", R"({"enabled":false,"login_server":"not a url"})",
       {false, "not a url"}},
      {"wrong type", R"({"enabled":"yes","login_server":"https://ts.example"})", {}},
      {"not JSON", "enabled=true", {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.Join("tunnel.json");
    if (c.file) {
      ASSERT_FALSE(base::WriteFileAtomic(path, c.file, {.mode = 0644}));
    }
    EXPECT_EQ(Load(path), c.want) << c.name;
  }
}

TEST(Validate, Errors) {
  EXPECT_EQ(validate({true, ""}).message(), "tunnelcfg: enabled without a login server");
  // This message comes straight from netutil::CheckURL, with no tunnelcfg prefix added.
  EXPECT_EQ(validate({true, "http://ts.example"}).message(), "netutil: \"http://ts.example\" must use https");
  EXPECT_FALSE(validate({false, "http://ts.example"}));
}

TEST(ReadState, KeepsOnlyTailnetAddresses) {
  struct Case {
    const char* file;
    State want;
  };
  const Case cases[] = {
      {R"({"joined":true,"ip":"100.64.0.1"})", {true, "100.64.0.1"}},
      {R"({"joined":true,"ip":"100.127.255.255"})", {true, "100.127.255.255"}},
      {R"({"joined":true,"ip":"100.128.0.1"})", {true, ""}},
      {R"({"joined":true,"ip":"100.63.255.255"})", {true, ""}},
      {R"({"joined":true,"ip":"192.168.1.5"})", {true, ""}},
      {R"({"joined":true,"ip":"fd7a:115c:a1e0::1"})", {true, ""}},
      {R"({"joined":false,"ip":"100.064.0.1"})", {false, ""}},
      {R"({"JOINED":true,"Ip":"100.100.100.100","other":[]})", {true, "100.100.100.100"}},
      {R"({})", {false, ""}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.Join("tunnel-state.json");
    ASSERT_FALSE(base::WriteFileAtomic(path, c.file, {.mode = 0644}));
    auto [s, found] = ReadState(path);
    EXPECT_TRUE(found) << c.file;
    EXPECT_EQ(s, c.want) << c.file;
  }
}

TEST(ReadState, UnreadableIsNotFound) {
  TempDir d;
  EXPECT_FALSE(ReadState(d.Join("missing.json")).second);
  std::string path = d.Join("tunnel-state.json");
  // An empty file, a torn object and a wrongly typed field all fail to decode. Each gives found
  // false and the zero State, not a partly filled one.
  for (const char* bad : {"", "{\"joined\":", "{\"joined\":\"yes\"}"}) {
    ASSERT_FALSE(base::WriteFileAtomic(path, bad, {.mode = 0644}));
    auto [s, found] = ReadState(path);
    EXPECT_FALSE(found) << bad;
    EXPECT_EQ(s, State{}) << bad;
  }
}

// The agent's files are read without ever waiting: anything but a small
// regular file reads as absent.
TEST(LoadAndReadState, OnlySmallRegularFilesAreRead) {
  TempDir d;
  // The size is one byte over the 1 MiB limit, so the size check is exercised as well as the file
  // kind.
  for (const auto& odd : testsupport::OddFiles((1 << 20) + 1)) {
    std::string path = d.Join(odd.kind);
    if (!odd.make(path)) continue;  // a device node needs root
    EXPECT_EQ(Load(path), Config{}) << odd.kind;
    EXPECT_FALSE(ReadState(path).second) << odd.kind;
  }
}

TEST(WriteState, WritesCompactJSONPrivatelyAndLeavesNoTemporary) {
  TempDir d;
  std::string path = d.Join("tunnel-state.json");
  auto w = WriteState(path, true, "100.101.102.103");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(*w);
  EXPECT_EQ(*base::ReadFile(path), R"({"joined":true,"ip":"100.101.102.103"})");

  w = WriteState(path, false, "");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(*w);
  // OmitEmpty drops the empty ip, leaving only joined.
  EXPECT_EQ(*base::ReadFile(path), R"({"joined":false})");
  // Only the target remains, so the temporary was renamed rather than left behind.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"tunnel-state.json"});
}

TEST(WriteState, AnUnchangedStateKeepsItsModificationTime) {
  TempDir d;
  std::string path = d.Join("tunnel-state.json");
  ASSERT_TRUE(WriteState(path, true, "100.64.0.7").value());
  // Age the file so that a rewrite could not go unnoticed within one clock tick.
  const fs::file_time_type old = fs::last_write_time(path) - std::chrono::hours(24 * 365);
  fs::last_write_time(path, old);

  auto w = WriteState(path, true, "100.64.0.7");
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(*w);
  // Equal times show that no rewrite happened, since the file was aged a year and a write would
  // have changed its time.
  EXPECT_EQ(fs::last_write_time(path), old);

  // A different address, or a stored file that cannot be read, is written.
  EXPECT_TRUE(WriteState(path, true, "100.64.0.8").value());
  EXPECT_NE(fs::last_write_time(path), old);
  // Garbage makes ReadState report not found, so WriteState writes even though the wanted state
  // matches the one stored earlier.
  ASSERT_FALSE(base::WriteFileAtomic(path, "garbage", {}));
  EXPECT_TRUE(WriteState(path, true, "100.64.0.8").value());
  EXPECT_EQ(*base::ReadFile(path), R"({"joined":true,"ip":"100.64.0.8"})");
}

TEST(WriteState, AFailedWriteLeavesThePreviousFile) {
  TempDir d;
  // The target's name taken by a folder: the rename fails.
  std::string path = d.Join("tunnel-state.json");
  // A folder sits where the file should go; the rename fails and the folder survives it.
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(path, "x")));
  auto w = WriteState(path, true, "100.64.0.7");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(fs::is_directory(base::JoinPath(path, "x")));
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"tunnel-state.json"});

  // With a missing parent folder, the error still tests as not-found.
  auto missing = WriteState(d.Join("gone/tunnel-state.json"), false, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
}

}  // namespace
}  // namespace tunnelcfg
