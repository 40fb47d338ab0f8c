/*
 * Tests the pairing logic against fake page servers and a fake clock. Page serves /state answers
 * from a list, and Port is a bound socket that refuses connections until asked to answer.
 * FakeWebview runs dispatched calls in a loop like a GUI's and logs what it saw into a WindowLog
 * that outlives it. The tests call BlockUntil(1) to wait until the code under test sleeps on the
 * clock, then Advance to wake it. The last tests cover userDataFolder and openBrowser with a fake
 * xdg-open on PATH.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "launcher/window/internal.h"
#include "tests/fakes/http_server.h"

namespace window {
namespace {

using namespace std::chrono_literals;

fakes::HttpResponse stateAnswer(const std::string& status) {
  // The extra computer member shows that members besides status are ignored.
  return fakes::Text(200, "{\"status\":\"" + status + "\",\"computer\":\"EDGE-1\"}\n", "application/json");
}

// A page whose /state answers go through the given list, the last one repeating.
class Page {
 public:
  explicit Page(std::vector<fakes::HttpResponse> answers)
      : answers_(std::move(answers)), srv_([this](const fakes::HttpRequest& r) { return serve(r); }) {}
  std::string address() const { return srv_.URL("/"); }
  int port() const { return srv_.port(); }
  int stateRequests() const {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  fakes::HttpResponse serve(const fakes::HttpRequest& r) {
    // Any path but /state gets the page's HTML with status 200 and is not counted.
    if (r.path != "/state") return fakes::Text(200, "<!doctype html><title>Halvora Edge</title>", "text/html");
    std::lock_guard lock(mu_);
    // With three answers, the third and every later request get the last one.
    size_t i = std::min<size_t>(n_++, answers_.size() - 1);
    return answers_[i];
  }
  mutable std::mutex mu_;
  int n_ = 0;
  std::vector<fakes::HttpResponse> answers_;
  fakes::HttpServer srv_;
};

// Each case makes a single request, because any answer ends needed at once, whatever its status or
// body.
TEST(Needed, AnyAnswerButPairedNeedsTheWindow) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    fakes::HttpResponse answer;
    bool want;
  } cases[] = {
      {"waiting", stateAnswer("waiting"), true},
      {"starting", stateAnswer("starting"), true},
      {"paired", stateAnswer("paired"), false},
      {"key in another case", fakes::Text(200, "{\"Status\":\"paired\"}"), false},
      {"status word in another case", stateAnswer("Paired"), true},
      {"error status with a paired body", fakes::Text(500, "{\"status\":\"paired\"}"), false},
      {"not JSON", fakes::Text(200, "<html>"), true},
      {"not found", fakes::Text(404, "404 page not found\n"), true},
      {"status not a text", fakes::Text(200, "{\"status\":1}"), true},
      {"an array", fakes::Text(200, "[\"paired\"]"), true},
  };
  for (const Case& c : cases) {
    Page page({c.answer});
    EXPECT_EQ(needed(clock, page.address(), 15s), c.want) << c.name;
    EXPECT_EQ(page.stateRequests(), 1) << c.name;
  }
}

// A socket bound to a free port of 127.0.0.1 that refuses connections until it listens.
struct Port {
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back.
  Port() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Port() {
    // The answering thread is joined before the socket it accepts on is closed.
    if (server.joinable()) server.join();
    ::close(fd);
  }
  // Listens and answers one request with body.
  void answer(const std::string& body) {
    // Only from here does the socket accept connections; before this, connecting to it fails.
    ASSERT_EQ(::listen(fd, 4), 0);
    server = std::thread([this, body] {
      int c = ::accept(fd, nullptr, nullptr);
      std::string req;
      char buf[1024];
      // Reads until the end of the headers and ignores anything after; a closed or failed read
      // ends the loop early.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] ssize_t w = ::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int fd;
  int port;
  std::thread server;
};

// Tries at 0, 0.25, … 15.0 s all fail; 15.0 s is not past the deadline, so one more pause leads to
// a failed try at 15.25 s, which ends it: 62 tries, 61 pauses.
TEST(Needed, NoAnswerFor15SecondsMeansNothingToShow) {
  base::FakeClock clock;
  Port closed;
  const base::Time start = clock.Now();
  auto result = std::async(std::launch::async, [&] { return needed(clock, closed.address(), 15s); });
  // Tries every 250 ms until the time is past the limit: 61 pauses.
  for (int i = 0; i < 61; ++i) {
    clock.BlockUntil(1);
    // Each pause must be exactly 250 ms.
    EXPECT_EQ(clock.NextIn(), 250ms);
    clock.Advance(250ms);
  }
  EXPECT_FALSE(result.get());
  EXPECT_EQ(clock.Now().Sub(start), 15250ms);
}

// Three pauses with the connection refused, then the socket starts listening during the fourth
// pause, so the fifth try gets "waiting" and the window is needed.
TEST(Needed, KeepsAskingUntilThePageAnswers) {
  base::FakeClock clock;
  Port later;
  auto result = std::async(std::launch::async, [&] { return needed(clock, later.address(), 15s); });
  for (int i = 0; i < 3; ++i) {
    clock.BlockUntil(1);
    clock.Advance(250ms);
  }
  clock.BlockUntil(1);
  later.answer("{\"status\":\"waiting\"}");
  clock.Advance(250ms);
  EXPECT_TRUE(result.get());
}

// The answers arrive at 2, 4 and 6 s: "waiting", a 502 that is not paired, then "paired", after
// which a 3 s pause keeps waitPaired from returning. No request is made before the first wait.
TEST(WaitPaired, PollsEveryTwoSecondsThenPausesThreeSeconds) {
  base::FakeClock clock;
  Page page({stateAnswer("waiting"), fakes::Text(502, "bad gateway"), stateAnswer("paired")});
  std::atomic<bool> done = false;
  std::thread t([&] {
    waitPaired(base::Context(), clock, page.address());
    done = true;
  });
  for (int i = 0; i < 3; ++i) {
    clock.BlockUntil(1);
    EXPECT_EQ(page.stateRequests(), i) << "no request before the first wait";
    EXPECT_EQ(clock.NextIn(), 2s);
    clock.Advance(2s);
  }
  clock.BlockUntil(1);
  EXPECT_EQ(page.stateRequests(), 3);
  EXPECT_EQ(clock.NextIn(), 3s) << "the pause after paired";
  EXPECT_FALSE(done);
  clock.Advance(3s);
  t.join();
  EXPECT_TRUE(done);
}

// Cancels once during the first 2 s wait and once during the 3 s pause; joining without moving the
// clock shows that Sleep returns on cancel.
TEST(WaitPaired, EndsAtOnceWhenCancelled) {
  base::FakeClock clock;
  Page page({stateAnswer("paired")});
  for (bool inPause : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread t([&, ctx = ctx] { waitPaired(ctx, clock, page.address()); });
    clock.BlockUntil(1);
    if (inPause) {
      clock.Advance(2s);
      clock.BlockUntil(1);
      ASSERT_EQ(clock.NextIn(), 3s);
    }
    cancel();
    t.join();  // without moving the clock
    // Moving the clock clears the timers the cancelled run left behind, so the next BlockUntil(1)
    // waits for the new thread's sleep.
    clock.Advance(5s);  // drop the abandoned timers
  }
}

// ---- Run with stand-ins for the platform -----------------------------------------

// What a fake window saw; it outlives the window.
struct WindowLog {
  std::mutex mu;
  WebviewOptions options;
  std::vector<std::string> calls;
  bool terminatedOnItsThread = false;
  bool destroyed = false;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

// A window whose Run loop runs dispatched calls, like a GUI's event loop.
class FakeWebview final : public Webview {
 public:
  // The log is shared with the test, which reads it after run has destroyed the window.
  FakeWebview(const WebviewOptions& o, std::shared_ptr<WindowLog> log) : log_(std::move(log)) {
    log_->options = o;
    log_->add("create");
  }
  ~FakeWebview() override {
    std::lock_guard lock(log_->mu);
    log_->destroyed = true;
  }
  void SetSize(int w, int h, sizeHint hint) override {
    log_->add(fmt::format("size {}x{}{}", w, h, hint == sizeHint::fixed ? " fixed" : ""));
  }
  void Navigate(const std::string& a) override { log_->add("navigate " + a); }
  // Records its thread for Terminate's check and wakes WaitRunning. Each dispatched call runs with
  // the lock released, since Terminate takes the same lock.
  void Run() override {
    {
      std::lock_guard lock(mu_);
      thread_ = std::this_thread::get_id();
      running_ = true;
    }
    cv_.notify_all();
    log_->add("run");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) break;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
    log_->add("run ended");
  }
  void Dispatch(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Takes mu_ before the log's lock. No notify is needed here: when Terminate runs as a dispatched
  // call, the loop checks ended_ as soon as that call returns.
  void Terminate() override {
    std::lock_guard lock(mu_);
    std::lock_guard logLock(log_->mu);
    log_->terminatedOnItsThread = std::this_thread::get_id() == thread_;
    ended_ = true;
  }
  // The user closes the window.
  void Close() {
    // Called from the test's thread while Run waits, so it must notify.
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void WaitRunning() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_; });
  }

 private:
  std::shared_ptr<WindowLog> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  bool running_ = false;
  std::thread::id thread_;
};

class RunTest : public ::testing::Test {
 protected:
  // The page server is in this process, so getpid passes the owner check. Warnings and browser
  // openings are recorded instead of shown, and newWebview keeps a raw pointer to the fake and
  // signals viewMade_.
  void SetUp() override {
    pl_ = defaultPlatform();
    pl_.clock = clock_;
    pl_.servicePID = [] { return static_cast<uint32_t>(::getpid()); };  // the page server is ours
    pl_.warn = [this](const std::string& t) { warnings_.push_back(t); };
    pl_.openBrowser = [this](const std::string& a) {
      opened_.push_back(a);
      return base::Error();
    };
    pl_.newWebview = [this](const WebviewOptions& o) -> std::unique_ptr<Webview> {
      auto w = std::make_unique<FakeWebview>(o, log_);
      view_ = w.get();
      viewMade_.set_value();
      return w;
    };
    // A fixed path lets the test check that run hands the data folder to the window unchanged.
    pl_.userDataFolder = [] { return std::string("/home/u/.local/share/halvora/webview"); };
  }
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  platform pl_;
  std::vector<std::string> warnings_;
  std::vector<std::string> opened_;
  std::shared_ptr<WindowLog> log_ = std::make_shared<WindowLog>();
  FakeWebview* view_ = nullptr;
  std::promise<void> viewMade_;
};

// "paired" at the first check ends run before the owner check, so no window is made and nothing is
// opened or warned.
TEST_F(RunTest, PairedPageShowsNothing) {
  Page page({stateAnswer("paired")});
  EXPECT_TRUE(run(page.address(), page.port(), pl_).ok());
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(log_->calls.empty());
}

TEST_F(RunTest, ForeignOwnerIsRefusedWithAWarning) {
  Page page({stateAnswer("waiting")});
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // The expected text for a port held by this process while the service is said to be the next
  // pid.
  const std::string why = "port " + std::to_string(page.port()) + " is held by process " + std::to_string(self) +
                          ", not the Halvora service (" + std::to_string(self + 1) + ")";
  struct Case {
    const char* name;
    std::function<base::Result<uint32_t>()> servicePID;
    std::string want;
  } cases[] = {
      {"another process holds the port", [=] { return self + 1; }, why},
      {"service stopped", [] { return 0u; }, "the Halvora service isn't running"},
      {"not installed",
       [] { return base::Result<uint32_t>(base::Fail(base::Error("the Halvora service isn't installed: no unit"))); },
       "the Halvora service isn't installed: no unit"},
  };
  // In each case the owner check's error is both returned and quoted in the single warning.
  for (const Case& c : cases) {
    warnings_.clear();
    pl_.servicePID = c.servicePID;
    base::Error err = run(page.address(), page.port(), pl_);
    EXPECT_EQ(err.message(), c.want) << c.name;
    ASSERT_EQ(warnings_.size(), 1u) << c.name;
    EXPECT_EQ(warnings_[0], "This pairing page isn't coming from the Halvora service, so it isn't shown.\n\n" + c.want +
                                "\n\nAsk an administrator to check this PC before pairing it.")
        << c.name;
  }
  EXPECT_TRUE(log_->calls.empty()) << "no window";
  EXPECT_TRUE(opened_.empty());
}

TEST_F(RunTest, WithoutAWindowTheBrowserOpensThePage) {
  Page page({stateAnswer("waiting")});
  pl_.newWebview = [](const WebviewOptions&) { return nullptr; };
  EXPECT_TRUE(run(page.address(), page.port(), pl_).ok());
  EXPECT_EQ(opened_, std::vector<std::string>{page.address()});
  EXPECT_TRUE(warnings_.empty());
  // Without a window no closer runs, so only needed's one request reaches /state.
  EXPECT_EQ(page.stateRequests(), 1) << "nothing watches for pairing then";

  // No browser either: the user is told where the page is.
  pl_.openBrowser = [this](const std::string& a) {
    opened_.push_back(a);
    return base::Error("xdg-open: exit status 3");
  };
  EXPECT_EQ(run(page.address(), page.port(), pl_).message(), "xdg-open: exit status 3");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "The pairing page can't be opened in a browser here.\n\nxdg-open: exit status 3\n\nOpen " +
                              page.address() + " in a browser on this PC to pair it.");
}

// needed gets "waiting", the closer's polls at 2 s and 4 s get "waiting" then "paired", and its 3
// s pause keeps the window open; after that it dispatches Terminate and Run ends.
TEST_F(RunTest, WindowClosesItselfOnceThePageSaysPaired) {
  Page page({stateAnswer("waiting"), stateAnswer("waiting"), stateAnswer("paired")});
  auto result = std::async(std::launch::async, [&] { return run(page.address(), page.port(), pl_); });
  for (int i = 0; i < 2; ++i) {
    clock_->BlockUntil(1);
    clock_->Advance(2s);
  }
  clock_->BlockUntil(1);
  ASSERT_EQ(clock_->NextIn(), 3s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "still open during the pause";
  clock_->Advance(3s);
  EXPECT_TRUE(result.get().ok());

  EXPECT_EQ(log_->options.title, "Halvora Edge");
  EXPECT_EQ(log_->options.width, 560);
  EXPECT_EQ(log_->options.height, 420);
  EXPECT_FALSE(log_->options.devtools);
  EXPECT_TRUE(log_->options.focusWebView);
  EXPECT_TRUE(log_->options.centred);
  EXPECT_EQ(log_->options.dataDir, "/home/u/.local/share/halvora/webview");
  // The window is sized fixed and navigated before Run starts.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create", "size 560x420 fixed", "navigate " + page.address(),
                                                    "run", "run ended"}));
  EXPECT_TRUE(log_->terminatedOnItsThread);
  EXPECT_TRUE(log_->destroyed);
  EXPECT_TRUE(warnings_.empty());
}

// Closing ends Run without Terminate, and run's cancel wakes the closer from its first 2 s sleep,
// so it never polls.
TEST_F(RunTest, UserClosingTheWindowEndsRunAndTheCloser) {
  Page page({stateAnswer("waiting")});
  auto made = viewMade_.get_future();
  auto result = std::async(std::launch::async, [&] { return run(page.address(), page.port(), pl_); });
  made.wait();
  view_->WaitRunning();
  clock_->BlockUntil(1);  // the closer waits for its first poll
  view_->Close();
  EXPECT_TRUE(result.get().ok());
  EXPECT_TRUE(log_->destroyed);
  EXPECT_FALSE(log_->terminatedOnItsThread);
  EXPECT_EQ(page.stateRequests(), 1) << "only the first check";
}

// ---- the Linux desktop -----------------------------------------------------------

TEST(UserDataFolder, XdgDataHomeOrTheHomeFolder) {
  // XDG_DATA_HOME counts only when it is an absolute path; unset, empty or relative values fall
  // back to home's .local/share.
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/data/u", "/home/u", "/data/u/halvora/webview"},
      {nullptr, "/home/u", "/home/u/.local/share/halvora/webview"},
      {"", "/home/u", "/home/u/.local/share/halvora/webview"},
      {"relative/data", "/home/u", "/home/u/.local/share/halvora/webview"},
  };
  for (const Case& c : cases) EXPECT_EQ(userDataFolder(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)");
}

// openBrowser with an xdg-open of the test's own, found through PATH.
class OpenBrowserTest : public ::testing::Test {
 protected:
  // The temporary folder goes first on PATH so its xdg-open wins; TearDown restores the old PATH.
  void SetUp() override {
    char tmpl[] = "/tmp/xdg-open-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* p = ::getenv("PATH");
    path_ = p ? p : "";
    ::setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    (void)base::RemoveAll(dir_);
  }
  void xdgOpen(const std::string& body) {
    std::string f = dir_ + "/xdg-open";
    // The fake script writes each argument on a line of its own to args, then runs the given body.
    std::ofstream(f) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/args\n" << body;
    ::chmod(f.c_str(), 0755);
  }
  std::string dir_, path_;
};

TEST_F(OpenBrowserTest, HandsTheAddressToXdgOpen) {
  const std::string url = "http://127.0.0.1:47821/";
  xdgOpen("exit 0\n");
  EXPECT_TRUE(openBrowser(url).ok());
  EXPECT_EQ(*base::ReadFile(dir_ + "/args"), url + "\n");

  xdgOpen("exit 3\n");
  EXPECT_EQ(openBrowser(url).message(), "xdg-open: exit status 3");

  ::unlink((dir_ + "/xdg-open").c_str());
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(openBrowser(url).message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(OpenBrowserTest, DoesNotWaitForTheBrowserItStarted) {
  // A browser started in the background keeps xdg-open's output open.
  xdgOpen("sleep 600 &\necho $! > " + dir_ + "/browser\nexit 0\n");
  EXPECT_TRUE(openBrowser("http://127.0.0.1:47821/").ok());
  auto pid = base::ReadFile(dir_ + "/browser");
  ASSERT_TRUE(pid.has_value());
  ::kill(std::stoi(*pid), SIGKILL);
}

}  // namespace
}  // namespace window
