/*
 * Table tests for Quote and DurationText, plus checks that ToValidUTF8 replaces each invalid byte,
 * pinning the exact text each one produces.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Beta", R"("Beta")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable Unicode kept
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  // c.in is streamed on failure so that the raw input shows in the message.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DurationText, Table) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {60s, "1m0s"},      {5s, "5s"},          {300ms, "300ms"},
      {1500ms, "1.5s"},    {2h, "2h0m0s"},     {3725s, "1h2m5s"},   {1us, "1\xC2\xB5s"},
      {1ns, "1ns"},        {-5s, "-5s"},       {90s, "1m30s"},      {1001ms, "1.001s"},
  };
  // Covers zero, negative values, the sub-second units, and the h/m/s forms in which zero minutes
  // or seconds are still written.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

TEST(UTF8, InvalidSequencesBecomeReplacement) {
  EXPECT_EQ(ToValidUTF8("ok\xC3\xA9"), "ok\xC3\xA9");
  // The string is split into two literals so that "b" isn't read as a further hex digit of the
  // \xff escape.
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // Each of the three bytes of an encoded surrogate becomes its own replacement, since a failed
  // decode steps one byte.
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A lead byte with no continuation before the end becomes a single replacement.
  EXPECT_EQ(ToValidUTF8("\xC3"), "\xEF\xBF\xBD");                                   // truncated
}

}  // namespace
}  // namespace base
