/*
 * Rebuilds a policy string directive by directive to admit scripts by hash, and picks out the
 * paths that count as page documents.
 */
#include "shell/policy.hpp"

namespace halvenor::shell {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// With hash H, "default-src 'self'; script-src 'self'" becomes "default-src 'self'; script-src
// 'self' H". Empty directives vanish, and a hash already present is not repeated.
std::string amend_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives;
  bool found = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = trim(policy.substr(start, end - start));
    if (!d.empty()) {
      std::string directive(d);
      std::string_view name = d.substr(0, d.find(' '));
      if (name == "script-src") {
        found = true;
        for (const auto& h : script_hashes) {
          if (directive.find(h) == std::string::npos) directive += " " + h;
        }
      }
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  // For scripts, script-src replaces default-src, so the new directive must name 'self' or the
  // page's own script files would stop loading.
  if (!found && !script_hashes.empty()) {
    std::string directive = "script-src 'self'";
    for (const auto& h : script_hashes) directive += " " + h;
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

bool is_page_document(std::string_view path) {
  // The length test comes first because a shorter path would wrap the subtraction and make substr
  // throw.
  return path.size() >= 5 && path.substr(path.size() - 5) == ".html";
}

}  // namespace halvenor::shell
