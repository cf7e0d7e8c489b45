#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/"), strict on the way in: padding is
// required and canonical, unused trailing bits must be zero, and no white space or trailing
// data is tolerated. Everything the release server sends in this form is decoded here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::platform::updater::native::release {

// Texts from the release server, and the key argument, are bounded before they are decoded.
inline constexpr std::size_t encoded_text_limit = 65'536;

// The decoded bytes, or nothing when the text is not canonical standard Base64.
std::optional<std::string> decode_base64(std::string_view text);

// The standard Base64 text of the bytes, padded.
std::string encode_base64(std::string_view bytes);

}  // namespace halvenor::platform::updater::native::release
