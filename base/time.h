// Wall-clock instants with nanosecond precision and a kept UTC offset.
//
// The zero Time is 0001-01-01T00:00:00Z: it formats, parses and compares like
// any other instant, so a record that was never set round-trips unchanged.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace base {

class Time {
 public:
  // The zero time.
  Time() = default;
  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanoseconds() const { return nsec_; }
  // Offset east of UTC, in seconds, used only when formatting.
  int32_t Offset() const { return offset_; }
  Time In(int32_t offset_seconds) const;  // same instant, another offset
  Time UTC() const { return In(0); }

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;  // saturates at the Duration range
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  bool Equal(const Time& o) const { return *this == o; }

  // Instants compare; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // RFC 3339 with the fraction of seconds when not zero, trailing zeros dropped
  // ("2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05+01:00").
  std::string Format() const;
  // RFC 3339 without fraction.
  std::string FormatSeconds() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800LL;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z", fraction up to 9 digits, 'Z' or
// +hh:mm / -hh:mm). Errors read "parsing time %q: ...".
Result<Time> ParseTime(std::string_view text);

// Parses an HTTP date as a "Date" header carries it: the usual form
// ("Sun, 06 Nov 1994 08:49:37 GMT") and the two older ones that recipients
// must still accept ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
// 1994"). Errors read "parsing HTTP date %q".
Result<Time> ParseHTTPTime(std::string_view text);
// The usual HTTP date form of t, in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPTime(const Time& t);

}  // namespace base
