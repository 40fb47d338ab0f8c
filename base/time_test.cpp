/*
 * Checks Time and its parsers: the zero value round-trips, RFC 3339 text parses and reformats,
 * offsets change only how a time is written, malformed input yields prefixed errors, arithmetic
 * carries and saturates, and all three HTTP date forms parse to one instant.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroTimeRoundTripsAndCompares) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
  auto p = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
  EXPECT_EQ(*p, z);
  // The zero Time lies before the Unix epoch, since its seconds are negative.
  EXPECT_TRUE(z.Before(Time::Unix(0, 0)));
}

// Rows cover trimmed trailing fraction zeros, a kept nonzero offset, a negative half-hour offset,
// and an instant before 1970 where both floor division and the fraction must hold.
TEST(Time, ParseAndFormatTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.120000000Z", "2026-03-04T05:06:07.12Z"},
      {"2026-03-04T05:06:07.123456789+02:00", "2026-03-04T05:06:07.123456789+02:00"},
      {"2026-03-04T05:06:07-05:30", "2026-03-04T05:06:07-05:30"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Format(), c.out);
  }
}

TEST(Time, OffsetsDescribeTheSameInstant) {
  auto a = ParseTime("2026-03-04T07:06:07+02:00");
  auto b = ParseTime("2026-03-04T05:06:07Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UTC().Format(), "2026-03-04T05:06:07Z");
}

TEST(Time, ParseErrors) {
  // The inputs are empty, lack the T, lack a zone, name an impossible day, have an hour out of
  // range, have an empty fraction, or carry trailing text. Every one must still give the quoted
  // prefix.
  for (const char* bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-02-30T00:00:00Z",
                          "2026-03-04T25:00:00Z", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07Zjunk"}) {
    auto t = ParseTime(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().message().starts_with("parsing time " + Quote(bad))) << t.error().message();
  }
}

TEST(Time, AddAndSub) {
  Time t = Time::Unix(100, 900000000);
  Time u = t.Add(1500ms);
  // 1500 ms past 100.9 s carries into the seconds: 102 s and 0.4 s.
  EXPECT_EQ(u.UnixSeconds(), 102);
  EXPECT_EQ(u.Nanoseconds(), 400000000);
  EXPECT_EQ(u.Sub(t), 1500ms);
  EXPECT_EQ(t.Add(-2s).Sub(t), -2s);
  // Differences beyond the duration range saturate instead of wrapping.
  EXPECT_EQ(Time::Now().Sub(Time()), Duration::max());
}

TEST(Time, HTTPDates) {
  const Time want = Time::Unix(784111777, 0);  // 1994-11-06T08:49:37Z
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPTime(in);
    ASSERT_TRUE(t) << in << ": " << t.error().message();
    EXPECT_EQ(*t, want) << in;
  }
  EXPECT_EQ(FormatHTTPTime(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  Time later = Time::Unix(1767225600, 999999999);  // the fraction is not written
  // Formatting ignores the kept offset and the fraction, so parsing the output gives back only the
  // whole second.
  EXPECT_EQ(FormatHTTPTime(later.In(3600)), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(*ParseHTTPTime(FormatHTTPTime(later)), Time::Unix(1767225600, 0));

  for (const char* bad : {"", "2026-01-01T00:00:00Z", "Thu, 01 Jan 2026 00:00:00", "Thu, 01 Jan 2026 00:00:00 GMT x",
                          "Thu, 32 Jan 2026 00:00:00 GMT"}) {
    auto t = ParseHTTPTime(bad);
    ASSERT_FALSE(t) << bad;
    // HTTP date errors carry no reason after the quoted text.
    EXPECT_EQ(t.error().message(), "parsing HTTP date " + Quote(bad));
  }
}

}  // namespace
}  // namespace base
