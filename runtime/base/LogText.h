// Text from outside (names, ids, anything a client or a peer sent) as a log line may carry it:
// every control character escaped, so the text can neither end the line nor start a forged one,
// and a long text cut on a character boundary.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Bytes of outside text a log line shows unless the caller asks for another length.
inline constexpr size_t kLoggedTextBytes = 64;

// Text as a log line shows it: C0 and C1 controls, DEL and the Unicode line and paragraph
// separators as "\n", "\r", "\t", "\xNN" or "\uNNNN"; a backslash doubled; bytes that are not
// UTF-8 as "\xNN". Past MaxBytes of Text the rest is left out and "..." follows.
std::string LogText(std::string_view Text, size_t MaxBytes = kLoggedTextBytes);
// The same in double quotes.
std::string LogQuoted(std::string_view Text, size_t MaxBytes = kLoggedTextBytes);
