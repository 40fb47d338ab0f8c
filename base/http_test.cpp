#include "base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fakes/http_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;

// Replies with what it was sent, so each test can see both ends.
HttpResponse Echo(const HttpRequest& r) {
  HttpResponse resp = fakes::Text(200, r.method + " " + r.target + " " + r.body);
  resp.headers.emplace_back("X-Seen-Header", r.Header("X-Test"));
  return resp;
}

// A body that never ends: the client has to stop reading by itself.
HttpResponse Endless(const HttpRequest&) {
  HttpResponse resp;
  resp.stream = [](fakes::BodyWriter& w) {
    std::string block(4096, 'z');
    while (w.Write(block)) {
    }
  };
  return resp;
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  HttpServer srv(Echo);
  Client c({});
  struct Case {
    std::string method, body, want_body;
  };
  for (const Case& tc : std::vector<Case>{
           {"GET", "", "GET /x "},
           {"POST", "a=1&b=2", "POST /x a=1&b=2"},
           {"PUT", "", "PUT /x "},
           {"DELETE", "", "DELETE /x "},
           {"HEAD", "", ""},
       }) {
    SCOPED_TRACE(tc.method);
    auto r = c.Do({}, {.method = tc.method, .url = srv.URL("/x"), .headers = {{"X-Test", "t-" + tc.method}}, .body = tc.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.want_body);
    EXPECT_EQ(r->Header("x-seen-header"), "t-" + tc.method);
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->url, srv.URL("/x"));
    HttpRequest seen = srv.Requests().back();
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.body, tc.body);
    // Nothing the caller did not ask for.
    EXPECT_EQ(seen.Header("Content-Type"), "");
    EXPECT_EQ(seen.Header("Expect"), "");
  }
}

TEST(HttpClient, ErrorStatusIsAResponseNotAnError) {
  HttpServer srv([](const HttpRequest&) { return fakes::Text(404, "nope"); });
  Client c({});
  auto r = c.Do({}, {.url = srv.URL("/missing")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
}

TEST(HttpClient, ReusesConnectionsAndServesConcurrentCalls) {
  HttpServer srv(Echo);
  Client c({});
  ASSERT_TRUE(c.Do({}, {.url = srv.URL("/1")}));
  ASSERT_TRUE(c.Do({}, {.url = srv.URL("/2")}));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  std::atomic<int> ok = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = c.Do({}, {.url = srv.URL(path)});
        if (r && r->body == "GET " + path + " ") ++ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 20);
}

TEST(HttpClient, FollowsRedirectsByMethodRules) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool body_kept;
  };
  for (const Case& tc : std::vector<Case>{
           {303, "POST", "GET", false},
           {302, "POST", "GET", false},
           {301, "PUT", "GET", false},
           {302, "HEAD", "HEAD", false},
           {307, "POST", "POST", true},
           {308, "PUT", "PUT", true},
       }) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.method);
    HttpServer srv([&](const HttpRequest& r) {
      // Relative target, resolved against the URL that answered.
      if (r.path == "/a/start") return fakes::Redirect(tc.status, "../b/end?q=1");
      return Echo(r);
    });
    Client c({});
    auto r = c.Do({}, {.method = tc.method,
                       .url = srv.URL("/a/start"),
                       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                       .body = "{\"k\":1}"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, srv.URL("/b/end?q=1"));
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, tc.want_method);
    EXPECT_EQ(seen[1].target, "/b/end?q=1");
    EXPECT_EQ(seen[1].body, tc.body_kept ? "{\"k\":1}" : "");
    EXPECT_EQ(seen[1].Header("Content-Type"), tc.body_kept ? "application/json" : "");
    // Same host: credentials go along.
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer t");
  }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherHost) {
  HttpServer srv([](const HttpRequest& r) { return Echo(r); });
  srv.SetHandler([&](const HttpRequest& r) {
    // "localhost" names this computer too, but it is another host than 127.0.0.1.
    if (r.path == "/start") return fakes::Redirect(302, "http://localhost:" + std::to_string(srv.port()) + "/other");
    return Echo(r);
  });
  Client c({});
  auto r = c.Do({}, {.url = srv.URL("/start"), .headers = {{"Authorization", "Bearer t"}, {"X-Test", "kept"}}});
  ASSERT_TRUE(r) << r.error().message();
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Authorization"), "");
  EXPECT_EQ(seen[1].Header("X-Test"), "kept");
}

TEST(HttpClient, RedirectCheckSeesEveryHopAndCanRefuse) {
  HttpServer srv([](const HttpRequest& r) {
    if (r.path == "/1") return fakes::Redirect(307, "/2");
    if (r.path == "/2") return fakes::Redirect(307, "http://127.0.0.1:1/refused");
    return Echo(r);
  });
  const Error refused = Sentinel("not there");
  std::vector<std::pair<std::string, size_t>> calls;
  Client c({.checkRedirect = [&](const Request& next, const std::vector<Request>& via) {
    calls.emplace_back(next.url, via.size());
    EXPECT_EQ(via.front().url, srv.URL("/1"));
    EXPECT_EQ(next.method, "POST");
    return next.url == "http://127.0.0.1:1/refused" ? refused : Error();
  }});
  auto r = c.Do({}, {.method = "POST", .url = srv.URL("/1"), .body = "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"http://127.0.0.1:1/refused\": not there");
  EXPECT_TRUE(Is(r.error(), refused));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(srv.URL("/2"), size_t{1}));
  EXPECT_EQ(calls[1], std::make_pair(std::string("http://127.0.0.1:1/refused"), size_t{2}));
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST(HttpClient, CapsTheBufferedBody) {
  HttpServer srv([](const HttpRequest& r) {
    if (r.path == "/endless") return Endless(r);
    return fakes::Text(200, std::string(100, 'b'));
  });
  Client c({.timeout = 30s});
  struct Case {
    std::string path;
    size_t cap;
    size_t want_size;
    bool want_truncated;
  };
  for (const Case& tc : std::vector<Case>{
           {"/100", 1000, 100, false},
           {"/100", 100, 100, false},
           {"/100", 99, 99, true},
           {"/100", 0, 0, true},
           // Reading stops at the cap rather than at the end of the body.
           {"/endless", 10, 10, true},
       }) {
    SCOPED_TRACE(tc.path + " cap " + std::to_string(tc.cap));
    auto r = c.Do({}, {.url = srv.URL(tc.path)}, {.maxBody = tc.cap});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), tc.want_size);
    EXPECT_EQ(r->truncated, tc.want_truncated);
  }
}

TEST(HttpClient, SinkReceivesTheWholeBodyInOrder) {
  constexpr size_t kBlocks = 256;  // 16 MiB
  HttpServer srv([](const HttpRequest&) {
    HttpResponse resp;
    resp.headers.emplace_back("X-Kind", "blob");
    resp.contentLength = kBlocks * 65536;
    resp.stream = [](fakes::BodyWriter& w) {
      std::string block(65536, '\0');
      for (size_t i = 0; i < kBlocks; ++i) {
        std::fill(block.begin(), block.end(), static_cast<char>('a' + i % 26));
        if (!w.Write(block)) return;
      }
    };
    return resp;
  });
  Client c({});
  size_t total = 0;
  bool in_order = true;
  int status_seen = 0;
  std::string kind_seen;
  auto r = c.Do({}, {.url = srv.URL("/blob")},
                {.maxBody = 16, .sink = [&](const Response& head, std::string_view chunk) {
                   status_seen = head.status;
                   kind_seen = head.Header("X-Kind");
                   for (char ch : chunk) {
                     if (ch != static_cast<char>('a' + (total / 65536) % 26)) in_order = false;
                     ++total;
                   }
                   return Error();
                 }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(total, kBlocks * 65536);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(kind_seen, "blob");
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->truncated);
}

TEST(HttpClient, SinkErrorEndsTheExchangeUnwrapped) {
  HttpServer srv(Endless);
  Client c({.timeout = 30s});
  const Error disk_full = Sentinel("write staging: no space left on device");
  auto r = c.Do({}, {.url = srv.URL("/")}, {.sink = [&](const Response&, std::string_view) { return disk_full; }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(disk_full));
}

TEST(HttpClient, CancellationEndsAnExchangeMidBody) {
  HttpServer srv([](const HttpRequest&) {
    HttpResponse resp;
    resp.contentLength = 1 << 20;
    resp.stream = [](fakes::BodyWriter& w) {
      if (w.Write("first piece")) w.WaitClosed();
    };
    return resp;
  });
  // The client's own limit only turns a hang into a different failure.
  Client c({.timeout = 60s});
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<void> first;
  std::thread canceller([&, cancel = cancel] {
    first.get_future().wait();
    cancel();
  });
  bool signalled = false;
  auto r = c.Do(ctx, {.url = srv.URL("/slow")}, {.sink = [&](const Response&, std::string_view) {
                  if (!signalled) first.set_value();
                  signalled = true;
                  return Error();
                }});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/slow") + "\": context canceled");

  // A context that is already over sends nothing.
  size_t before = srv.Requests().size();
  auto again = c.Do(ctx, {.url = srv.URL("/slow")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(HttpClient, TimeLimitEndsADownloadThatKeepsSending) {
  HttpServer srv([](const HttpRequest&) {
    HttpResponse resp;
    resp.stream = [](fakes::BodyWriter& w) {
      while (w.Write("x") && w.Pause(10ms)) {
      }
    };
    return resp;
  });
  Client c({.timeout = 300ms});
  size_t got = 0;
  auto r = c.Do({}, {.url = srv.URL("/trickle")}, {.sink = [&](const Response&, std::string_view chunk) {
                  got += chunk.size();
                  return Error();
                }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/trickle") + "\": context deadline exceeded");
  EXPECT_GT(got, 0u);
}

TEST(HttpClient, FailuresBeforeAnyResponse) {
  int closed_port;
  {
    HttpServer gone(Echo);
    closed_port = gone.port();
  }
  Client c({});
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto r = c.Do({}, {.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "Get \"" + url + "\": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
  EXPECT_FALSE(Is(r.error(), ErrCanceled) || Is(r.error(), ErrDeadlineExceeded));

  struct Case {
    Request req;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {{.url = "ftp://127.0.0.1/x"}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
           {{.method = "POST", .url = url, .headers = {{"X-A", "v\r\nInjected: 1"}}},
            "Post \"" + url + "\": http: invalid header field value for \"X-A\""},
           {{.method = "GE T", .url = url}, "Ge t \"" + url + "\": http: invalid method \"GE T\""},
           {{.url = "http://user:secret@127.0.0.1:1/"}, ""},
       }) {
    auto r2 = c.Do({}, tc.req);
    ASSERT_FALSE(r2);
    if (tc.want.empty()) {
      // A password never shows in an error.
      EXPECT_EQ(r2.error().message().find("secret"), std::string::npos) << r2.error().message();
      EXPECT_TRUE(HasPrefix(r2.error().message(), "Get \"http://user:***@127.0.0.1:1/\": ")) << r2.error().message();
    } else {
      EXPECT_EQ(r2.error().message(), tc.want);
    }
  }
}

}  // namespace
}  // namespace base::http
