// The real window, on a virtual display of the test's own (Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "launcher/window/internal.h"
#include "tests/fakes/http_server.h"
#include "tests/support/xvfb.h"

#ifdef HALVORA_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

extern char** environ;

namespace window {
namespace {

using namespace std::chrono_literals;

// Starts an X server of the test's own and points DISPLAY at it; keeps
// every file the window writes in a folder of its own.
class Display : public ::testing::Environment {
 public:
  // Every XDG folder points inside one temporary home so the web view's files stay out of the real
  // user's. When Xvfb yields no display name, ready_ stays false and the window tests skip.
  void SetUp() override {
    char tmpl[] = "/tmp/window-gui-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, which is why the template is a writable array.
    home_ = ::mkdtemp(tmpl);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      std::string dir = home_ + "/" + var;
      (void)base::MkdirAll(dir, 0700);
      ::setenv(var, dir.c_str(), 1);
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus here

    xvfb_ = std::make_unique<testsupport::Xvfb>();
    if (xvfb_->name().empty()) return;
    ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
    ready_ = true;
  }
  void TearDown() override {
    // The X server is stopped before its home folder is removed.
    xvfb_.reset();
    (void)base::RemoveAll(home_);
  }
  static bool ready() { return ready_; }
  static const std::string& home() { return home_; }

 private:
  std::unique_ptr<testsupport::Xvfb> xvfb_;
  // Static so tests can ask for them without holding the environment object.
  static inline bool ready_ = false;
  static inline std::string home_;
};

// gtest takes ownership of the environment and runs its SetUp before any test.
const auto* const display = ::testing::AddGlobalTestEnvironment(new Display);

#ifdef HALVORA_HAVE_WEBKIT

// A page server that tells when the window has loaded the page.
class Page {
 public:
  explicit Page(std::vector<std::string> states)
      : states_(std::move(states)), srv_([this](const fakes::HttpRequest& r) { return serve(r); }) {}
  std::string address() const { return srv_.URL("/"); }
  int port() const { return srv_.port(); }
  // Blocks until the first request for "/" has been answered.
  void waitLoaded() { loaded_.get_future().wait(); }

 private:
  // Requests arrive on the server's threads, hence the lock; loaded_ is set once only, since a
  // promise throws on a second set_value.
  fakes::HttpResponse serve(const fakes::HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/") {
      if (!loadedSet_) loaded_.set_value();
      loadedSet_ = true;
      return fakes::Text(200, "<!doctype html><title>Halvora Edge</title><p>123 456", "text/html; charset=utf-8");
    }
    if (r.path != "/state") return fakes::Text(404, "404 page not found\n");
    // The index stops at the last state: with {"waiting", "paired"} the first /state answers
    // waiting and every later one paired.
    std::string s = states_[std::min(n_++, states_.size() - 1)];
    return fakes::Text(200, "{\"status\":\"" + s + "\"}\n", "application/json");
  }
  std::mutex mu_;
  std::vector<std::string> states_;
  size_t n_ = 0;
  std::promise<void> loaded_;
  bool loadedSet_ = false;
  fakes::HttpServer srv_;
};

// Returns the last visible toplevel with that exact title, or null; hidden and destroyed windows
// do not count. It must be called on the GTK thread.
GtkWindow* toplevelTitled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), title) == 0) found = w;
  }
  g_list_free(all);
  return found;
}

// What the window looked like once its page had loaded.
struct Look {
  bool found = false;
  int width = 0, height = 0;
  bool resizable = true;
  bool focusInWebView = false;
  bool icon = false;
  bool devtools = true;
  std::string uri;
};

Look look() {
  Look k;
  GtkWindow* w = toplevelTitled("Halvora Edge");
  if (!w) return k;
  k.found = true;
  gtk_window_get_size(w, &k.width, &k.height);
  k.resizable = gtk_window_get_resizable(w);
  GtkWidget* focus = gtk_window_get_focus(w);
  k.focusInWebView = focus && WEBKIT_IS_WEB_VIEW(focus);
  k.icon = gtk_window_get_icon(w) != nullptr;
  // Developer extras and the address are read only when the focused widget is the web view.
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
    WebKitWebView* v = WEBKIT_WEB_VIEW(focus);
    k.devtools = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(v));
    if (const char* u = webkit_web_view_get_uri(v)) k.uri = u;
  }
  return k;
}

class WindowTest : public ::testing::Test {
 protected:
  // The page server runs in this process, so giving getpid as the service passes the owner check.
  // A warning fails the test, the browser opener returns an error, and newWebview hands the real
  // view to the test thread through view_.
  void SetUp() override {
    if (!Display::ready()) GTEST_SKIP() << "no Xvfb";
    pl_ = defaultPlatform();
    pl_.clock = clock_;
    pl_.servicePID = [] { return static_cast<uint32_t>(::getpid()); };  // the page server runs here
    pl_.warn = [](const std::string& t) { ADD_FAILURE() << "warned: " << t; };
    pl_.openBrowser = [](const std::string&) { return base::Error("no window was made"); };
    pl_.newWebview = [this](const WebviewOptions& o) {
      std::unique_ptr<Webview> w = NewWebview(o);
      view_.set_value(w.get());
      return w;
    };
  }
  // Asks the window's thread for its look.
  Look lookNow(Webview* w) {
    std::promise<Look> p;
    // The lambda captures the local promise by reference, which stays valid because get() blocks
    // until the window's thread has run it; this needs Run to be running.
    w->Dispatch([&] { p.set_value(look()); });
    return p.get_future().get();
  }
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  platform pl_;
  std::promise<Webview*> view_;
};

// run's first /state check gets "waiting"; the user thread waits for the page to load, looks at
// the window, then drives the fake clock. The first BlockUntil waits for the closer's 2 s sleep,
// whose poll then gets "paired"; the second covers the 3 s pause, after which the closer
// dispatches Terminate.
TEST_F(WindowTest, ShowsThePageAndClosesItselfAfterPairing) {
  Page page({"waiting", "paired"});
  Look seen;
  std::thread user([&] {
    Webview* w = view_.get_future().get();
    ASSERT_NE(w, nullptr);
    page.waitLoaded();
    seen = lookNow(w);
    clock_->BlockUntil(1);
    clock_->Advance(2s);  // the closer asks, the page says paired
    clock_->BlockUntil(1);
    clock_->Advance(3s);  // the pause
  });
  base::Error err = run(page.address(), page.port(), pl_);
  user.join();
  EXPECT_TRUE(err.ok()) << err.message();

  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.width, 560);
  EXPECT_EQ(seen.height, 420);
  EXPECT_FALSE(seen.resizable);
  EXPECT_TRUE(seen.focusInWebView);
  EXPECT_TRUE(seen.icon);
  EXPECT_FALSE(seen.devtools);
  EXPECT_EQ(seen.uri, page.address());
  // run has already destroyed the window, and this runs on the thread that drove GTK.
  EXPECT_EQ(toplevelTitled("Halvora Edge"), nullptr) << "the window is gone";
  struct stat st;
  // The web view's constructor made this folder under the XDG_DATA_HOME that Display set.
  EXPECT_EQ(::stat((Display::home() + "/XDG_DATA_HOME/halvora/webview").c_str(), &st), 0)
      << "the web view's data folder";
}

TEST_F(WindowTest, UserClosesTheWindow) {
  Page page({"waiting"});
  std::thread user([&] {
    Webview* w = view_.get_future().get();
    ASSERT_NE(w, nullptr);
    page.waitLoaded();
    clock_->BlockUntil(1);
    // Closing through Dispatch runs on the window's thread; the destroy signal then quits the loop
    // and run cancels the closer.
    w->Dispatch([] { gtk_window_close(toplevelTitled("Halvora Edge")); });
  });
  base::Error err = run(page.address(), page.port(), pl_);
  user.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(toplevelTitled("Halvora Edge"), nullptr);
}

// warn blocks in gtk_dialog_run on this thread; the idle callback runs inside that nested loop,
// keeps returning G_SOURCE_CONTINUE until the dialog appears, then answers OK, which ends
// gtk_dialog_run.
TEST(Warn, ShowsAWarningBoxUntilDismissed) {
  if (!Display::ready()) GTEST_SKIP() << "no Xvfb";
  struct Seen {
    bool found = false;
    std::string text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
  } seen;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        GtkWindow* w = toplevelTitled("Halvora Edge");
        if (!w || !GTK_IS_MESSAGE_DIALOG(w)) return G_SOURCE_CONTINUE;
        s->found = true;
        gchar* text = nullptr;
        g_object_get(w, "text", &text, "message-type", &s->type, nullptr);
        s->text = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);  // the user presses OK
        return G_SOURCE_REMOVE;
      },
      &seen);
  warn("port 47821 is held by process 7, not the Halvora service (8)");
  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.text, "port 47821 is held by process 7, not the Halvora service (8)");
  EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(toplevelTitled("Halvora Edge"), nullptr);
}

#else

TEST(Window, NeedsWebKitGTK) {
  if (!Display::ready()) GTEST_SKIP() << "no Xvfb";
  // The test ends as skipped after the check, so the report does not count the window as tested.
  EXPECT_EQ(NewWebview({}), nullptr) << "a build without WebKitGTK has no window";
  GTEST_SKIP() << "this build has no WebKitGTK";
}

#endif

}  // namespace
}  // namespace window
