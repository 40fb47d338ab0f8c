// URLs as messages show them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// url as written, but with the password of its user information replaced by
// "***" ("https://user:***@host/x"), so that an error text or a log line
// never carries it. The text need not be a valid URL: a "user:password@"
// before the host is masked also when the scheme, the "//" or the host are
// missing or malformed. Anything else is left as it is.
std::string RedactURL(std::string_view url);

}  // namespace base
