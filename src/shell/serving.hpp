#pragma once
// What the shell answers when the web view asks its scheme for a file: the embedded file by
// exact path with the content type of its kind, a page document with the content security
// policy (its script-src amended by the table's script hashes), and 404 for anything else.
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace halvenor::shell {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusNotFound = 404;
inline constexpr std::string_view kNotFoundBody = "Not found";
inline constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";

struct AssetResponse {
  int status = kStatusNotFound;
  std::string content_type;          // with its parameters, e.g. "text/html; charset=utf-8"
  std::string body;
  std::optional<std::string> policy;  // the Content-Security-Policy header, page documents only
};

// uri is the whole request URI (only the asset origin is served); path its path, unchanged.
AssetResponse answer_asset_request(const AssetTable& assets, std::string_view policy, std::string_view uri,
                                   std::string_view path);

}  // namespace halvenor::shell
