#pragma once
// The content security policy sent with each page document: the configured policy with the
// script hashes of the asset table (and the page's own inline-script hashes) added to its
// script-src directive.
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::shell {

std::string amend_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

// Whether a served path is a page document that gets the policy header.
bool is_page_document(std::string_view path);

}  // namespace halvenor::shell
