/*
 * Tests pair::Client against a fake pairing service whose clock follows the test's FakeClock.
 * ClientTest points the client at the fake with the shared key and clock. Waiter runs Wait on a
 * thread of its own so the test thread can step time. poll() waits until that thread sleeps on the
 * clock, checks the delay it chose, scripts the next reply and advances the clock. The Start tests
 * check the request and how each reply is read; the Wait tests check back-off, outcomes, expiry
 * and cancellation.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "launcher/pair/pair.h"
#include "tests/fakes/pairing_service.h"

namespace {

using namespace std::chrono_literals;

// The fake accepts only this key; StartWithoutAReply shows that any other key gets a 401.
constexpr const char* kKey = "sb_publishable_test-key";

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // Service time reads the test's clock, so both sides agree unless a test shifts the service's
    // clock with SetClock.
    svc.SetClock([c = clock] { return c->Now(); });
    // Trailing slashes must not change the address.
    client.URL = svc.URL() + "//";
    client.AnonKey = kKey;
    client.Clock = clock;
  }

  // A failed Start fails the test but still returns an empty Code, so the caller can carry on.
  pair::Code start() {
    auto code = client.Start(base::Context(), pair::Machine{});
    EXPECT_TRUE(code.has_value()) << code.error().message();
    return code.value_or(pair::Code{});
  }

  // Runs Wait in a task of its own; the destructor cancels and joins it.
  class Waiter {
   public:
    Waiter(const pair::Client& c, pair::Code code) {
      auto [ctx, cancel] = base::WithCancel(base::Context());
      cancel_ = cancel;
      // The thread holds c by reference, so the client must outlive the Waiter; out_ is written
      // only on that thread and read only after get() has joined it.
      thread_ = std::jthread([this, &c, ctx, code] { out_ = c.Wait(ctx, code); });
    }
    // cancel_ runs in the destructor body, before thread_ is destroyed and joined, so a Wait that
    // is still pausing ends instead of blocking the join.
    ~Waiter() { cancel_(); }
    void cancel() { cancel_(); }
    // Call at most once: a second join on the already joined thread throws.
    base::Result<pair::Login> get() {
      thread_.join();
      return *out_;
    }

   private:
    base::CancelFunc cancel_;
    std::optional<base::Result<pair::Login>> out_;
    // Declared last so it is destroyed first, joining the thread while out_, which the thread
    // writes, still exists.
    std::jthread thread_;
  };

  // The waiting task's next poll is due in `expect`: let it happen, answered
  // with reply when one is given. (The previous poll is over once the task
  // waits on the clock again.)
  void poll(base::Duration expect, std::optional<fakes::PairingReply> reply = std::nullopt) {
    // Returns once the task is again waiting on the clock, which means any earlier poll has
    // finished.
    clock->BlockUntil(1);
    // NextIn is the pause Wait picked, so this is how the tests observe its back-off.
    ASSERT_EQ(clock->NextIn(), expect);
    // The reply must be scripted before Advance, because advancing ends the pause and sends the
    // poll.
    if (reply) svc.Script("pair-poll", *reply);
    clock->Advance(expect);
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  fakes::PairingService svc{kKey};
  pair::Client client;
};

TEST_F(ClientTest, StartSendsTheMachineWithTheKeyAndReadsTheCode) {
  pair::Adapter wired;
  wired.Name = "Ethernet <lab> & co";
  wired.MAC = "00:1a:2b:3c:4d:5e";
  wired.VLAN = 20;
  wired.IP = "192.168.20.15/24";
  wired.Up = true;
  pair::Adapter wireless;
  wireless.Name = "wlan0";
  wireless.WiFi = true;

  struct Case {
    pair::Machine machine;
    std::string body;
  } cases[] = {
      {pair::Machine{.Hostname = "pc-01", .OS = "Debian GNU/Linux 12", .LauncherVersion = "0.1.0",
                     .Adapters = {wired, wireless}},
       R"({"machine":{"hostname":"pc-01","os":"Debian GNU/Linux 12","launcher_version":"0.1.0","adapters":[)"
       R"({"name":"Ethernet \u003clab\u003e \u0026 co","mac":"00:1a:2b:3c:4d:5e","vlan":20,"ip":"192.168.20.15/24","up":true,"wifi":false},)"
       R"({"name":"wlan0","mac":"","vlan":0,"ip":"","up":false,"wifi":true}]}})"},
      {pair::Machine{}, R"({"machine":{"hostname":"","os":"","launcher_version":"","adapters":[]}})"},
  };
  svc.SetLifetime(10min);
  // These settings are what the expiry and interval checks below expect: now plus 10 minutes, and
  // 5.
  svc.SetPollInterval(5);
  for (const auto& c : cases) {
    auto code = client.Start(base::Context(), c.machine);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(code->Code, svc.Codes().back());
    EXPECT_EQ(code->PollToken, svc.TokenOf(code->Code));
    EXPECT_EQ(code->ExpiresAt, clock->Now().Add(10min));
    EXPECT_EQ(code->PollInterval, 5);

    auto call = svc.Calls().back();
    EXPECT_EQ(call.function, "pair-start");
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.apikey, kKey);
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(call.contentType, "application/json");
  }
}

TEST_F(ClientTest, StartRepliesAndTheirOutcomes) {
  const std::string code = R"("code":"AB-CD","poll_token":"t1","expires_at":"2026-01-01T00:10:00Z")";
  const std::string full = "{" + code + R"(,"poll_interval_s":7})";
  const std::string big = "{" + code + R"(,"pad":")" + std::string(100'000, 'x') + R"("})";
  // Builds the expected text with the same decoder the client uses, so the cause matches exactly.
  auto decodeError = [](std::string_view body) {
    pair::Code c;
    return "pair: pair-start reply: " + base::json::DecodeInto(body, c).message();
  };
  struct Case {
    int status;
    std::string body;
    std::string err;       // "" for success
    int64_t interval = 0;  // on success
  } cases[] = {
      {201, full, "", 7},
      {201, "{" + code + "}", "", 3},
      {201, "{" + code + R"(,"poll_interval_s":0})", "", 3},
      {201, "{" + code + R"(,"poll_interval_s":-4})", "", 3},
      {200, full, "pair: pair-start: HTTP 200"},
      {201, R"({"code":"AB-CD","expires_at":"2026-01-01T00:10:00Z"})", "pair: pair-start: HTTP 201"},
      {201, R"({"poll_token":"t1","expires_at":"2026-01-01T00:10:00Z"})", "pair: pair-start: HTTP 201"},
      {429, "slow down", "pair: too many pairing codes right now"},
      {429, full, "pair: too many pairing codes right now"},
      {410, full, "pair: pair-start: HTTP 410"},
      {500, "<html>oops</html>", "pair: pair-start: HTTP 500"},
      {201, "<html>created</html>", decodeError("<html>created</html>")},
      {410, "gone", decodeError("gone")},
      {201, "{" + code + R"(,"poll_interval_s":2.5})", decodeError("{" + code + R"(,"poll_interval_s":2.5})")},
      {201, R"({"code":"AB-CD","poll_token":"t1","expires_at":"tomorrow"})",
       decodeError(R"({"code":"AB-CD","poll_token":"t1","expires_at":"tomorrow"})")},
      {201, big, decodeError(big.substr(0, 65536))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 80)));
    svc.Script("pair-start", {c.status, c.body});
    auto got = client.Start(base::Context(), pair::Machine{});
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Code, "AB-CD");
      EXPECT_EQ(got->PollToken, "t1");
      EXPECT_EQ(got->ExpiresAt.Format(), "2026-01-01T00:10:00Z");
      EXPECT_EQ(got->PollInterval, c.interval);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      // Only 429 matches ErrTooManyCodes, whatever the body says.
      EXPECT_EQ(base::Is(got.error(), pair::ErrTooManyCodes), c.status == 429);
    }
  }
}

// The service counts a code's life by its own clock; this PC's may be off by
// an hour either way. The expiry given back is on the client's clock.
TEST_F(ClientTest, StartCountsTheCodesLifeByTheServicesClock) {
  struct Case {
    base::Duration serviceAhead;
    bool date;
    base::Duration lifeHere;  // the code's life as this PC's clock sees it
  } cases[] = {
      {0s, true, 10min},     {-1h, true, 10min},         {-20min, true, 10min},
      {20min, true, 10min},  {1h, true, 10min},
      // Without a "Date" the service's "expires_at" is all there is.
      {0s, false, 10min},    {-20min, false, -10min},    {1h, false, 70min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("service ahead {}s, date {}", c.serviceAhead.count() / 1'000'000'000, c.date));
    svc.SetClock([clk = clock, d = c.serviceAhead] { return clk->Now().Add(d); });
    svc.SetDateHeader(c.date);
    pair::Code code = start();
    EXPECT_EQ(code.ExpiresAt, clock->Now().Add(c.lifeHere));
  }
  // A reply without "expires_at" stays expired.
  svc.SetDateHeader(true);
  // With no expires_at, Start leaves the expiry as the zero Time, because it shifts only a
  // non-zero expiry.
  svc.Script("pair-start", {201, R"({"code":"AB-CD","poll_token":"t1"})"});
  EXPECT_TRUE(start().ExpiresAt.IsZero());
}

TEST_F(ClientTest, StartWithoutAReply) {
  // Refused before anything is sent.
  pair::Client plain = client;
  plain.URL = "http://backend.example";
  auto refused = plain.Start(base::Context(), pair::Machine{});
  ASSERT_FALSE(refused.has_value());
  // netutil::CheckURL rejects the plain http URL before anything is sent.
  EXPECT_EQ(refused.error().message(), R"(netutil: "http://backend.example" must use https)");

  // The HTTP client's error comes back as it is.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = client.Start(ctx, pair::Machine{});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(),
            fmt::format(R"(Post "{}/functions/v1/pair-start": context canceled)", svc.URL()));
  // The HTTP client's error wraps ErrCanceled, and Start passes it on unchanged.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  // A wrong key is the service's 401.
  pair::Client wrong = client;
  wrong.AnonKey = "other";
  auto denied = wrong.Start(base::Context(), pair::Machine{});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "pair: pair-start: HTTP 401");
  // A refused request creates no code.
  EXPECT_TRUE(svc.Codes().empty());
}

TEST_F(ClientTest, WaitBacksOffOnTransientFailuresAndResetsOnAPlainReply) {
  svc.SetPollInterval(3);
  pair::Code code = start();
  Waiter w(client, code);

  // Trace with a base interval of 3: the 500 doubles the pause to 6, and the 429 doubles it to 12.
  poll(3s, fakes::PairingReply{500, "down"});
  poll(6s, fakes::PairingReply{429, "slow down"});
  // The non-JSON 410 fails to decode, so it counts as a transient failure and the pause grows to
  // 24.
  poll(12s, fakes::PairingReply{410, "<html>gone</html>"});  // not JSON: no verdict on the code
  // With no script, the fake answers "not yet", which puts the pause back to the base of 3.
  poll(24s);                                                  // pending
  poll(3s, fakes::PairingReply{200, R"({"status":"Paired","password":"x"})"});  // not the word "paired"
  // The truncated JSON fails to decode, so the next pause doubles to 6.
  poll(3s, fakes::PairingReply{200, "{\"status\":"});                         // cut off
  // Waits until the truncated poll is over before using the code, so that the login comes with the
  // next poll.
  clock->BlockUntil(1);
  ASSERT_TRUE(svc.Use(code.Code, creds::Device{.ProductionID = "prod-1",
                                                .EdgePCID = "edge-1",
                                                .SupabaseURL = "https://elsewhere.example",
                                                .AnonKey = "device-anon",
                                                .Email = "edge-1@devices.example",
                                                .Password = "pw"}));
  poll(6s);

  auto got = w.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Device, (creds::Device{.ProductionID = "prod-1",
                                        .EdgePCID = "edge-1",
                                        .SupabaseURL = svc.URL(),
                                        .AnonKey = "device-anon",
                                        .Email = "edge-1@devices.example",
                                        .Password = "pw"}));
  EXPECT_EQ(got->TunnelAuthKey, "");
  auto polls = svc.Calls("pair-poll");
  // One poll for each of the seven poll() calls: 3, 6, 12, 24, 3, 3 and 6 seconds.
  ASSERT_EQ(polls.size(), 7u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.body, R"({"poll_token":")" + code.PollToken + R"("})");
    EXPECT_EQ(p.authorization, std::string("Bearer ") + kKey);
  }
}

TEST_F(ClientTest, WaitBackOffNeverExceedsAMinute) {
  struct Case {
    int64_t interval;
    std::vector<base::Duration> delays;
  } cases[] = {
      {3, {3s, 6s, 12s, 24s, 48s, 60s, 60s}},
      {40, {40s, 60s, 60s}},
      {90, {90s, 60s, 60s}},
  };
  svc.SetLifetime(1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    svc.SetPollInterval(c.interval);
    pair::Code code = start();
    Waiter w(client, code);
    // One 500 reply is scripted for each poll, so the back-off never resets.
    svc.Script("pair-poll", {500, ""}, static_cast<int>(c.delays.size()));
    for (auto d : c.delays) poll(d);
    // Cancels while the task pauses after its last poll, so it ends with the context's error
    // rather than a reply.
    clock->BlockUntil(1);
    w.cancel();
    EXPECT_TRUE(base::Is(w.get().error(), base::ErrCanceled));
  }
}

TEST_F(ClientTest, WaitOutcomesOfOnePoll) {
  const creds::Device full{.ProductionID = "prod-1",
                           .EdgePCID = "edge-1",
                           .SupabaseURL = "https://elsewhere.example",
                           .AnonKey = "device-anon",
                           .Email = "edge-1@devices.example",
                           .Password = "pw",
                           .StageID = "stage-9",
                           .Name = "Gate A"};
  creds::Device noPassword = full;
  noPassword.Password = "";
  creds::Device noURL = full;
  noURL.SupabaseURL = "";
  creds::Device want = full;
  want.SupabaseURL = svc.URL();

  struct Case {
    std::string name;
    std::optional<fakes::PairingReply> reply;  // else the code is used with login and key
    creds::Device login;
    std::string key;
    std::string err;     // "" for success
    std::string reason;  // of a gone code
  } cases[] = {
      {"410 with a word", fakes::PairingService::Gone("revoked"), {}, "", "pair: code revoked", "revoked"},
      {"410 without a word", fakes::PairingReply{410, "{}"}, {}, "", "pair: code expired", "expired"},
      {"404", fakes::PairingReply{404, R"({"error":"unknown poll token"})"}, {}, "", "pair: code unknown", "unknown"},
      {"403", fakes::PairingReply{403, "{}"}, {}, "", "pair: pair-poll: HTTP 403", ""},
      {"paired without password", std::nullopt, noPassword, "", "creds: incomplete device credentials", ""},
      {"paired with key", std::nullopt, full, "tskey-auth-1", "", ""},
      {"paired without supabase_url", std::nullopt, noURL, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair::Code code = start();
    if (c.reply) svc.Script("pair-poll", *c.reply);
    else ASSERT_TRUE(svc.Use(code.Code, c.login, c.key));
    Waiter w(client, code);
    poll(3s);
    auto got = w.get();
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Device, want);
      EXPECT_EQ(got->TunnelAuthKey, c.key);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(base::Is(got.error(), pair::ErrCodeGone), !c.reason.empty());
    // As returns null for errors without a GoneError detail, which is why those cases expect an
    // empty reason.
    auto* gone = base::As<pair::GoneError>(got.error());
    EXPECT_EQ(gone ? gone->Reason : "", c.reason);
  }
}

TEST_F(ClientTest, WaitEndsAtExpiryByTheLocalClockWithoutPolling) {
  pair::Code past = start();
  // Before(now) is false when the expiry is exactly now, so Wait ends before it ever pauses.
  past.ExpiresAt = clock->Now();
  pair::Code never = start();
  never.ExpiresAt = base::Time();  // no "expires_at" in the reply

  for (const auto& code : {past, never}) {
    auto got = client.Wait(base::Context(), code);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "pair: code expired");
    EXPECT_TRUE(base::Is(got.error(), pair::ErrCodeGone));
    const auto* gone = base::As<pair::GoneError>(got.error());
    ASSERT_NE(gone, nullptr);
    // Neither code was ever polled, so both errors are marked Unpolled.
    EXPECT_TRUE(gone->Unpolled);
  }
  EXPECT_TRUE(svc.Calls("pair-poll").empty());

  // Run out after a poll: not so.
  svc.SetLifetime(5s);
  // With a 5 second life and 3 second polls, the code runs out after the first poll, so the error
  // is not marked Unpolled however the second round ends.
  Waiter w(client, start());
  poll(3s);
  poll(3s);
  auto got = w.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "pair: code expired");
  const auto* gone = base::As<pair::GoneError>(got.error());
  ASSERT_NE(gone, nullptr);
  EXPECT_FALSE(gone->Unpolled);
}

TEST_F(ClientTest, WaitEndsWithItsContextAndLeavesNoTimer) {
  Waiter w(client, start());
  clock->BlockUntil(1);
  w.cancel();
  auto got = w.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  // Sleep withdraws its timer when the context ends, so the cancelled wait leaves nothing pending
  // on the clock.
  EXPECT_EQ(clock->Pending(), 0u);
  EXPECT_TRUE(svc.Calls("pair-poll").empty());
}

}  // namespace
