// Prints the content security policy the console sends with the embedded page's document,
// so the browser tests serve the page under exactly that policy.
#include <iostream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "shell/policy.hpp"

int main() {
  const auto assets = halvenor::context::page_assets();
  std::vector<std::string> hashes = assets.script_hashes();
  for (auto& h : assets.page_hashes("/index.html")) hashes.push_back(std::move(h));
  std::cout << halvenor::shell::amend_policy(halvenor::context::content_security_policy(), hashes) << '\n';
  return 0;
}
