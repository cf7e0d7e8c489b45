#pragma once
// UTF-8 as the console checks it: no overlong forms, surrogates or values past U+10FFFF.
// Where text is counted or repaired, a byte that does not start a well-formed sequence
// counts as one character of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvenor::util {

bool valid_utf8(std::string_view bytes);

// Number of Unicode scalar values (each invalid byte counts as one).
std::size_t count_characters(std::string_view s);

// The text with each invalid byte replaced by U+FFFD (unchanged when valid).
std::string replace_invalid_utf8(std::string_view s);

}  // namespace halvenor::util
