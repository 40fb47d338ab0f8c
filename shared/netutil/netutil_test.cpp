#include "shared/netutil/netutil.h"

#include <gtest/gtest.h>

#include "tests/fakes/http_server.h"

namespace netutil {
namespace {

using namespace std::chrono_literals;

TEST(CheckURL, Table) {
  enum Want { kOK, kHttps, kNotURL };
  struct Case {
    std::string url;
    Want want;
  };
  for (const Case& tc : std::vector<Case>{
           {"https://example.com", kOK},
           {"HTTPS://Example.COM/x?y=1#z", kOK},
           {"https://user:pw@example.com:8443/p", kOK},
           {"https://[2001:db8::1]:443/", kOK},
           {"http://localhost", kOK},
           {"http://localhost:8080/x", kOK},
           {"HTTP://127.0.0.1/", kOK},
           {"http://127.5.6.7:80/", kOK},
           {"http://[::1]:8080/", kOK},
           {"http://[::ffff:127.0.0.1]/", kOK},

           {"http://LOCALHOST/", kHttps},
           {"http://Localhost:8080/", kHttps},
           {"http://localhost.example.com/", kHttps},
           {"http://example.com/", kHttps},
           {"http://10.0.0.1/", kHttps},
           {"http://128.0.0.1/", kHttps},
           {"http://0.0.0.0/", kHttps},
           {"http://127.1/", kHttps},  // not an address literal, just a name
           {"http://[::2]/", kHttps},
           {"http://[::ffff:10.0.0.1]/", kHttps},
           {"ftp://localhost/", kHttps},
           {"ws://localhost:8080/", kHttps},
           {"file://localhost/etc/passwd", kHttps},

           {"https:///path", kNotURL},
           {"http:///x", kNotURL},
           {"example.com", kNotURL},
           {"example.com/path", kNotURL},
           {"localhost:8080", kNotURL},
           {"", kNotURL},
           {":foo", kNotURL},
           {"%zz", kNotURL},
           {"https://exa mple.com/", kNotURL},
           {"http://[::1/", kNotURL},
           {"https://[::1]x/", kNotURL},
           {"https://[not-ipv6]/", kNotURL},
           {"https://example.com:port/", kNotURL},
           {"https://example.com/\n", kNotURL},
           {"https://example.com/%zz", kNotURL},
       }) {
    SCOPED_TRACE(tc.url);
    base::Error err = CheckURL(tc.url);
    switch (tc.want) {
      case kOK:
        EXPECT_FALSE(err) << err.message();
        break;
      case kHttps:
        EXPECT_EQ(err.message(), "netutil: " + base::Quote(tc.url) + " must use https");
        break;
      case kNotURL:
        EXPECT_EQ(err.message(), "netutil: " + base::Quote(tc.url) + " is not a URL");
        break;
    }
  }
}

// A URL in an error text shows as given, but never with its password.
TEST(CheckURL, ErrorsMaskThePassword) {
  struct Case {
    std::string url, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"http://user:s3cret@example.com/x", "netutil: \"http://user:***@example.com/x\" must use https"},
           {"ftp://:s3cret@localhost/", "netutil: \"ftp://:***@localhost/\" must use https"},
           {"http://user@example.com/", "netutil: \"http://user@example.com/\" must use https"},
           {"https://user:s3cret@/path", "netutil: \"https://user:***@/path\" is not a URL"},
           {"https://user:s3cret@exa mple.com/", "netutil: \"https://user:***@exa mple.com/\" is not a URL"},
           {"user:s3cret@example.com", "netutil: \"user:***@example.com\" is not a URL"},
       }) {
    EXPECT_EQ(CheckURL(tc.url).message(), tc.want);
  }
  auto bad = ParseURL("https://user:s3cret@[::1/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"https://user:***@[::1/\": missing ']' in host");
}

TEST(ParseURL, SplitsHostAndPort) {
  auto u = ParseURL("HTTP://user@[::1]:8080/a%20b?q=%41#f");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user");
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->rawQuery, "q=%41");
  EXPECT_EQ(u->fragment, "f");

  auto bad = ParseURL("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"http://[::1\": missing ']' in host");
}

TEST(CheckRedirect, LimitsHopsAndChecksTheTarget) {
  base::http::Request good{.url = "https://example.com/next"};
  base::http::Request bad{.url = "http://example.com/next"};
  std::vector<base::http::Request> four(4, base::http::Request{.url = "https://example.com/"});
  std::vector<base::http::Request> five(5, base::http::Request{.url = "https://example.com/"});

  EXPECT_FALSE(CheckRedirect(good, {four.begin(), four.begin() + 1}));
  EXPECT_FALSE(CheckRedirect(good, four));
  EXPECT_EQ(CheckRedirect(good, five).message(), "netutil: too many redirects");
  EXPECT_EQ(CheckRedirect(bad, four).message(), "netutil: \"http://example.com/next\" must use https");
}

// Redirects /hop/k to /hop/k+1 until k reaches `last`.
class HopServer {
 public:
  explicit HopServer(int last)
      : srv_([this, last](const fakes::HttpRequest& r) {
          int k = std::stoi(r.path.substr(5));
          if (k < last) return fakes::Redirect(302, srv_.URL("/hop/" + std::to_string(k + 1)));
          return fakes::Text(200, "arrived");
        }) {}
  fakes::HttpServer& srv() { return srv_; }

 private:
  fakes::HttpServer srv_;
};

TEST(Client, FollowsFourRedirectsButNotFive) {
  auto client = Client(30s);
  {
    HopServer hops(4);
    auto r = client->Do({}, {.url = hops.srv().URL("/hop/0")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->url, hops.srv().URL("/hop/4"));
    EXPECT_EQ(hops.srv().Requests().size(), 5u);
  }
  {
    HopServer hops(5);
    auto r = client->Do({}, {.url = hops.srv().URL("/hop/0")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + hops.srv().URL("/hop/5") + "\": netutil: too many redirects");
    EXPECT_EQ(hops.srv().Requests().size(), 5u);
  }
}

TEST(Client, RefusesARedirectThatLeavesHttps) {
  fakes::HttpServer srv([](const fakes::HttpRequest&) { return fakes::Text(500, "not reached"); });
  // Targets that would all reach this computer, but that the rule can't
  // tell apart from a remote host, so nothing is sent to them.
  for (std::string target : {"http://LOCALHOST:" + std::to_string(srv.port()) + "/x", std::string("ftp://localhost/x")}) {
    SCOPED_TRACE(target);
    fakes::HttpServer from([&](const fakes::HttpRequest&) { return fakes::Redirect(301, target); });
    auto r = Client(30s)->Do({}, {.method = "POST", .url = from.URL("/start"), .body = "{}"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post " + base::Quote(target) + ": netutil: " + base::Quote(target) + " must use https");
    EXPECT_TRUE(srv.Requests().empty());
  }
}

TEST(Client, RefusedRedirectHidesThePassword) {
  fakes::HttpServer target([](const fakes::HttpRequest&) { return fakes::Text(500, "not reached"); });
  std::string location = "http://admin:s3cret@LOCALHOST:" + std::to_string(target.port()) + "/x";
  fakes::HttpServer from([&](const fakes::HttpRequest&) { return fakes::Redirect(302, location); });
  auto r = Client(30s)->Do({}, {.url = from.URL("/start")});
  ASSERT_FALSE(r);
  std::string shown = "\"http://admin:***@LOCALHOST:" + std::to_string(target.port()) + "/x\"";
  EXPECT_EQ(r.error().message(), "Get " + shown + ": netutil: " + shown + " must use https");
  EXPECT_TRUE(target.Requests().empty());
}

TEST(Client, SharedClientsAreMadeOnce) {
  auto pairing = PairingClient();
  EXPECT_EQ(pairing, PairingClient());
  EXPECT_EQ(pairing->config().timeout, 30s);
  EXPECT_EQ(UpdaterClient(), UpdaterClient());
  EXPECT_EQ(UpdaterClient()->config().timeout, 10min);
  EXPECT_NE(KeyClient(), KeyClient());
  EXPECT_EQ(KeyClient()->config().timeout, 30s);
  EXPECT_TRUE(pairing->config().checkRedirect);
}

}  // namespace
}  // namespace netutil
