/*
 * Drives KeyClient against fakes::KeyService, a fake backend that records each call with its
 * target, headers, body and status and lets a test script a reply per function name. The tests
 * cover the shape of both requests, how each status maps to a result, the 64 KiB reply cap, a
 * refused project URL, a canceled context and token reuse under a FakeClock.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "launcher/tunnel/tunnel.h"
#include "tests/fakes/key_service.h"

namespace tunnel {
namespace {

// The password holds a quote and angle brackets to check how the sign-in body is escaped.
creds::Device Login(std::string url) {
  return {.ProductionID = "prod-1",
          .EdgePCID = "pc-1",
          .SupabaseURL = std::move(url),
          .AnonKey = "anon-key-123",
          .Email = "pc-1@devices.example",
          .Password = "pa\"ss<word>"};
}

TEST(KeyClient, SignsInThenFetchesTheKeyUnderTheToken) {
  fakes::KeyService svc(Login(""));
  svc.SetKey("tskey-auth-abc");
  // Trailing slashes on the project URL must not double the path separator.
  for (std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    // The service is shared across suffixes, so calls are counted from this iteration's start;
    // each fresh KeyClient makes exactly one sign-in and one key call.
    size_t before = svc.Calls().size();
    KeyClient kc(Login(svc.URL() + suffix));
    auto key = kc.Fetch(base::Context());
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(*key, "tskey-auth-abc");

    auto calls = svc.Calls();
    ASSERT_EQ(calls.size(), before + 2);
    const auto& signIn = calls[before];
    EXPECT_EQ(signIn.target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(signIn.apikey, "anon-key-123");
    EXPECT_EQ(signIn.authorization, "");
    EXPECT_EQ(signIn.contentType, "application/json");
    EXPECT_EQ(signIn.body, R"({"email":"pc-1@devices.example","password":"pa\"ss\u003cword\u003e"})");
    EXPECT_EQ(signIn.status, 200);
    const auto& rpc = calls[before + 1];
    EXPECT_EQ(rpc.target, "/rest/v1/rpc/device_tunnel_key");
    EXPECT_EQ(rpc.apikey, "anon-key-123");
    EXPECT_TRUE(rpc.authorization.starts_with("Bearer fake-token-")) << rpc.authorization;
    EXPECT_EQ(rpc.contentType, "application/json");
    EXPECT_EQ(rpc.body, "{}");
    EXPECT_EQ(rpc.status, 200);
  }
}

// Each case scripts the service, runs one Fetch on a fresh client and checks the key or error
// text, whether the error is ErrNoPreAuthKey, and the number of calls.
TEST(KeyClient, DecidesOnTheStatuses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fakes::KeyReply>> script;
    std::string key;            // what the service holds
    std::string password;       // "" for the right one
    std::string want;           // the key, or the error text
    bool noKey = false;         // the error is ErrNoPreAuthKey
    // Sign-in plus one key call; a failed sign-in stops after one.
    size_t calls = 2;
  };
  // In "keys in any case" the expected key comes from "AUTH_KEY" under a 201, so the decoder must
  // match member names regardless of case, skip unknown members and take any 2xx.
  const Case cases[] = {
      {"sign-in refused", {{"token", {400, R"({"error":"invalid_grant"})"}}}, "k", "", "tunnel: device sign-in failed: HTTP 400", false, 1},
      {"wrong password", {}, "k", "wrong", "tunnel: device sign-in failed: HTTP 400", false, 1},
      {"sign-in without a token", {{"token", {200, R"({"token_type":"bearer"})"}}}, "k", "", "tunnel: device sign-in failed: HTTP 200", false, 1},
      {"sign-in server error", {{"token", {502, "bad gateway"}}}, "k", "", "tunnel: device sign-in failed: HTTP 502", false, 1},
      {"not allowed", {{"device_tunnel_key", {403, R"({"message":"revoked"})"}}}, "k", "",
       "tunnel: not allowed (tunnels off for this production, or the PC was revoked)"},
      {"no key yet", {}, "", "", "tunnel: no pre-auth key for this PC yet", true},
      {"conflict", {{"device_tunnel_key", {409, "{}"}}}, "k", "", "tunnel: no pre-auth key for this PC yet", true},
      {"server error", {{"device_tunnel_key", {500, R"({"auth_key":"k"})"}}}, "k", "", "tunnel: device_tunnel_key: HTTP 500"},
      {"empty key", {{"device_tunnel_key", {200, R"({"auth_key":""})"}}}, "k", "", "tunnel: device_tunnel_key: HTTP 200"},
      {"no key member", {{"device_tunnel_key", {200, R"({"key":"k"})"}}}, "k", "", "tunnel: device_tunnel_key: HTTP 200"},
      {"keys in any case", {{"device_tunnel_key", {201, R"({"AUTH_KEY":"tskey-x","other":1})"}}}, "k", "", "tskey-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::KeyService svc(Login(""));
    svc.SetKey(c.key);
    for (const auto& [fn, reply] : c.script) svc.Script(fn, reply);
    creds::Device d = Login(svc.URL());
    // An empty case password keeps the right one from Login.
    if (!c.password.empty()) d.Password = c.password;
    auto got = KeyClient(d).Fetch(base::Context());
    if (got.has_value()) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      // Checks identity, not just text: only the no-key cases must match the sentinel.
      EXPECT_EQ(base::Is(got.error(), ErrNoPreAuthKey), c.noKey);
    }
    EXPECT_EQ(svc.Calls().size(), c.calls);
  }
}

// Checks that the decoder's own error is returned and that a reply is cut at 65536 bytes: exactly
// that many decode, one more does not.
TEST(KeyClient, A2xxReplyIsDecodedFromAtMost64KiB) {
  auto withLength = [](size_t n) {
    std::string head = R"({"auth_key":"tskey-long","pad":")";
    // The head is 32 bytes and the tail 2, so n = 65536 gets 65502 'x's; n must exceed 34.
    std::string body = head + std::string(n - head.size() - 2, 'x') + "\"}";
    EXPECT_EQ(body.size(), n);
    return body;
  };
  struct Case {
    const char* name;
    const char* fn;
    std::string body;
  };
  const Case cases[] = {
      {"sign-in not JSON", "token", "<html>welcome</html>"},
      {"key not JSON", "device_tunnel_key", "tskey-plain"},
      {"key reply one byte too long", "device_tunnel_key", withLength(65537)},
      {"key reply of 100 kB", "device_tunnel_key", withLength(100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::KeyService svc(Login(""));
    svc.SetKey("k");
    svc.Script(c.fn, {200, c.body});
    auto got = KeyClient(Login(svc.URL())).Fetch(base::Context());
    ASSERT_FALSE(got.has_value());
    // The decoder's own error, not an HTTP status error.
    base::json::Document doc;
    // The expected text comes from parsing the same first 65536 bytes, tying the error to the
    // decoder rather than to fixed text.
    EXPECT_EQ(got.error().message(), doc.Parse(std::string_view(c.body).substr(0, 65536)).message());
    EXPECT_FALSE(got.error().message().starts_with("tunnel:"));
  }

  // No SetKey: the scripted reply supplies the key.
  fakes::KeyService svc(Login(""));
  svc.Script("device_tunnel_key", {200, withLength(65536)});
  auto got = KeyClient(Login(svc.URL())).Fetch(base::Context());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "tskey-long");
}

// Each URL must be refused before any request; the error names the URL after Fetch has trimmed one
// trailing slash.
TEST(KeyClient, RefusesAProjectURLThatMayNotBeUsed) {
  for (std::string url : {"http://backend.example", "http://10.0.0.1:8080/", "backend.example"}) {
    SCOPED_TRACE(url);
    std::string trimmed = url.back() == '/' ? url.substr(0, url.size() - 1) : url;
    auto got = KeyClient(Login(url)).Fetch(base::Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("netutil: \"" + trimmed + "\" ")) << got.error().message();
  }
}

TEST(KeyClient, TransportFailuresComeBackUnchanged) {
  fakes::KeyService svc(Login(""));
  svc.SetKey("k");
  // The context is canceled before Fetch, so the transport fails at once and the fake records no
  // call.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto got = KeyClient(Login(svc.URL())).Fetch(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_TRUE(svc.Calls().empty());
}

// A PC that waits for its key asks every minute; it signs in again only when
// the token the last sign-in gave is close to its end (3600 s from the fake).
TEST(KeyClient, KeepsTheTokenUntilShortlyBeforeItEnds) {
  fakes::KeyService svc(Login(""));
  // The fake clock lets steady time advance without waiting, which is what the token's kept life
  // is measured on.
  auto clock = std::make_shared<base::FakeClock>();
  KeyClient kc(Login(svc.URL()), {.Clock = clock});
  auto count = [&](const char* function) {
    size_t n = 0;
    for (const auto& c : svc.Calls()) n += c.function == function;
    return n;
  };
  // An hour of passes a minute apart, no key yet: one sign-in, not sixty
  // (before, every pass signed in).
  for (int pass = 0; pass < 60; ++pass) {
    auto got = kc.Fetch(base::Context());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNoPreAuthKey)) << got.error().message();
    clock->Advance(std::chrono::seconds(54));  // 54 min in all: inside the token's 55
  }
  EXPECT_EQ(count("token"), 1u);
  EXPECT_EQ(count("device_tunnel_key"), 60u);
  // This makes 3300 s since the sign-in, equal to tokenUntil_; the strict < check fails, so the
  // next Fetch signs in again.
  clock->Advance(std::chrono::minutes(1));  // 5 minutes before its end
  ASSERT_FALSE(kc.Fetch(base::Context()));
  EXPECT_EQ(count("token"), 2u);

  // The backend no longer takes the kept token: a new sign-in at once.
  svc.SetKey("tskey-auth-late");
  // Only the first key call gets the 401, as the expected key shows: the kept token is refused,
  // dropped, and the retry signs in once more.
  svc.Script("device_tunnel_key", {401, R"({"message":"JWT expired"})"});
  auto got = kc.Fetch(base::Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "tskey-auth-late");
  EXPECT_EQ(count("token"), 3u);
  auto calls = svc.Calls();
  // The refused call and the retry sit on either side of the new sign-in, so their bearers must
  // differ.
  EXPECT_NE(calls[calls.size() - 1].authorization, calls[calls.size() - 3].authorization);

  // A refused kept token is not used again either; a fresh one refused is an error.
  svc.Script("device_tunnel_key", {403, "{}"});
  EXPECT_EQ(kc.Fetch(base::Context()).error().message(),
            "tunnel: not allowed (tunnels off for this production, or the PC was revoked)");
  svc.Script("device_tunnel_key", {401, "{}"});
  EXPECT_EQ(kc.Fetch(base::Context()).error().message(), "tunnel: device_tunnel_key: HTTP 401");
  EXPECT_EQ(count("token"), 4u);
  EXPECT_TRUE(kc.Fetch(base::Context()));
  EXPECT_EQ(count("token"), 5u);
}

}  // namespace
}  // namespace tunnel
