/*
 * Finds white space by comparing bytes with a fixed table, without decoding characters. Two lookup
 * tables built at compile time rule out most positions by one byte; the leading and trailing
 * searches then give the matched length, by which trimming and splitting advance. The views
 * returned point into the caller's text, which must outlive them.
 */
#include "util/unicode_whitespace.hpp"

#include <array>

namespace halvenor::util {
namespace {

// Every code point with the White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The bytes that begin, and that end, some space. Most bytes of a text are neither, and
// they are answered without comparing the text with every sequence above.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet kFirstBytes = [] {
  ByteSet set{};
  // The cast keeps a byte such as 0xC2 from becoming a negative index where char is signed.
  for (std::string_view s : kSpaces) set[static_cast<unsigned char>(s.front())] = true;
  return set;
}();
constexpr ByteSet kLastBytes = [] {
  ByteSet set{};
  for (std::string_view s : kSpaces) set[static_cast<unsigned char>(s.back())] = true;
  return set;
}();

std::size_t trailing_unicode_space(std::string_view text) {
  // Passing this test is not yet a match: U+00C0 is C3 80, whose last byte also ends some spaces,
  // but no whole sequence fits and the result is 0.
  if (text.empty() || !kLastBytes[static_cast<unsigned char>(text.back())]) return 0;
  for (std::string_view s : kSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

}  // namespace

std::size_t leading_unicode_space(std::string_view text) {
  if (text.empty() || !kFirstBytes[static_cast<unsigned char>(text.front())]) return 0;
  for (std::string_view s : kSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_unicode_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_unicode_space(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (std::size_t n = leading_unicode_space(text.substr(i))) {
      // In "a", two spaces, "b", the second space finds i equal to start, so no empty word is
      // added.
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // One byte is enough even inside a character, since no space sequence begins with a
      // continuation byte.
      ++i;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace halvenor::util
