/*
 * Checks how script hashes are merged into a content security policy and how an asset's path
 * decides its content type. Both work on plain text, so no app or window is needed here.
 */
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/policy.hpp"

namespace shell = halvenor::shell;

TEST(Policy, ScriptHashesJoinScriptSrcOnly) {
  std::string csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";
  EXPECT_EQ(shell::amend_policy(csp, {"'sha256-AAA='", "'sha256-BBB='"}),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; object-src 'none'");
  EXPECT_EQ(shell::amend_policy(csp, {}), csp);
  // Without a script-src, browsers fall back to default-src for scripts. The added directive ends
  // that fallback, so it has to name 'self' again or the page's own script files would be blocked.
  EXPECT_EQ(shell::amend_policy("default-src 'self'", {"'sha256-A='"}), "default-src 'self'; script-src 'self' 'sha256-A='");
  // A hash already present is not repeated.
  EXPECT_EQ(shell::amend_policy("script-src 'self' 'sha256-A='", {"'sha256-A='"}), "script-src 'self' 'sha256-A='");
}

TEST(ContentTypes, EachKindOfAsset) {
  // The ending is matched with its case, so /x.JS gets the generic type, as does a path without an
  // ending.
  struct Case { const char* path; const char* type; } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-6zV5qUzg.js", "text/javascript; charset=utf-8"},
      {"/assets/index-BI-qjAsE.css", "text/css; charset=utf-8"},
      {"/assets/Geist-Variable-Bj2R_7yk.woff2", "font/woff2"},
      {"/icon.svg", "image/svg+xml"},
      {"/agent-icons/codex.png", "image/png"},
      {"/licenses/Geist-OFL.txt", "text/plain; charset=utf-8"},
      {"/agent-icons/README.md", "text/plain; charset=utf-8"},
      {"/agent-icons/aider.LICENSE", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/x.JS", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
  EXPECT_TRUE(shell::is_page_document("/index.html"));
  EXPECT_FALSE(shell::is_page_document("/assets/a.js"));
}
