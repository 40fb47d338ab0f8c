/*
 * Tests the compiled-in key list: a dev build trusts only its own key, the ';' parser keeps order
 * and skips blanks, and one malformed key ends the process.
 */
#include "launcher/keys/keys.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "launcher/keys/buildinfo.h"

namespace keys {
namespace {

// The dev build trusts exactly the key pair the build made for it.
TEST(Keys, DevBuildTrustsItsOwnKey) {
  auto pub = base::ReadFile(HALVORA_DEV_PUB);
  ASSERT_TRUE(pub) << pub.error().message();
  auto want = release::ParsePublicKey(*pub);
  ASSERT_TRUE(want) << *pub;
  EXPECT_EQ(Trusted(), std::vector<release::PublicKey>{*want});
  EXPECT_TRUE(buildinfo::Version().ends_with("-dev"));
}

TEST(Keys, ParseListKeepsOrderAndSkipsEmptyEntries) {
  std::vector<uint8_t> a(32, 1), b(32, 2);
  std::string ta = release::FormatPublicKey(a), tb = release::FormatPublicKey(b);
  EXPECT_TRUE(parseList("").empty());
  EXPECT_TRUE(parseList(" ; ").empty());
  EXPECT_EQ(parseList(tb + ";" + ta), (std::vector<release::PublicKey>{b, a}));
  // parseList passes entries untrimmed, so this expects ParsePublicKey to accept a key text with a
  // space and a newline around it.
  EXPECT_EQ(parseList(" " + ta + "\n;;" + tb + ";"), (std::vector<release::PublicKey>{a, b}));
}

TEST(KeysDeathTest, BadKeyTextStopsTheProgram) {
  std::string good = release::FormatPublicKey(std::vector<uint8_t>(32, 1));
  // A good key before it does not help: one bad entry exits with code 1 and this text.
  EXPECT_EXIT(parseList(good + ";halvora-ed25519:AAAA"), ::testing::ExitedWithCode(1),
              "keys: bad compiled-in release key: release: not a halvora ed25519 public key\n");
}

}  // namespace
}  // namespace keys
