#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RedactURL, MasksThePasswordOnly) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:secret@example.com/x?y=1#z", "https://user:***@example.com/x?y=1#z"},
           {"HTTP://user:secret@127.0.0.1:1", "HTTP://user:***@127.0.0.1:1"},
           {"https://user:@example.com/", "https://user:***@example.com/"},
           {"https://:secret@example.com/", "https://:***@example.com/"},
           // The last '@' ends the user information; a ':' in the password stays masked.
           {"https://u:p@ss:w@rd@example.com/", "https://u:***@example.com/"},
           {"//user:secret@example.com/x", "//user:***@example.com/x"},
           // Not URLs, but a password all the same.
           {"user:secret@example.com/x", "user:***@example.com/x"},
           {"https://user:secret@/path", "https://user:***@/path"},
           {"https://user:se cret@exa mple.com", "https://user:***@exa mple.com"},
           {"ftp://user:secret@[::1]:21/", "ftp://user:***@[::1]:21/"},
           // Nothing to mask.
           {"https://user@example.com/", "https://user@example.com/"},
           {"https://example.com/a:b@c", "https://example.com/a:b@c"},
           {"https://example.com?u=a:b@c", "https://example.com?u=a:b@c"},
           {"https://example.com#a:b@c", "https://example.com#a:b@c"},
           {"https://example.com:8443/", "https://example.com:8443/"},
           {"", ""},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
