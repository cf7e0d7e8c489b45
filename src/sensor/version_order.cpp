/*
 * Turns version texts into keys that compare field by field, and decides which of two builds is
 * later. A text is parsed from left to right: release numbers, then optional pre-release,
 * post-release and development parts, each step removing what it has read, so anything left at the
 * end makes the text invalid. A version with a commit suffix passes the same parser as a syntax
 * check, but its order comes from the build identity. Refusal is an empty optional, which the
 * final comparison treats as not newer.
 */
#include "sensor/version_order.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "util/unicode_whitespace.hpp"

namespace halvenor::sensor {
namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

bool all_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

void strip_separators(std::string_view& s) {
  while (!s.empty() && is_separator(s.front())) s.remove_prefix(1);
}

// Reads an optional number after a word, then the separators after it.
VersionNumber take_number(std::string_view& rest) {
  // Separators are optional on both sides of the number, so "rc2", "rc.2" and "rc-2" read alike
  // and a following "dev" starts right at its word.
  strip_separators(rest);
  VersionNumber n = version_number(rest);
  rest.remove_prefix(n.digits);
  strip_separators(rest);
  return n;
}

struct PreReleaseWord {
  std::string_view word;
  std::int64_t rank;
};

// Tried in this order: the longer word before its own abbreviation.
constexpr std::array<PreReleaseWord, 8> kPreReleaseWords = {{
    {"alpha", 0}, {"a", 0}, {"beta", 1}, {"b", 1},
    {"rc", 2}, {"c", 2}, {"preview", 2}, {"pre", 2},
}};

// The suffix after "+" of a commit build: 7 to 40 lower-case hexadecimal digits.
bool valid_commit_suffix(std::string_view suffix) {
  return suffix.size() >= 7 && suffix.size() <= 40 && all_lower_hex(suffix);
}

// A JSON integer greater than 0 that fits 64 bits unsigned (no fraction, no exponent).
std::optional<std::uint64_t> positive_integer(const json& v) {
  if (v.type() == json::value_t::number_unsigned) {
    std::uint64_t n = v.get_ref<const json::number_unsigned_t&>();
    if (n > 0) return n;
  } else if (v.type() == json::value_t::number_integer) {
    // The JSON parser stores non-negative integers as unsigned, so a positive signed value comes
    // from JSON built in code.
    std::int64_t n = v.get_ref<const json::number_integer_t&>();
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool null_or_absent(const json* v) { return v == nullptr || v->is_null(); }

}  // namespace

VersionNumber version_number(std::string_view text) {
  VersionNumber n;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  while (n.digits < text.size() && is_digit(text[n.digits])) {
    std::uint64_t d = static_cast<std::uint64_t>(text[n.digits] - '0');
    if (!n.overflowed) {
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. The
      // maximum ends in 615: with 1844674407370955161 read so far, a next digit 5 still fits,
      // while 6 lowers the bound to 1844674407370955160 and overflows.
      if (value > (kMax - d) / 10) {
        n.overflowed = true;
      } else {
        value = value * 10 + d;
      }
    }
    // Counting goes on after an overflow, so a caller that removes `digits` characters drops the
    // complete run and not half a number.
    ++n.digits;
  }
  n.value = n.overflowed ? 0 : value;
  return n;
}

std::optional<VersionKey> version_key(std::string_view text) {
  std::string_view base = text;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    base = text.substr(0, plus);
    std::string_view first = base.substr(0, base.find('.'));
    // The part before the first dot must have four characters: "2026.11.12+6ec31af" passes,
    // "1.0+6ec31af" is refused.
    if (first.size() != 4 || !valid_commit_suffix(text.substr(plus + 1))) return std::nullopt;
  }

  std::string_view s = util::trim_unicode_whitespace(base);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);

  VersionKey key;
  for (;;) {
    VersionNumber n = version_number(s);
    if (n.digits == 0 || n.overflowed) return std::nullopt;
    key.release.push_back(n.value);
    s.remove_prefix(n.digits);
    // The dot is consumed only when a digit follows. In "1.0.post1" the loop stops with ".post1"
    // left for the suffix steps below.
    if (s.size() >= 2 && s[0] == '.' && is_digit(s[1])) {
      s.remove_prefix(1);
      continue;
    }
    break;
  }
  while (key.release.size() > 1 && key.release.back() == 0) key.release.pop_back();

  // `rest` is a view into this string, so it must stay alive and unchanged until parsing ends.
  std::string lowered(s);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = lowered;
  strip_separators(rest);
  if (rest.empty()) return key;

  for (const PreReleaseWord& w : kPreReleaseWords) {
    if (rest.starts_with(w.word)) {
      rest.remove_prefix(w.word.size());
      key.pre_rank = w.rank;
      // A missing number gives 0, so "1.0rc" and "1.0rc0" have equal keys.
      key.pre_number = take_number(rest).value;
      break;
    }
  }

  if (rest.starts_with("post")) {
    rest.remove_prefix(4);
    VersionNumber n = take_number(rest);
    // A post-release number is signed: one that does not fit is refused rather than wrapped.
    if (n.overflowed || n.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    // Even "post0" sorts after the plain release, whose post number is -1.
    key.post_number = static_cast<std::int64_t>(n.value);
  }

  if (rest.starts_with("dev")) {
    rest.remove_prefix(3);
    key.dev_number = take_number(rest).value;
    key.final = false;
    // Puts a bare development build before the pre-releases: "1.0.dev3" gets rank -1 and sorts
    // below "1.0a1" with rank 0. "1.0.post1.dev3" keeps rank 3, and `final` being false places it
    // just below "1.0.post1".
    if (key.pre_rank == 3 && key.post_number == -1) key.pre_rank = -1;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  return key;
}

std::optional<VersionKey> build_order(std::string_view version, const json& identity) {
  std::optional<VersionKey> key = version_key(version);
  if (!key) return std::nullopt;
  std::size_t plus = version.find('+');
  // Without a commit suffix the identity is not consulted at all.
  if (plus == std::string_view::npos) return key;
  std::string_view suffix = version.substr(plus + 1);

  const json* v = member(identity, "version");
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != version) return std::nullopt;
  const json* commit = member(identity, "source_commit");
  if (commit == nullptr || !commit->is_string()) return std::nullopt;
  const std::string& c = commit->get_ref<const std::string&>();
  // The identity must carry the full 40-digit commit, and the suffix must be its beginning; this
  // ties the version text to that commit.
  if (c.size() != 40 || !std::string_view(c).starts_with(suffix) || !all_lower_hex(c)) return std::nullopt;
  const json* source_ts = member(identity, "source_timestamp");
  std::optional<std::uint64_t> source_stamp = source_ts ? positive_integer(*source_ts) : std::nullopt;
  if (!source_stamp) return std::nullopt;

  const json* published = member(identity, "published_at");
  const json* publication = member(identity, "publication_timestamp");
  std::uint64_t flag = 0, stamp = 0;
  if (published != nullptr && published->is_string()) {
    std::optional<std::uint64_t> p = publication ? positive_integer(*publication) : std::nullopt;
    if (!p) return std::nullopt;
    flag = 1;
    stamp = *p;
  } else if (null_or_absent(published) && null_or_absent(publication)) {
    stamp = *source_stamp;
  } else {
    // Reached by mixed states, such as a publication timestamp without a publication date, or a
    // date that is not a string.
    return std::nullopt;
  }
  // The release list decides the order: 10000 exceeds any four-digit leading number such as 2026,
  // then published beats unpublished, then the later timestamp wins. So {10000, 1, 500} is above
  // {10000, 0, 900}. The other fields are those of a plain final release.
  return VersionKey{{10000, flag, stamp}, 3, 0, -1, true, 0};
}

bool newer_build(std::string_view left_version, std::string_view right_version,
                 const json& left_identity, const json& right_identity) {
  // Equal texts are settled before the identities are read, so differing timestamps cannot make
  // one of them newer.
  if (left_version == right_version) return false;
  std::optional<VersionKey> left = build_order(left_version, left_identity);
  std::optional<VersionKey> right = build_order(right_version, right_identity);
  if (!left || !right) return false;
  return *left > *right;
}

}  // namespace halvenor::sensor
