#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "launcher/pair/pair.h"
#include "tests/fakes/pairing_service.h"

namespace pair {
bool operator==(const State& a, const State& b) {
  return a.Code == b.Code && a.ExpiresAt == b.ExpiresAt && a.Status == b.Status && a.Error == b.Error;
}
void PrintTo(const State& s, std::ostream* os) {
  *os << "{Code " << s.Code << ", ExpiresAt " << s.ExpiresAt.Format() << ", Status " << s.Status << ", Error "
      << s.Error << "}";
}

// Reaches the session's test hook.
struct SessionTestPeer {
  static void OnOffer(Session& s, std::function<void(const std::function<void()>&)> f) { s.offered_ = std::move(f); }
};
}  // namespace pair

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "sb_publishable_test-key";
constexpr const char* kBusy = "Halvora is busy handing out codes. Trying again shortly.";
constexpr const char* kCantReach = "Can't reach Halvora. Check this PC's internet connection.";

const creds::Device kLogin{.ProductionID = "prod-1",
                           .EdgePCID = "edge-1",
                           .SupabaseURL = "https://elsewhere.example",
                           .AnonKey = "device-anon",
                           .Email = "edge-1@devices.example",
                           .Password = "pw",
                           .Name = "Gate A"};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    svc.SetClock([c = clock] { return c->Now(); });
    svc.SetPollInterval(3);
    auto client = std::make_shared<pair::Client>();
    client->URL = svc.URL();
    client->AnonKey = kKey;
    client->Clock = clock;
    session.Client = client;
    session.Machine = [this] {
      // Every code request is announced before it is made.
      EXPECT_EQ(session.State(), pair::State{.Status = "starting"});
      std::lock_guard lock(mu);
      ++machineCalls;
      cv.notify_all();
      return pair::Machine{.Hostname = "pc-01"};
    };
    session.Save = [this](const creds::Device& d) {
      // Not "paired" before the login is stored.
      EXPECT_NE(session.State().Status, "paired");
      std::lock_guard lock(mu);
      saved.push_back(d);
      cv.notify_all();
      return saveError;
    };
  }

  ~SessionTest() override {
    cancel();
    if (runner.joinable()) runner.join();
  }

  void run() {
    runner = std::jthread([this] { out = session.Run(ctx); });
  }
  base::Result<creds::Device> result() {
    runner.join();
    return *out;
  }

  // Blocks until the session has asked for its n-th code.
  void awaitRequest(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return machineCalls >= n; });
  }

  // A task waits on the clock (a retry, or the next poll); it is due in `expect`.
  void due(base::Duration expect) {
    // The limit only keeps a session that never waits from hanging the test.
    ASSERT_TRUE(clock->BlockUntilFor(1, 20s)) << "nothing waits on the clock";
    ASSERT_EQ(clock->NextIn(), expect);
  }

  // Blocks until the session no longer offers code.
  void awaitDropped(const std::string& code) {
    for (;;) {
      pair::State s = session.State();
      if (s.Status != "waiting" || s.Code != code) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  pair::State waiting(const std::string& code) {
    return pair::State{.Code = code, .ExpiresAt = clock->Now().Add(10min), .Status = "waiting"};
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  fakes::PairingService svc{kKey};
  pair::Session session;

  std::mutex mu;
  std::condition_variable cv;
  int machineCalls = 0;
  std::vector<creds::Device> saved;
  base::Error saveError;

  base::Context ctx;
  base::CancelFunc cancel = [] {};
  std::optional<base::Result<creds::Device>> out;
  std::jthread runner;

  void SetUp() override {
    auto [c, f] = base::WithCancel(base::Context());
    ctx = c;
    cancel = f;
  }
};

TEST_F(SessionTest, OffersACodeAndStoresTheLoginWhenItIsUsed) {
  EXPECT_EQ(session.State(), pair::State{});
  session.NewCode();  // no Run yet: nothing to remember

  struct Case {
    std::string key;
    bool keyStore;
    base::Error keyError;
    std::vector<std::string> keysStored;
    std::vector<std::string> log;
  } cases[] = {
      {"tskey-1", true, {}, {"tskey-1"}, {}},
      {"", true, {}, {}, {}},
      {"tskey-1", false, {}, {}, {}},
      {"tskey-1", true, base::Error("secretstore: disk full"), {"tskey-1"},
       {"pair: tunnel key not stored: secretstore: disk full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.keyStore ? " stored" : " no store"));
    std::vector<std::string> keys, log;
    session.SaveTunnelKey = nullptr;
    if (c.keyStore) {
      session.SaveTunnelKey = [&](const std::string& k) {
        keys.push_back(k);
        return c.keyError;
      };
    }
    base::SetLogSinkForTest([&](std::string_view line) { log.emplace_back(line); });
    saved.clear();
    SetUp();

    run();
    due(3s);
    std::string code = svc.Codes().back();
    EXPECT_EQ(session.State(), waiting(code));
    ASSERT_TRUE(svc.Use(code, kLogin, c.key));
    clock->Advance(3s);

    auto got = result();
    base::SetLogSinkForTest(nullptr);
    creds::Device want = kLogin;
    want.SupabaseURL = svc.URL();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(saved, std::vector<creds::Device>{want});
    EXPECT_EQ(keys, c.keysStored);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(session.State(), pair::State{.Status = "paired"});
  }
  EXPECT_EQ(svc.Codes().size(), 4u);  // one per pairing: the early NewCode was not kept
}

TEST_F(SessionTest, RetriesCodeRequestsAfterGrowingDelays) {
  svc.Script("pair-start", {500, "down"}, 7);
  svc.Script("pair-start", {429, "busy"}, 2);
  run();
  for (auto d : {1s, 2s, 4s, 8s, 16s, 32s, 60s}) {
    due(d);
    EXPECT_EQ(session.State(), (pair::State{.Status = "error", .Error = kCantReach}));
    clock->Advance(d);
  }
  for (auto d : {60s, 60s}) {
    due(d);
    EXPECT_EQ(session.State(), (pair::State{.Status = "error", .Error = kBusy}));
    clock->Advance(d);
  }
  due(3s);
  EXPECT_EQ(session.State(), waiting(svc.Codes().back()));
  EXPECT_EQ(svc.Calls("pair-start").size(), 10u);
}

TEST_F(SessionTest, NewCodeWhileOfferingReplacesTheCodeAtOnce) {
  svc.Script("pair-start", {500, "down"});
  run();
  due(1s);
  clock->Advance(1s);
  due(3s);
  std::string first = svc.Codes().back();

  svc.Script("pair-start", {500, "down"});
  session.NewCode();
  awaitRequest(3);
  // The dropped code's task ended before the next request: nothing of it is
  // left waiting, and it never polls again.
  due(1s);  // the delay starts again at 1 s
  EXPECT_EQ(session.State(), (pair::State{.Status = "error", .Error = kCantReach}));
  clock->Advance(1s);
  due(3s);
  std::string second = svc.Codes().back();
  EXPECT_NE(second, first);
  EXPECT_EQ(session.State(), waiting(second));
  clock->Advance(3s);
  due(3s);

  auto polls = svc.Calls("pair-poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].pollToken, svc.TokenOf(second));
}

TEST_F(SessionTest, NewCodeWhileNotOfferingIsRememberedOnce) {
  svc.Script("pair-start", {429, "busy"});
  run();
  due(1s);
  session.NewCode();
  session.NewCode();
  session.NewCode();
  clock->Advance(1s);

  // The first code is dropped as soon as it is offered; the second stays.
  awaitRequest(3);
  due(3s);
  ASSERT_EQ(svc.Codes().size(), 2u);
  EXPECT_EQ(session.State(), waiting(svc.Codes()[1]));
  clock->Advance(3s);
  due(3s);
  EXPECT_EQ(svc.Codes().size(), 2u);
  EXPECT_EQ(svc.Calls("pair-poll").size(), 1u);
}

TEST_F(SessionTest, AGoneCodeIsReplacedWithoutDelay) {
  svc.SetLifetime(5s);
  run();
  due(3s);
  std::string first = svc.Codes().back();
  clock->Advance(3s);  // pending
  due(3s);
  clock->Advance(3s);  // the service: expired
  awaitRequest(2);
  due(3s);  // straight to the next code's first poll, no retry delay
  EXPECT_EQ(session.State(), (pair::State{.Code = svc.Codes().back(),
                                          .ExpiresAt = clock->Now().Add(5s),
                                          .Status = "waiting"}));
  EXPECT_NE(svc.Codes().back(), first);

  // A 404 or 410 from the service counts the same.
  svc.Script("pair-poll", fakes::PairingService::Gone("used"));
  clock->Advance(3s);
  awaitRequest(3);
  svc.Script("pair-poll", {404, "{}"});
  due(3s);
  clock->Advance(3s);
  awaitRequest(4);
  due(3s);
  EXPECT_EQ(svc.Codes().size(), 4u);
  EXPECT_EQ(session.State().Status, "waiting");
}

TEST_F(SessionTest, FailuresThatEndPairing) {
  struct Case {
    std::string name;
    base::Error saveError;
    std::optional<fakes::PairingReply> poll;  // else the code is used
    std::string err;
    std::string shown;
  } cases[] = {
      {"login not stored", base::Error("secretstore: disk full"), std::nullopt, "secretstore: disk full",
       "Paired, but the login could not be saved: secretstore: disk full"},
      {"poll refused", {}, fakes::PairingReply{403, "{}"}, "pair: pair-poll: HTTP 403", "pair: pair-poll: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    saveError = c.saveError;
    run();
    due(3s);
    if (c.poll) svc.Script("pair-poll", *c.poll);
    else svc.Use(svc.Codes().back(), kLogin);
    clock->Advance(3s);
    auto got = result();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(session.State(), (pair::State{.Status = "error", .Error = c.shown}));
    session.NewCode();  // after Run: no effect
    EXPECT_EQ(session.State(), (pair::State{.Status = "error", .Error = c.shown}));
  }
}

TEST_F(SessionTest, CancellingWhileOfferingKeepsTheCodeShown) {
  run();
  due(3s);
  pair::State shown = session.State();
  cancel();
  auto got = result();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(session.State(), shown);
  EXPECT_EQ(shown.Status, "waiting");
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(clock->Pending(), 0u);
}

// A new-code request and a just-received login meet: the login was handed out
// and won't come again, so it is kept.
TEST_F(SessionTest, ALoginReceivedAsTheCodeIsDroppedIsKept) {
  bool once = false;
  pair::SessionTestPeer::OnOffer(session, [&](const std::function<void()>& settle) {
    if (once) return;
    once = true;
    ASSERT_TRUE(svc.Use(svc.Codes().back(), kLogin, "tskey-1"));
    session.NewCode();
    clock->BlockUntil(1);
    clock->Advance(3s);
    settle();  // the login is in; the request is waiting too
  });
  std::vector<std::string> keys;
  session.SaveTunnelKey = [&](const std::string& k) {
    keys.push_back(k);
    return base::Error();
  };
  run();
  {
    // Either the login is stored, or (wrongly) another code is asked for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !saved.empty() || machineCalls >= 2; });
  }
  cancel();
  auto got = result();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ProductionID, "prod-1");
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(keys, std::vector<std::string>{"tskey-1"});
  EXPECT_EQ(session.State(), pair::State{.Status = "paired"});
  EXPECT_EQ(svc.Codes().size(), 1u);
}

// "New code" pressed while a poll is under way: the poll is let finish, and
// a login in its answer is stored (the service hands it out only once); a
// plain "not yet" drops the code at once.
TEST_F(SessionTest, APollUnderWayFinishesWhenANewCodeIsAskedFor) {
  for (bool used : {true, false}) {
    SCOPED_TRACE(used ? "the answer carries the login" : "not yet");
    SetUp();
    saved.clear();
    int calls = machineCalls;
    run();
    due(3s);
    std::string code = svc.Codes().back();
    if (used) {
      ASSERT_TRUE(svc.Use(code, kLogin));
    }
    svc.HoldPolls();
    clock->Advance(3s);
    svc.AwaitHeldPolls(1);  // decided (the login handed out), not yet answered
    session.NewCode();
    awaitDropped(code);  // the request is taken
    svc.ReleasePolls();

    if (used) {
      {
        // Either the login is stored, or (wrongly) another code is asked for.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !saved.empty() || machineCalls > calls + 1; });
      }
      cancel();
      auto got = result();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->ProductionID, "prod-1");
      EXPECT_EQ(saved.size(), 1u);
      EXPECT_EQ(session.State(), pair::State{.Status = "paired"});
      EXPECT_EQ(svc.Codes().back(), code);
    } else {
      awaitRequest(calls + 2);
      due(3s);  // the next code's first poll: no retry delay before it
      EXPECT_NE(svc.Codes().back(), code);
      EXPECT_EQ(session.State(), waiting(svc.Codes().back()));
      cancel();
      EXPECT_FALSE(result().has_value());
      EXPECT_EQ(svc.Calls("pair-poll").back().pollToken, svc.TokenOf(code));
    }
  }
}

// Whatever this PC's clock says, a code lives as long as the service gives
// it: one code request, and pairing goes through.
TEST_F(SessionTest, PairsWithThisPCsClockAnHourOff) {
  for (base::Duration serviceAhead : std::vector<base::Duration>{-1h, -20min, 0min, 20min, 1h}) {
    SCOPED_TRACE(fmt::format("service ahead by {} min", serviceAhead.count() / 60'000'000'000));
    SetUp();
    int starts = static_cast<int>(svc.Calls("pair-start").size());
    svc.SetClock([c = clock, serviceAhead] { return c->Now().Add(serviceAhead); });
    run();
    due(3s);
    std::string code = svc.Codes().back();
    EXPECT_EQ(session.State(), waiting(code));
    clock->Advance(3s);  // pending
    due(3s);
    ASSERT_TRUE(svc.Use(code, kLogin));
    clock->Advance(3s);
    auto got = result();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(svc.Calls("pair-start").size(), static_cast<size_t>(starts + 1));
  }
}

// A code that is gone before its first poll (judged by this PC's clock when
// the service sends no "Date", or handed out without "expires_at") is
// replaced only after the growing retry delay.
TEST_F(SessionTest, ACodeGoneBeforeItsFirstPollIsReplacedAfterADelay) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  } cases[] = {
      {"no Date, this PC 20 min ahead",
       [&] {
         svc.SetDateHeader(false);
         svc.SetClock([c = clock] { return c->Now().Add(-20min); });
       }},
      {"no expires_at",
       [&] {
         svc.SetDateHeader(true);
         svc.SetClock([c = clock] { return c->Now(); });
         svc.Script("pair-start", {201, R"({"code":"AB-CD","poll_token":"t1"})"}, 10);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup();
    size_t starts = svc.Calls("pair-start").size();
    run();
    for (auto d : {1s, 2s, 4s, 8s}) {
      due(d);
      EXPECT_EQ(session.State(), pair::State{.Status = "starting"});
      clock->Advance(d);
    }
    due(16s);
    EXPECT_EQ(svc.Calls("pair-start").size(), starts + 5);
    EXPECT_TRUE(svc.Calls("pair-poll").empty());
    cancel();
    EXPECT_FALSE(result().has_value());
  }
}

}  // namespace
