#include "shared/updatereq/updatereq.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_dir.h"

namespace updatereq {
namespace {

namespace fs = std::filesystem;

class RequestFiles : public ::testing::Test {
 protected:
  // Writes content to a file and returns its path; nullptr leaves no file.
  std::string file(const char* content) {
    std::string path = tmp_.Join("request.json");
    fs::remove(path);
    if (content) {
      EXPECT_FALSE(base::WriteFileAtomic(path, content));
    }
    return path;
  }
  testsupport::TempDir tmp_;
};

base::Time T(const char* text) { return *base::ParseTime(text); }

TEST_F(RequestFiles, Read) {
  struct Case {
    const char* content;
    Request want;
    const char* err;  // "" for none, "*" for any error starting "updatereq: "
  };
  const Case cases[] = {
      {R"({"channel":"beta","update_requested_at":"2026-03-01T10:00:00.5+01:00"})",
       {"beta", T("2026-03-01T09:00:00.5Z")}, ""},
      {R"({"channel":"stable"})", {"stable", {}}, ""},
      // Keys match without regard to case; others are ignored.
      {R"({"CHANNEL":"stable","Update_Requested_At":"2026-03-01T10:00:00Z","by":"x"})",
       {"stable", T("2026-03-01T10:00:00Z")}, ""},
      // A bad channel still comes back with its request.
      {R"({"channel":"Beta","update_requested_at":"2026-03-01T10:00:00Z"})",
       {"Beta", T("2026-03-01T10:00:00Z")}, R"(updatereq: channel "Beta" is not stable or beta)"},
      {R"({"channel":"night\nly"})", {"night\nly", {}}, R"(updatereq: channel "night\nly" is not stable or beta)"},
      {R"({})", {}, R"(updatereq: channel "" is not stable or beta)"},
      // Torn or wrongly typed files give the zero request.
      {R"({"channel":"beta","upd)", {}, "*"},
      {R"({"channel":7})", {}, "*"},
      {R"({"channel":"beta","update_requested_at":"yesterday"})", {}, "*"},
      {R"(["beta"])", {}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto [req, err] = Read(file(c.content));
    EXPECT_EQ(req, c.want);
    if (std::string_view(c.err) == "*") {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::HasPrefix(err.message(), "updatereq: ")) << err.message();
      EXPECT_TRUE(err.cause());  // the decoder's error is kept
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

TEST_F(RequestFiles, ReadOfAMissingFileGivesTheSystemsError) {
  auto [req, err] = Read(file(nullptr));
  EXPECT_EQ(req, Request{});
  EXPECT_TRUE(base::IsNotExist(err)) << err.message();
}

// The agent's files are read without ever waiting: anything but a small
// regular file is refused at once.
TEST_F(RequestFiles, OnlySmallRegularFilesAreRead) {
  for (const auto& odd : testsupport::OddFiles((1 << 20) + 1)) {
    std::string path = tmp_.Join(odd.kind);
    if (!odd.make(path)) continue;  // a device node needs root
    auto [req, err] = Read(path);
    EXPECT_EQ(req, Request{}) << odd.kind;
    EXPECT_EQ(err.message(), "open " + path + (odd.kind == "too big" ? ": file too large" : ": not a regular file"));
    EXPECT_EQ(ReadRestart(path), std::nullopt) << odd.kind;
    EXPECT_FALSE(ReadRevoked(path)) << odd.kind;
  }
}

TEST_F(RequestFiles, ReadRestartAndReadRevoked) {
  struct Case {
    const char* content;
    std::optional<base::Time> restart;
    std::optional<base::Time> revoked;
  };
  const base::Time t = T("2026-03-01T10:00:00Z");
  const Case cases[] = {
      {R"({"restart_requested_at":"2026-03-01T10:00:00Z","revoked_at":"2026-03-01T10:00:00Z","reason":"moved"})", t,
       t},
      {R"({"Restart_Requested_At":"2026-03-01T11:00:00+01:00","REVOKED_AT":"2026-03-01T10:00:00Z"})", t, t},
      // The zero time, no time, or a reason alone mean nothing was asked.
      {R"({"restart_requested_at":"0001-01-01T00:00:00Z","revoked_at":"0001-01-01T00:00:00Z"})", {}, {}},
      {R"({"reason":"moved to another site"})", {}, {}},
      {R"({"restart_requested_at":"2026-03-01T10:00","revoked_at":12})", {}, {}},
      {R"({"restart_requested_at":"2026-03-01T10)", {}, {}},
      {nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string path = file(c.content);
    EXPECT_EQ(ReadRestart(path), c.restart);
    auto rev = ReadRevoked(path);
    EXPECT_EQ(rev ? std::optional(rev->RevokedAt) : std::nullopt, c.revoked);
  }
  auto rev = ReadRevoked(file(R"({"revoked_at":"2026-03-01T10:00:00Z","reason":"moved"})"));
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->Reason, "moved");
}

}  // namespace
}  // namespace updatereq
