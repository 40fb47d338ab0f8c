// The window on Linux: a GTK 3 window holding a WebKitGTK web view, run by the
// GLib main loop of the thread that made it. Other threads reach it through
// idle callbacks on that loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/file.h"
#include "launcher/window/internal.h"

namespace window {

namespace assets {
// Finds an embedded file by name; the icon below is read through it, and an empty optional means
// no such asset.
std::optional<std::string_view> Lookup(std::string_view name);
}

namespace {

// GTK is set up once per process, on first use, by the thread that uses it.
bool displayAvailable() {
  // The lambda runs only at the first call, so the answer and GTK's setup hold for the whole
  // process. When DISPLAY and WAYLAND_DISPLAY are both unset or empty it returns false without
  // calling into GTK at all.
  static const bool ok = [] {
    const char* x11 = ::getenv("DISPLAY");
    const char* wayland = ::getenv("WAYLAND_DISPLAY");
    if (!(x11 && *x11) && !(wayland && *wayland)) return false;
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

// Decodes the embedded icon.png into a pixbuf the caller then owns, or returns null when the asset
// is absent or does not decode.
GdkPixbuf* appIcon() {
  std::optional<std::string_view> png = assets::Lookup("icon.png");
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf it made, so this extra reference keeps the icon alive once the
    // loader is released below.
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    // The loader is closed on the failure path as well, before its last reference goes.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

void setIcon(GtkWindow* w) {
  // The window takes its own reference to the icon, so ours is dropped straight after.
  if (GdkPixbuf* icon = appIcon()) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
}

class GtkWebview final : public Webview {
 public:
  // Builds in order the data folder, a web context over it, the view in that context and the
  // toplevel window that holds it, and shows the window last.
  explicit GtkWebview(const WebviewOptions& o) {
    loop_ = g_main_loop_new(nullptr, FALSE);

    // The web view's storage stays private to the user. Without it WebKit
    // still works, so a failure here is not fatal.
    (void)base::MkdirAll(o.dataDir, 0700);
    std::string cache = base::JoinPath(o.dataDir, "cache");
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.dataDir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The context keeps the data manager it was given, so the local reference can go.
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), o.devtools ? TRUE : FALSE);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The extra reference keeps window_ a valid pointer after the widget is destroyed, which the
    // destructor's unref relies on.
    g_object_ref(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_default_size(w, o.width, o.height);
    if (o.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    setIcon(w);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Fires both when the user closes the window and on gtk_widget_destroy, which is why the
    // destructor disconnects first.
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebview::onDestroy), this);
    gtk_widget_show_all(window_);
    if (o.focusWebView) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // Pending idle calls are removed first, since they hold this pointer; removing a source also
  // runs its destroy notify, which deletes the call. An open window loses its destroy handler
  // before it is destroyed so onDestroy never runs on a dying object; the context and loop are
  // released only after queued events are drained.
  ~GtkWebview() override {
    {
      std::lock_guard lock(mu_);
      for (guint id : pending_) g_source_remove(id);
      pending_.clear();
    }
    if (!closed_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    g_object_unref(window_);
    // Let GTK and WebKit finish taking the window down.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  void SetSize(int width, int height, sizeHint hint) override {
    GtkWindow* w = GTK_WINDOW(window_);
    // A fixed size becomes the minimum size request and the window stops resizing; any other hint
    // resizes an already resizable window.
    if (hint == sizeHint::fixed) {
      gtk_widget_set_size_request(window_, width, height);
      gtk_window_set_resizable(w, FALSE);
    } else {
      gtk_window_set_resizable(w, TRUE);
      gtk_window_resize(w, width, height);
    }
  }

  void Navigate(const std::string& address) override { webkit_web_view_load_uri(view_, address.c_str()); }

  void Run() override {
    // A quit made before g_main_loop_run starts does not carry over to it, so running after
    // onDestroy would never return.
    if (!closed_) g_main_loop_run(loop_);
  }

  // Each call lives on the heap and is freed by the source's destroy notify, whether it ran or the
  // destructor removed it. The lock is taken before g_idle_add_full, so a runCall that fires at
  // once waits until the id is in pending_.
  void Dispatch(std::function<void()> f) override {
    auto* c = new call{this, std::move(f), 0};
    std::lock_guard lock(mu_);
    c->id = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWebview::runCall, c,
                            [](gpointer p) { delete static_cast<call*>(p); });
    pending_.insert(c->id);
  }

  void Terminate() override { g_main_loop_quit(loop_); }

 private:
  struct call {
    GtkWebview* self;
    std::function<void()> f;
    guint id;
  };

  // Runs on the loop's thread; f is called outside the lock so it may Dispatch again, and
  // G_SOURCE_REMOVE makes each call run just once.
  static gboolean runCall(gpointer p) {
    auto* c = static_cast<call*>(p);
    {
      // Also waits for Dispatch to have noted the id.
      std::lock_guard lock(c->self->mu_);
      c->self->pending_.erase(c->id);
    }
    c->f();
    return G_SOURCE_REMOVE;
  }

  static void onDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebview*>(p);
    // Tells the destructor the widget is already gone and keeps Run from starting the loop.
    self->closed_ = true;
    g_main_loop_quit(self->loop_);
  }

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool closed_ = false;  // the user closed the window
  std::mutex mu_;
  // Ids of idle sources still waiting, guarded by mu_; the destructor removes whatever is left
  // here.
  std::set<guint> pending_;  // dispatched calls not yet run
};

}  // namespace

std::unique_ptr<Webview> NewWebview(const WebviewOptions& options) {
  // Null without a display, which sends run to the browser fallback.
  if (!displayAvailable()) return nullptr;
  return std::make_unique<GtkWebview>(options);
}

void warn(const std::string& text) {
  if (!displayAvailable()) {
    warnOnStderr(text);
    return;
  }
  // The modal dialog blocks in gtk_dialog_run until dismissed; after it is destroyed the pending
  // events are drained so it leaves the screen before warn returns.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  GtkWindow* w = GTK_WINDOW(d);
  gtk_window_set_title(w, std::string(kTitle).c_str());
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  setIcon(w);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace window
