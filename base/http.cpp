#include "base/http.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/http_internal.h"

namespace base::http {

using namespace internal;

namespace {

// Followed when the client has no redirect check of its own.
constexpr size_t kDefaultMaxRedirects = 10;

// "GET" -> "Get": the operation as error texts show it.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += ToLower(method.substr(1));
  return op;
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

void DropHeader(Headers& hs, std::string_view name) {
  std::erase_if(hs, [&](const auto& h) { return EqualFold(h.first, name); });
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// true when host is parent or a name below it: credentials may follow a
// redirect there, but not to another site.
bool IsDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.empty() || parent.empty() || host.front() == '[') return false;
  return HasSuffix(host, parent) && host[host.size() - parent.size() - 1] == '.';
}

}  // namespace

namespace internal {

bool HasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void HeadLine(Hop& h, std::string_view line) {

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
    return;
  }
  if (h.head_done) return;  // trailers: not part of the head
  if (line.empty()) {
    if (h.status >= 100 && h.status < 200) return;  // informational; the real head follows
    h.head_done = true;
    h.resp.status = h.status;
    h.location = h.resp.Header("Location");
    h.redirect = IsRedirectStatus(h.status) && !h.location.empty();
    return;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !h.resp.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& v = h.resp.headers.back().second;
    v += ' ';
    v += TrimSpace(line);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  h.resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  return;
}

size_t BodyChunk(Hop& h, std::string_view chunk) {
  size_t len = chunk.size();
  if (len == 0) return 0;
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

}  // namespace internal

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

struct Client::Impl {
  std::unique_ptr<Transport> transport = NewTransport();
};

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req, const BodyOptions& body) {
  const std::string op = ErrorOp(req.method);
  auto fail = [&](const std::string& url, const Error& cause) {
    return Fail(Error(fmt::format("{} {}: {}", op, Quote(Redacted(url)), cause.message()), cause));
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
  if (Error err = CheckUrl(cur.url)) return fail(cur.url, err);
  if (ctx.Done()) return fail(cur.url, ctx.Err() ? ctx.Err() : ErrCanceled);

  std::unique_ptr<Exchange> exchange = impl_->transport->Begin();
  if (!exchange) return fail(cur.url, Error("http: out of memory"));

  std::vector<Request> via;
  for (;;) {
    Hop hop;
    hop.opts = &body;
    hop.resp.url = cur.url;
    if (Error err = exchange->Perform(ctx, cur, hop, deadline)) {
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
