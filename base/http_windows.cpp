// The HTTP transport on Windows: WinHTTP, with the system's proxy settings and
// certificate store. WinHTTP's own redirects and cookies are off: the
// portable loop follows redirects so that its check sees every hop.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/http_internal.h"
#include "base/url.h"
#include "base/win.h"

#include <winhttp.h>

namespace base::http::internal {

using win::Narrow;
using win::Widen;

namespace {

// The body length the final head announced; none (chunked, or none said):
// the largest number.
uint64_t announcedLength(const Hop& hop) {
  if (hop.status == 204 || hop.status == 304 || (hop.status >= 100 && hop.status < 200)) return 0;
  if (!hop.resp.Header("Transfer-Encoding").empty()) return UINT64_MAX;
  std::string v = hop.resp.Header("Content-Length");
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) return UINT64_MAX;
  return std::stoull(v);
}

// A URL split into its parts (RFC 3986); the parts keep their escapes.
struct Url {
  std::string scheme;
  bool hasAuthority = false;
  std::string userinfo;  // without the "@"
  std::string host;      // an IPv6 address keeps its brackets
  std::string port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  std::string Authority() const {
    std::string a;
    if (!userinfo.empty()) a += userinfo + "@";
    a += host;
    if (!port.empty()) a += ":" + port;
    return a;
  }
  std::string String() const {
    std::string s;
    if (!scheme.empty()) s += scheme + ":";
    if (hasAuthority) s += "//" + Authority();
    s += path;
    if (query) s += "?" + *query;
    if (fragment) s += "#" + *fragment;
    return s;
  }
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool HasBadChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A reference (absolute or relative); nothing when it is malformed.
std::optional<Url> ParseReference(std::string_view s) {
  if (HasBadChar(s)) return std::nullopt;
  Url u;
  size_t colon = s.find(':');
  size_t firstDelim = s.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (firstDelim == std::string_view::npos || colon < firstDelim)) {
    std::string_view scheme = s.substr(0, colon);
    bool ok = true;
    for (size_t i = 0; i < scheme.size(); ++i) ok = ok && IsSchemeChar(scheme[i], i == 0);
    if (!ok) return std::nullopt;
    u.scheme = ToLower(scheme);
    s.remove_prefix(colon + 1);
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    u.hasAuthority = true;
    s.remove_prefix(2);
    size_t slash = s.find('/');
    std::string_view auth = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    size_t portColon = auth.rfind(':');
    if (!auth.empty() && auth.front() == '[') {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      portColon = close + 1 < auth.size() && auth[close + 1] == ':' ? close + 1 : std::string_view::npos;
      if (portColon == std::string_view::npos && close + 1 != auth.size()) return std::nullopt;
    }
    if (portColon != std::string_view::npos) {
      u.port = std::string(auth.substr(portColon + 1));
      auth = auth.substr(0, portColon);
      if (!std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535))
        return std::nullopt;
    }
    u.host = std::string(auth);
  }
  u.path = std::string(s);
  return u;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  bool trailing = false;
  for (std::string_view rest = absolute ? in.substr(1) : in;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    trailing = slash == std::string_view::npos && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (trailing && !s.ends_with('/')) s += '/';
  return s;
}

std::optional<Url> ParseHttpUrl(const std::string& url, Error* why) {
  std::optional<Url> u = ParseReference(url);
  if (!u || u->scheme.empty()) {
    if (why) *why = Error("bad URL");
    return std::nullopt;
  }
  if (u->scheme != "http" && u->scheme != "https") {
    if (why) *why = Error(fmt::format("unsupported protocol scheme {}", Quote(u->scheme)));
    return std::nullopt;
  }
  if (!u->hasAuthority || u->host.empty()) {
    if (why) *why = Error("no host part in the URL");
    return std::nullopt;
  }
  return u;
}

}  // namespace

std::string HostOf(const std::string& url) {
  std::optional<Url> u = ParseReference(url);
  return u ? ToLower(u->host) : "";
}

Result<std::string> ResolveLocation(const std::string& base, const std::string& loc) {
  std::optional<Url> ref = ParseReference(loc);
  std::optional<Url> b = ParseReference(base);
  if (!ref || !b) return Fail(Error(fmt::format("failed to parse Location header {}: bad URL", Quote(RedactURL(loc)))));
  if (!ref->scheme.empty()) return loc;
  Url t;
  t.scheme = b->scheme;
  t.fragment = ref->fragment;
  if (ref->hasAuthority) {
    t.hasAuthority = true;
    t.userinfo = ref->userinfo;
    t.host = ref->host;
    t.port = ref->port;
    t.path = RemoveDotSegments(ref->path);
    t.query = ref->query;
  } else {
    t.hasAuthority = b->hasAuthority;
    t.userinfo = b->userinfo;
    t.host = b->host;
    t.port = b->port;
    if (ref->path.empty()) {
      t.path = b->path;
      t.query = ref->query ? ref->query : b->query;
    } else {
      if (ref->path.starts_with('/')) {
        t.path = RemoveDotSegments(ref->path);
      } else {
        std::string merged = b->hasAuthority && b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
        t.path = RemoveDotSegments(merged + ref->path);
      }
      t.query = ref->query;
    }
  }
  if (t.path.empty() && t.hasAuthority) t.path = "/";
  return t.String();
}

Error CheckUrl(const std::string& url) {
  Error why;
  ParseHttpUrl(url, &why);
  return why;
}

namespace {

// WinHTTP's own error texts live in its module (not every system has them
// there); the common ones are spelt out here.
std::string WinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_TIMEOUT: return "the request timed out";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not valid";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the response head is too large";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    default: break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) text = Narrow(std::wstring_view(buf, n));
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (!text.empty()) return LowerFirst(std::move(text));
    return fmt::format("WinHTTP error {}", code);
  }
  return win::ErrorText(code);
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport() {
    // The system's proxy settings (automatic where the system has it).
    // Asynchronous, so that a transfer can be ended at any point.
    session_.h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_.h)
      session_.h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_.h) {
      // The exchange's deadline and context end a transfer; WinHTTP's own
      // time limits would end a slow but live one.
      ::WinHttpSetTimeouts(session_.h, 0, 0, 0, 0);
    }
  }
  std::unique_ptr<Exchange> Begin() override;
  Error Perform(const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline);

 private:
  Handle session_;
};

// Each hop asks WinHTTP's connection pool of the session: a connection is
// reused there whenever the server allows it.
class WinHttpExchange final : public Exchange {
 public:
  explicit WinHttpExchange(WinHttpTransport& t) : transport_(t) {}
  Error Perform(const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline) override {
    return transport_.Perform(ctx, req, hop, deadline);
  }

 private:
  WinHttpTransport& transport_;
};

std::unique_ptr<Exchange> WinHttpTransport::Begin() {
  if (!session_.h) return nullptr;
  return std::make_unique<WinHttpExchange>(*this);
}

// One asynchronous request: WinHTTP's callbacks report each step's end here,
// and the caller waits for that, for the context's end or for the deadline.
class AsyncRequest {
 public:
  AsyncRequest(const Context& ctx, std::optional<SteadyTime> deadline)
      : deadline_(deadline),
        state_(std::make_shared<State>()),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        onStop_(ctx.Token(), [h = stop_.get()] { ::SetEvent(h); }) {}
  // Closing ends whatever step is pending, without waiting for it: WinHTTP
  // may still finish a read into the buffer until it reports the handle
  // closing, so the buffer belongs to the callbacks' share of the state.
  ~AsyncRequest() {
    if (request_) ::WinHttpCloseHandle(request_);
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  Error Open(HINTERNET conn, const std::wstring& method, const std::wstring& target, bool https) {
    request_ = ::WinHttpOpenRequest(conn, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_ESCAPE_DISABLE | (https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return Error(WinHttpText(::GetLastError()));
    if (::WinHttpSetStatusCallback(request_, &AsyncRequest::Callback,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD e = ::GetLastError();
      ::WinHttpCloseHandle(request_);
      request_ = nullptr;
      return Error(WinHttpText(e));
    }
    auto* share = new std::shared_ptr<State>(state_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share);
    if (!::WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      // Without its state no step could report its end.
      DWORD e = ::GetLastError();
      delete share;
      ::WinHttpCloseHandle(request_);
      request_ = nullptr;
      return Error(WinHttpText(e));
    }
    return {};
  }
  HINTERNET get() const { return request_; }
  // The read buffer, alive until WinHTTP has let go of the request.
  std::string& buffer() { return state_->buffer; }

  // Waits for the step just started; bytes gets what it reported.
  Error Wait(DWORD* bytes = nullptr) {
    HANDLE waits[2] = {state_->done.get(), stop_.get()};
    DWORD ms = INFINITE;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now()).count();
      ms = left > 0 ? static_cast<DWORD>(std::min<long long>(left, INFINITE - 1)) : 0;
    }
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0 + 1) return ErrCanceled;
    if (w == WAIT_TIMEOUT) return ErrDeadlineExceeded;
    if (w != WAIT_OBJECT_0) return win::SysError("wait", ::GetLastError());
    if (state_->error) return Error(WinHttpText(state_->error));
    if (bytes) *bytes = state_->bytes;
    return {};
  }
  // Starts a step: a call that fails at once reports its error here.
  Error Started(BOOL ok) { return ok ? Error() : Error(WinHttpText(::GetLastError())); }

 private:
  struct State {
    win::UniqueHandle done{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<DWORD> error = 0;
    std::atomic<DWORD> bytes = 0;
    std::string buffer;
  };

  static void CALLBACK Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* share = reinterpret_cast<std::shared_ptr<State>*>(context);
    if (!share) return;
    State& st = **share;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        delete share;
        return;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        st.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        ::SetEvent(st.done.get());
        return;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        st.bytes = *static_cast<DWORD*>(info);
        ::SetEvent(st.done.get());
        return;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        st.bytes = length;
        ::SetEvent(st.done.get());
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        ::SetEvent(st.done.get());
        return;
      default:
        return;
    }
  }

  std::optional<SteadyTime> deadline_;
  std::shared_ptr<State> state_;
  win::UniqueHandle stop_;
  std::stop_callback<std::function<void()>> onStop_;
  HINTERNET request_ = nullptr;
};

Error WinHttpTransport::Perform(const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline) {
  // Nothing more goes out once the exchange is over, also between hops.
  if (ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded;

  Error bad;
  std::optional<Url> u = ParseHttpUrl(req.url, &bad);
  if (!u) return bad;
  bool https = u->scheme == "https";
  INTERNET_PORT port = u->port.empty() ? (https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                                       : static_cast<INTERNET_PORT>(std::stoi(u->port));
  std::string host = u->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  Handle conn(::WinHttpConnect(session_.h, Widen(host).c_str(), port, 0));
  if (!conn.h) return Error(WinHttpText(::GetLastError()));

  std::string target = u->path.empty() ? "/" : u->path;
  if (u->query) target += "?" + *u->query;
  Error err;
  {
    AsyncRequest r(ctx, deadline);
    if (Error e = r.Open(conn.h, Widen(req.method), Widen(target), https)) return e;
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(r.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(r.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += Widen(k + ": " + v + "\r\n");
    if (!headers.empty() && !::WinHttpAddRequestHeaders(r.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Error(WinHttpText(::GetLastError()));

    auto step = [&](BOOL ok, DWORD* bytes = nullptr) {
      if (Error e = r.Started(ok)) return e;
      return r.Wait(bytes);
    };
    err = step(::WinHttpSendRequest(r.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                                    static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0));
    if (!err) err = step(::WinHttpReceiveResponse(r.get(), nullptr));
    if (!err) {
      // The head, line by line, as it came.
      DWORD size = 0;
      ::WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                            WINHTTP_NO_HEADER_INDEX);
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (!::WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                 &size, WINHTTP_NO_HEADER_INDEX)) {
        err = Error(WinHttpText(::GetLastError()));
      } else {
        raw.resize(size / sizeof(wchar_t));
        std::string head = Narrow(raw);
        size_t pos = 0;
        bool ended = false;
        while (pos < head.size() && !ended) {
          size_t nl = head.find("\r\n", pos);
          if (nl == std::string::npos) nl = head.size();
          std::string_view line(head.data() + pos, nl - pos);
          HeadLine(hop, line);
          ended = line.empty();
          pos = nl + 2;
        }
        if (!ended) HeadLine(hop, "");
      }
    }
    // The body, until its end or until the hop takes no more.
    if (!err && req.method != "HEAD") {
      std::string& buf = r.buffer();
      buf.assign(64 << 10, '\0');
      uint64_t got = 0;
      bool ended = false;
      for (;;) {
        // What has arrived, then that much: a read of more may wait for
        // more than the server has sent yet.
        DWORD avail = 0, n = 0;
        if ((err = step(::WinHttpQueryDataAvailable(r.get(), nullptr), &avail))) break;
        if (avail == 0) {
          ended = true;
          break;
        }
        DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(buf.size()));
        if ((err = step(::WinHttpReadData(r.get(), buf.data(), want, nullptr), &n))) break;
        if (n == 0) {
          ended = true;
          break;
        }
        got += n;
        if (BodyChunk(hop, std::string_view(buf.data(), n)) < n) break;
      }
      // A connection that closes before the announced length is a broken
      // transfer, not a whole body (WinHTTP may just report the end).
      if (ended && !err && got < announcedLength(hop)) err = Error("unexpected EOF");
    }
  }
  if (hop.sink_err) return hop.sink_err;
  if (err && hop.stopped) return Error();
  if (Is(err, ErrCanceled) && ctx.Err()) return ctx.Err();
  return err;
}

}  // namespace

std::unique_ptr<Transport> NewTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace base::http::internal
