// Text helpers used by the quoted messages: %q quoting and duration text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Duration = std::chrono::nanoseconds;

// Double-quoted with backslash escapes for quotes, backslashes, control and
// non-printable characters; printable Unicode is kept; invalid UTF-8 bytes
// are written as \xNN.
std::string Quote(std::string_view s);

// "1m0s", "5s", "300ms", "1.5s", "2h0m0s", "0s", "1µs".
std::string DurationText(Duration d);

// Replace every invalid UTF-8 sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decode one UTF-8 code point at s[i]; returns the code point and sets len,
// or returns -1 (len 1) for an invalid sequence.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, int32_t r);

// true when r prints as itself (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrint(int32_t r);

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace base
