#pragma once
// UTF-8 helpers for the request checks. They work on decoded code points, never on bytes,
// so trimming cannot cut a character in two. Bytes that are not valid UTF-8 count as one
// character each and are never white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvenor::request::text {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes white space from both ends.
std::string_view trim(std::string_view s);

// Number of Unicode scalar values (each invalid byte counts as one).
std::size_t count_characters(std::string_view s);

// The text with each invalid UTF-8 byte replaced by U+FFFD (unchanged when valid).
std::string valid_utf8(std::string_view s);

}  // namespace halvenor::request::text
