/*
 * Tests the credential record against a real secret file in a temporary folder: which fields
 * Validate needs, the exact JSON Save writes, that a refused Save changes no file, how leniently
 * Load reads keys, and that secret-store errors pass through. The fixture points the secret
 * store's host key into the temporary folder and restores the previous path afterwards.
 */
#include "shared/creds/creds.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "shared/secretstore/secretstore.h"
#include "tests/support/temp_dir.h"

namespace creds {
namespace {

namespace fs = std::filesystem;

Device Full() {
  return {.ProductionID = "prod-1",
          .EdgePCID = "edge-7",
          .SupabaseURL = "https://backend.example",
          .AnonKey = "anon",
          .Email = "edge-7@devices.example",
          .Password = "p&ss<word>",
          .StageID = "stage-3",
          .Name = "Front of house"};
}

// A temporary folder with its own host key.
class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The host key path is global to the secret store, so it is kept here and put back in TearDown
    // for the tests that follow.
    saved_key_path_ = secretstore::HostKeyPath();
    secretstore::SetHostKeyPath(base::JoinPath(dir_, "hostkey/host.key"));
    path_ = base::JoinPath(dir_, "data/device.cred");
  }
  void TearDown() override { secretstore::SetHostKeyPath(saved_key_path_); }

  // The JSON text inside the secret file.
  std::string Stored() const {
    // Reads through the secret store, so the comparison sees the JSON inside the file, not the
    // file's own bytes.
    auto text = secretstore::File{path_}.Load();
    EXPECT_TRUE(text) << text.error().message();
    return text.value_or("");
  }
  // Writes JSON straight into the secret file, bypassing Save's check, so that incomplete or
  // malformed records can be tested on Load.
  void Store(std::string_view json) const { ASSERT_FALSE(secretstore::File{path_}.Save(json)); }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::string saved_key_path_;
};

TEST(DeviceValidate, RequiresTheSixLoginFields) {
  EXPECT_FALSE(Full().Validate());
  Device noOptional = Full();
  noOptional.StageID.clear();
  noOptional.Name.clear();
  EXPECT_FALSE(noOptional.Validate());

  // Pointers to members clear each required field in turn, one at a time, on a fresh full record.
  for (auto field : {&Device::ProductionID, &Device::EdgePCID, &Device::SupabaseURL, &Device::AnonKey, &Device::Email,
                     &Device::Password}) {
    Device d = Full();
    (d.*field).clear();
    EXPECT_EQ(d.Validate().message(), "creds: incomplete device credentials");
  }
  // Nothing but presence is checked.
  Device odd = Full();
  odd.SupabaseURL = "not a url";
  EXPECT_FALSE(odd.Validate());
}

TEST_F(CredsTest, SaveWritesCompactJsonInFieldOrderAndLoadsBack) {
  ASSERT_FALSE(Save(path_, Full()));
  EXPECT_EQ(Stored(),
            R"({"production_id":"prod-1","edge_pc_id":"edge-7","supabase_url":"https://backend.example",)"
            R"("anon_key":"anon","email":"edge-7@devices.example","password":"p\u0026ss\u003cword\u003e",)"
            R"("stage_id":"stage-3","name":"Front of house"})");
  auto back = Load(path_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Full());
}

TEST_F(CredsTest, EmptyOptionalMembersAreLeftOut) {
  Device d = Full();
  d.StageID.clear();
  d.Name.clear();
  d.Password = "pw";
  ASSERT_FALSE(Save(path_, d));
  EXPECT_EQ(Stored(), R"({"production_id":"prod-1","edge_pc_id":"edge-7","supabase_url":"https://backend.example",)"
                      R"("anon_key":"anon","email":"edge-7@devices.example","password":"pw"})");
  EXPECT_EQ(Load(path_).value_or(Device{}), d);
}

TEST_F(CredsTest, IncompleteRecordIsRefusedAndTheFileKept) {
  ASSERT_FALSE(Save(path_, Full()));
  // The raw file bytes are compared before and after the refused Save.
  std::string before = base::ReadFile(path_).value();
  Device d = Full();
  d.Password.clear();
  EXPECT_EQ(Save(path_, d).message(), "creds: incomplete device credentials");
  EXPECT_EQ(base::ReadFile(path_).value(), before);

  // At a path with no file yet, the refused Save creates nothing.
  EXPECT_EQ(Save(base::JoinPath(dir_, "new.cred"), d).message(), "creds: incomplete device credentials");
  EXPECT_FALSE(fs::exists(base::JoinPath(dir_, "new.cred")));
}

TEST_F(CredsTest, ReadingIsLenient) {
  const std::string required = R"("edge_pc_id":"e","supabase_url":"u","anon_key":"k","email":"m","password":"p")";
  const Device plain{.ProductionID = "x", .EdgePCID = "e", .SupabaseURL = "u", .AnonKey = "k", .Email = "m", .Password = "p"};
  Device named = plain;
  named.Name = "n";
  const std::string incomplete = "creds: incomplete device credentials";
  struct Case {
    std::string json;
    std::string wantErr;  // empty: loads as want
    Device want;
  };
  // Keys match without regard to case, unknown members are skipped, a repeated key keeps its last
  // value, "null" decodes to an empty record that Validate then refuses, and a wrong type or
  // cut-off input gives the decoder's own message.
  const Case cases[] = {
      {R"({"Production_ID":"x",)" + required + "}", "", plain},
      {R"({"production_id":"x","extra":{"a":[1,2]},"unknown":7,)" + required + "}", "", plain},
      {R"({"production_id":"first","production_id":"x",)" + required + R"(,"NAME":"n"})", "", named},
      {R"({"production_id":"x","edge_pc_id":"e","supabase_url":"u","anon_key":"k","password":"p"})", incomplete},
      {R"({"production_id":"",)" + required + "}", incomplete},
      {"null", incomplete},
      {R"({"production_id":5,)" + required + "}",
       "json: cannot unmarshal number into field production_id of type string"},
      {R"({"production_id":"x")", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Store(c.json);
    auto got = Load(path_);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST_F(CredsTest, SecretStoreErrorsComeThroughUnchanged) {
  // No file has been saved yet, so the secret store's missing-secret error is expected.
  auto got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), secretstore::ErrNoSecret));

  fs::create_directories(fs::path(path_).parent_path());
  // Plain JSON without the secret file's framing is refused by the secret store before the decoder
  // sees it.
  ASSERT_FALSE(base::WriteFileAtomic(path_, "{\"production_id\":\"plain\"}"));
  got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secretstore: not a Halvora secret file");
}

}  // namespace
}  // namespace creds
