#pragma once
// What every fuzz target shares: a check that stops the run where libFuzzer records the
// input, the fixed release-signing key the seeds are signed with, and the splitting of one
// input into the several texts a reader takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/platform/support/minisign_signer.hpp"

namespace halvenor::fuzz {

// A broken property is a crash, so libFuzzer keeps the input that shows it.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The signer of the seed corpus: its key is the one every signed-release target checks
// against, so the seeds verify and the fuzzer starts from inputs that reach the end.
inline const test::TestSigner& seed_signer() {
  static const test::TestSigner signer{1};
  return signer;
}
inline const std::string& seed_key() {
  static const std::string key = seed_signer().key_argument();
  return key;
}

// The input cut at each of the first `parts - 1` occurrences of `separator`; the last part
// keeps the rest, separators included.
inline std::vector<std::string_view> split(std::string_view text, char separator, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  while (out.size() < parts) out.emplace_back();
  return out;
}

}  // namespace halvenor::fuzz
