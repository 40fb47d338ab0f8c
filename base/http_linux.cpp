/*
 * The libcurl side of the HTTP client: URL helpers built on curl's URL API, and a transport that
 * pools easy handles. Each easy handle is paired with a multi handle that holds its connections.
 * DNS and TLS session caches are shared across the pool, under one mutex per kind of data. Begin
 * takes a pooled or new handle and wraps it in an exchange that gives it back when destroyed. Each
 * Perform resets the handle, sets options and headers, and runs the transfer with perform and poll
 * until it ends, the context ends or the deadline passes, while OnHeader and OnBody feed the Hop.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/http_internal.h"

namespace base::http::internal {

namespace {

// Idle transfer handles (each with its connection cache) kept per client.
constexpr size_t kIdleConns = 4;

// The static runs curl_global_init once, even when first calls come at the same time; its result
// is ignored.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Empty when the part is absent; the text is copied and libcurl's buffer freed.
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::string Redacted(const std::string& url) {
  UrlHandle h;
  if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  if (!h.Get(CURLUPART_PASSWORD)) return url;
  if (curl_url_set(h.u, CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return url;
  return h.Get(CURLUPART_URL).value_or(url);
}

std::string HostOf(const std::string& url) {
  UrlHandle h;
  if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  return ToLower(h.Get(CURLUPART_HOST).value_or(""));
}

Result<std::string> ResolveLocation(const std::string& base, const std::string& loc) {
  {
    UrlHandle abs;
    if (curl_url_set(abs.u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) return loc;
  }
  UrlHandle h;
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(h.u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::optional<std::string> out;
  if (rc == CURLUE_OK) out = h.Get(CURLUPART_URL);
  if (!out) {
    return Fail(Error(fmt::format("failed to parse Location header {}: {}", Quote(loc),
                                  rc == CURLUE_OK ? "bad URL" : LowerFirst(curl_url_strerror(rc)))));
  }
  return *out;
}

Error CheckUrl(const std::string& url) {
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(LowerFirst(curl_url_strerror(rc)));
  std::string scheme = ToLower(u.Get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return Error(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
  return {};
}

namespace {

// Proxies come from the environment as libcurl reads it, but, as users
// expect, this computer's own addresses are never sent through a proxy.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  // The lower-case name wins when it is set and non-empty.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // A lone * already exempts every host.
  if (TrimSpace(list) == "*") return "*";
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

std::string TransportText(CURLcode code, const char* errbuf) {
  // libcurl's error buffer is more specific than the code's text; trailing line ends are dropped.
  std::string s = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return LowerFirst(std::move(s));
}

struct SList {
  curl_slist* p = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(p); }
  void Add(const std::string& line) { p = curl_slist_append(p, line.c_str()); }
};

// One transfer handle with its own multi handle, which holds the connection
// cache: a handle taken from the pool reuses the connections of its last use.
struct Conn {
  // Either pointer may be null; Take discards such a pair.
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  // HeadLine gets the line without its ending; returning len tells libcurl the whole line was
  // taken.
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine(*static_cast<Hop*>(user), line);
  return len;
}

// Returning less than was given makes libcurl abort with CURLE_WRITE_ERROR, which Perform then
// interprets.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  return BodyChunk(*static_cast<Hop*>(user), std::string_view(data, size * n));
}

class CurlTransport final : public Transport {
 public:
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Conn>> idle;

  CurlTransport() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions are shared by every transfer of this
    // client; connections are not (libcurl can't share those across threads)
    // and stay with the pooled handles instead.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlTransport() override {
    idle.clear();  // handles first: the share can't go while they use it
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    // The modulo keeps any kind of data inside the array.
    static_cast<CurlTransport*>(user)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<CurlTransport*>(user)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }

  // The newest idle handle is reused; the lock covers only the pool, not the making of a new pair.
  std::unique_ptr<Conn> Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }
  void Give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(pool_mu);
    // Beyond kIdleConns, the handle is destroyed here, which closes its connections.
    if (idle.size() < kIdleConns) idle.push_back(std::move(c));
  }

  std::unique_ptr<Exchange> Begin() override;

  // One request and its response; the error is the bare cause.
  Error Perform(Conn& c, const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline);
};

// Back to the pool however the exchange ends: libcurl closes whatever
// connection a broken-off transfer leaves behind.
class CurlExchange final : public Exchange {
 public:
  CurlExchange(CurlTransport& t, std::unique_ptr<Conn> c) : transport_(t), conn_(std::move(c)) {}
  ~CurlExchange() override { transport_.Give(std::move(conn_)); }
  Error Perform(const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline) override {
    return transport_.Perform(*conn_, ctx, req, hop, deadline);
  }

 private:
  CurlTransport& transport_;
  std::unique_ptr<Conn> conn_;
};

std::unique_ptr<Exchange> CurlTransport::Begin() {
  std::unique_ptr<Conn> c = Take();
  if (!c) return nullptr;
  return std::make_unique<CurlExchange>(*this, std::move(c));
}

Error CurlTransport::Perform(Conn& c, const Context& ctx, const Request& req, Hop& hop,
                             std::optional<SteadyTime> deadline) {
  // Nothing more goes out once the exchange is over, also between hops.
  if (ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  // A deadline that has passed sends nothing, just like an ended context.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded;

  CURL* e = c.easy;
  // Clears the options from the last request; the multi handle keeps its connections.
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};
  // Read for each request, so changes to the environment take effect.
  std::string noproxy = NoProxyList();
  SList headers;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back to Client::Do, whose loop checks each target.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // No signals, since transfers run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
  // A proxy's CONNECT reply stays out of OnHeader, so HeadLine sees only the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A cancelled name lookup is left to finish on its own instead of being waited for.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

  const std::string& m = req.method;
  // Any method with a body sends it, and POST, PUT and PATCH send one even when it is empty. A
  // DELETE with a body, for example, goes out as POSTFIELDS renamed by CUSTOMREQUEST.
  bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // "k;" is libcurl's form for a header with an empty value; "k:" would remove the header instead.
  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  // Send only what the caller asked for: no form type of libcurl's own, no
  // 100-continue round trip.
  if (sends_body && !HasHeader(req.headers, "Content-Type")) headers.Add("Content-Type:");
  // An empty Expect: stops libcurl's own 100-continue.
  if (!HasHeader(req.headers, "Expect")) headers.Add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.p);

  // On failure, the reset drops the pointers into this frame before returning.
  if (CURLMcode mc = curl_multi_add_handle(c.multi, e); mc != CURLM_OK) {
    curl_easy_reset(e);
    return Error(curl_multi_strerror(mc));
  }

  std::optional<CURLcode> result;
  Error stop;
  {
    // Wakes the poll below the moment the context ends.
    std::stop_callback wake(ctx.Token(), [multi = c.multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(c.multi, &running);
      if (mc != CURLM_OK) {
        stop = Error(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      // Only this handle's DONE message counts.
      while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      if (result) break;
      if (ctx.Done()) {
        stop = ctx.Err();
        if (!stop) stop = ErrCanceled;
        break;
      }
      // The poll wakes at least once a second; with a deadline it wakes sooner: 250.4 ms left
      // rounds up to 251.
      int wait_ms = 1000;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= SteadyTime::duration::zero()) {
          stop = ErrDeadlineExceeded;
          break;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<decltype(ms)>(ms, wait_ms));
      }
      // Returns on socket activity, on timeout, or on the wakeup from the stop callback.
      mc = curl_multi_poll(c.multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        stop = Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  curl_multi_remove_handle(c.multi, e);
  // The handle must not keep pointers into this frame (its connections stay).
  curl_easy_reset(e);

  // An ended context, the deadline and multi errors take precedence over the transfer's result.
  if (stop) return stop;
  if (*result == CURLE_OK) return Error();
  // The sink's error is returned as it is, so Do can recognise it and not wrap it.
  if (hop.sink_err) return hop.sink_err;
  // A write error after a deliberate stop (cap reached, or a redirect body too long) counts as
  // success; the hop holds what was kept.
  if (hop.stopped && *result == CURLE_WRITE_ERROR) return Error();
  return Error(TransportText(*result, errbuf));
}

}  // namespace

std::unique_ptr<Transport> NewTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace base::http::internal
