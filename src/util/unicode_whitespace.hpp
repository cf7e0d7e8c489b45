#pragma once
// Unicode white space (the White_Space property) on UTF-8 text, matched by exact byte
// sequences, so text that is not valid UTF-8 is handled safely: its bytes are never spaces
// unless they spell one.
#include <string_view>
#include <vector>

namespace halvenor::util {

// Length in bytes of the Unicode white space character at the start of text, or 0.
std::size_t leading_unicode_space(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// The non-empty words of text, separated by Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace halvenor::util
