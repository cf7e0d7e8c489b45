/*
 * Gates a request on the asset origin first, then looks the file up by path alone; without a body
 * from the table the answer is a 404 that carries no policy.
 */
#include "shell/serving.hpp"

#include <vector>

#include "shell/config.hpp"
#include "shell/policy.hpp"

namespace halvenor::shell {

AssetResponse answer_asset_request(const AssetTable& assets, std::string_view policy, std::string_view uri,
                                   std::string_view path) {
  AssetResponse out;
  // The trailing slash ends the match at the origin's boundary: a URI that continues the origin
  // with `.x/` is refused.
  const std::string origin = std::string(kAssetOrigin) + "/";
  std::optional<std::string> body;
  if (uri.substr(0, origin.size()) == origin) body = assets.load(path);
  if (!body) {
    out.status = kStatusNotFound;
    out.content_type = std::string(kNotFoundType);
    out.body = std::string(kNotFoundBody);
    return out;
  }
  out.status = kStatusOk;
  out.content_type = std::string(content_type_for(path));
  out.body = std::move(*body);
  if (is_page_document(path)) {
    std::vector<std::string> hashes = assets.script_hashes();
    for (auto& h : assets.page_hashes(path)) hashes.push_back(std::move(h));
    out.policy = amend_policy(policy, hashes);
  }
  return out;
}

}  // namespace halvenor::shell
