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

#include "base/url.h"

namespace base::http {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A redirect's body is read and dropped up to this size so that the
// connection can serve the next hop; a longer one closes the connection.
constexpr size_t kRedirectBodySlurp = 2 << 10;
// Followed when the client has no redirect check of its own.
constexpr size_t kDefaultMaxRedirects = 10;
// Idle transfer handles (each with its connection cache) kept per client.
constexpr size_t kIdleConns = 4;

void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// "GET" -> "Get": the operation as error texts show it.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += ToLower(method.substr(1));
  return op;
}

// libcurl's messages get a lower-case first letter as our other error texts
// have (kept as it is when the word is an abbreviation such as "SSL").
std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A header value may hold tabs but no other control characters: a CR or LF
// would let a value start a header of its own.
bool IsHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool HasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

void DropHeader(Headers& hs, std::string_view name) {
  std::erase_if(hs, [&](const auto& h) { return EqualFold(h.first, name); });
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string HostOf(const std::string& url) {
  UrlHandle h;
  if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  return ToLower(h.Get(CURLUPART_HOST).value_or(""));
}

// true when host is parent or a name below it: credentials may follow a
// redirect there, but not to another site.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.empty() || parent.empty() || host.front() == '[') return false;
  return HasSuffix(host, parent) && host[host.size() - parent.size() - 1] == '.';
}

// Location resolved against the URL that answered. An absolute Location is
// taken as written, so that checks and errors show what the server sent.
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
    return Fail(Error(fmt::format("failed to parse Location header {}: {}", Quote(RedactURL(loc)),
                                  rc == CURLUE_OK ? "bad URL" : LowerFirst(curl_url_strerror(rc)))));
  }
  return *out;
}

// Proxies come from the environment as libcurl reads it, but, as users
// expect, this computer's own addresses are never sent through a proxy.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (TrimSpace(list) == "*") return "*";
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

std::string TransportText(CURLcode code, const char* errbuf) {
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
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// What one hop of an exchange collects; the callbacks write into it.
struct Hop {
  const BodyOptions* opts = nullptr;
  Response resp;
  int status = 0;        // of the head being read
  bool head_done = false;
  bool redirect = false;  // the final head asks for a redirect: its body is dropped
  std::string location;
  size_t dropped = 0;
  bool stopped = false;  // we ended the body on purpose (cap reached, redirect body too long)
  Error sink_err;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Hop& h = *static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (HasPrefix(line, "HTTP/")) {
    // A new head begins (after a 1xx one, or the first).
    h.resp.headers.clear();
    h.head_done = false;
    h.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (line[i] - '0');
      }
      h.status = code;
    }
    return len;
  }
  if (h.head_done) return len;  // trailers: not part of the head
  if (line.empty()) {
    if (h.status >= 100 && h.status < 200) return len;  // informational; the real head follows
    h.head_done = true;
    h.resp.status = h.status;
    h.location = h.resp.Header("Location");
    h.redirect = IsRedirectStatus(h.status) && !h.location.empty();
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !h.resp.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& v = h.resp.headers.back().second;
    v += ' ';
    v += TrimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  h.resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Hop& h = *static_cast<Hop*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  std::string_view chunk(data, len);
  if (h.redirect) {
    h.dropped += len;
    if (h.dropped <= kRedirectBodySlurp) return len;
    h.stopped = true;
    return 0;
  }
  if (h.opts->sink) {
    if (Error e = h.opts->sink(h.resp, chunk)) {
      h.sink_err = std::move(e);
      return 0;
    }
    return len;
  }
  size_t room = h.opts->maxBody - std::min(h.opts->maxBody, h.resp.body.size());
  if (len <= room) {
    h.resp.body.append(chunk);
    return len;
  }
  h.resp.body.append(chunk.substr(0, room));
  h.resp.truncated = true;
  h.stopped = true;
  return 0;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

struct Client::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Conn>> idle;

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions are shared by every transfer of this
    // client; connections are not (libcurl can't share those across threads)
    // and stay with the pooled handles instead.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();  // handles first: the share can't go while they use it
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }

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
    if (idle.size() < kIdleConns) idle.push_back(std::move(c));
  }

  // One request and its response; the error is the bare cause.
  Error Perform(Conn& c, const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline);
};

Error Client::Impl::Perform(Conn& c, const Context& ctx, const Request& req, Hop& hop,
                            std::optional<SteadyTime> deadline) {
  // Nothing more goes out once the exchange is over, also between hops.
  if (ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded;

  CURL* e = c.easy;
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string noproxy = NoProxyList();
  SList headers;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A cancelled name lookup is left to finish on its own instead of being waited for.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

  const std::string& m = req.method;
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

  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  // Send only what the caller asked for: no form type of libcurl's own, no
  // 100-continue round trip.
  if (sends_body && !HasHeader(req.headers, "Content-Type")) headers.Add("Content-Type:");
  if (!HasHeader(req.headers, "Expect")) headers.Add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.p);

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
      while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      if (result) break;
      if (ctx.Done()) {
        stop = ctx.Err();
        if (!stop) stop = ErrCanceled;
        break;
      }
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

  if (stop) return stop;
  if (*result == CURLE_OK) return Error();
  if (hop.sink_err) return hop.sink_err;
  if (hop.stopped && *result == CURLE_WRITE_ERROR) return Error();
  return Error(TransportText(*result, errbuf));
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  GlobalInit();
  impl_ = std::make_unique<Impl>();
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req, const BodyOptions& body) {
  const std::string op = ErrorOp(req.method);
  auto fail = [&](const std::string& url, const Error& cause) {
    return Fail(Error(fmt::format("{} {}: {}", op, Quote(RedactURL(url)), cause.message()), cause));
  };

  std::optional<SteadyTime> deadline;
  if (cfg_.timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + cfg_.timeout;

  Request cur = req;
  if (cur.method.empty()) cur.method = "GET";
  if (!IsToken(cur.method)) return fail(cur.url, Error(fmt::format("http: invalid method {}", Quote(cur.method))));
  for (const auto& [k, v] : cur.headers) {
    if (!IsToken(k)) return fail(cur.url, Error(fmt::format("http: invalid header field name {}", Quote(k))));
    if (!IsHeaderValue(v))
      return fail(cur.url, Error(fmt::format("http: invalid header field value for {}", Quote(k))));
  }
  {
    UrlHandle u;
    CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, cur.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(cur.url, Error(LowerFirst(curl_url_strerror(rc))));
    std::string scheme = ToLower(u.Get(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
      return fail(cur.url, Error(fmt::format("unsupported protocol scheme {}", Quote(scheme))));
  }
  if (ctx.Done()) return fail(cur.url, ctx.Err() ? ctx.Err() : ErrCanceled);

  // Back to the pool however the exchange ends: libcurl closes whatever
  // connection a broken-off transfer leaves behind.
  struct Lease {
    Impl& impl;
    std::unique_ptr<Conn> conn;
    ~Lease() {
      if (conn) impl.Give(std::move(conn));
    }
  } lease{*impl_, impl_->Take()};
  if (!lease.conn) return fail(cur.url, Error("http: out of memory"));

  std::vector<Request> via;
  for (;;) {
    Hop hop;
    hop.opts = &body;
    hop.resp.url = cur.url;
    if (Error err = impl_->Perform(*lease.conn, ctx, cur, hop, deadline)) {
      if (err.same(hop.sink_err)) return Fail(err);
      return fail(cur.url, err);
    }
    if (!hop.head_done) return fail(cur.url, Error("http: response without a status line"));
    if (!hop.redirect) return std::move(hop.resp);

    const std::string& loc = hop.location;
    auto target = ResolveLocation(cur.url, loc);
    if (!target) return fail(cur.url, target.error());

    Request next;
    next.url = *target;
    next.headers = cur.headers;
    if (hop.status == 307 || hop.status == 308) {
      next.method = cur.method;
      next.body = cur.body;
    } else {
      // As browsers do: after 301/302/303 anything but GET and HEAD goes on as
      // GET, and the body stays behind with its description.
      next.method = (cur.method == "GET" || cur.method == "HEAD") ? cur.method : "GET";
      DropHeader(next.headers, "Content-Type");
      DropHeader(next.headers, "Content-Length");
    }
    // Credentials stay with the site they were meant for. Once dropped they
    // are not sent again, even when a later hop comes back.
    if (!IsDomainOrSubdomain(HostOf(next.url), HostOf(cur.url))) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) DropHeader(next.headers, name);
    }

    via.push_back(std::move(cur));
    Error check;
    if (cfg_.checkRedirect) {
      check = cfg_.checkRedirect(next, via);
    } else if (via.size() >= kDefaultMaxRedirects) {
      check = Error(fmt::format("stopped after {} redirects", kDefaultMaxRedirects));
    }
    if (check) return fail(loc, check);
    cur = std::move(next);
  }
}

}  // namespace base::http
