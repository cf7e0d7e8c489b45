#pragma once
// UTF-8 helpers for the request checks. They work on decoded code points, never on bytes.
// Bytes that are not valid UTF-8 count as one character each. (Trimming is
// util::trim_unicode_whitespace, shared with the rest of the console.)
#include <cstddef>
#include <string>
#include <string_view>

namespace halvenor::request::text {

// Number of Unicode scalar values (each invalid byte counts as one).
std::size_t count_characters(std::string_view s);

// The text with each invalid UTF-8 byte replaced by U+FFFD (unchanged when valid).
std::string valid_utf8(std::string_view s);

}  // namespace halvenor::request::text
