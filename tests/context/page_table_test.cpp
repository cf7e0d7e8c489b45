// The table embedded from the real page build: its 23 files by exact path, each one brotli
// stream, and the document served under the console's policy with both script hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "context/context.hpp"
#include "shell/serving.hpp"

namespace shell = halvenor::shell;
namespace fs = std::filesystem;

namespace {

// Table paths start with a slash, so the tests join them as path.substr(1): appending an absolute
// path would replace this directory instead of extending it.
const fs::path kDist = fs::path(HALVENOR_BUILD_DIR) / "ui" / "dist";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns the 32 digest bytes into 44 characters and EVP_EncodeBlock adds a terminating
  // zero, so 45 bytes are written; the returned n leaves the zero out.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The pattern must match the whole path, so literal dots are escaped and only the variable part of
// a name is left open.
struct Kind {
  const char* pattern;
  const char* type;
};
// The page's layout, with the content type each file must be served with.
const Kind kLayout[] = {
    {"/index\\.html", "text/html; charset=utf-8"},
    {"/assets/index-[A-Za-z0-9_-]+\\.js", "text/javascript; charset=utf-8"},
    {"/assets/index-[A-Za-z0-9_-]+\\.css", "text/css; charset=utf-8"},
    {"/assets/Geist-Variable-[A-Za-z0-9_-]+\\.woff2", "font/woff2"},
    {"/assets/GeistMono-Variable-[A-Za-z0-9_-]+\\.woff2", "font/woff2"},
    {"/icon\\.svg", "image/svg+xml"},
    {"/licenses/Geist-OFL\\.txt", "text/plain; charset=utf-8"},
    {"/agent-icons/index\\.js", "text/javascript; charset=utf-8"},
    {"/agent-icons/README\\.md", "text/plain; charset=utf-8"},
    {"/agent-icons/codex\\.png", "image/png"},
    {"/agent-icons/claude-code\\.png", "image/png"},
    {"/agent-icons/gemini-cli\\.png", "image/png"},
    {"/agent-icons/github-copilot\\.png", "image/png"},
    {"/agent-icons/cursor\\.png", "image/png"},
    {"/agent-icons/antigravity\\.svg", "image/svg+xml"},
    {"/agent-icons/opencode\\.png", "image/png"},
    {"/agent-icons/hermes\\.png", "image/png"},
    {"/agent-icons/aider\\.png", "image/png"},
    {"/agent-icons/windsurf\\.svg", "image/svg+xml"},
    {"/agent-icons/workbuddy\\.svg", "image/svg+xml"},
    {"/agent-icons/opencode\\.LICENSE", "text/plain; charset=utf-8"},
    {"/agent-icons/hermes\\.LICENSE", "text/plain; charset=utf-8"},
    {"/agent-icons/aider\\.LICENSE", "text/plain; charset=utf-8"},
};

}  // namespace

TEST(PageTable, TwentyThreeFilesServedByExactPathWithTheirTypes) {
  const auto table = halvenor::context::page_assets();
  const auto paths = table.paths();
  // This count and the loop below together rule out stray files: 23 patterns that cannot share a
  // path, each matching one of 23 paths, leave none over. A new file needs a row in kLayout and a
  // new count.
  ASSERT_EQ(paths.size(), 23u);
  for (const auto& kind : kLayout) {
    std::regex re(kind.pattern);
    auto hits = std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return std::regex_match(p, re); });
    ASSERT_EQ(hits, 1) << kind.pattern;
    // The assertion above has already ended the test unless one path matches, so find_if cannot
    // return end() here.
    const std::string path = *std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return std::regex_match(p, re); });
    auto answer = shell::answer_asset_request(table, "", "halvenor://localhost" + path, path);
    EXPECT_EQ(answer.status, shell::kStatusOk) << path;
    EXPECT_EQ(answer.content_type, kind.type) << path;
    // The table holds compressed streams, yet the body must equal the file on disk, so the answer
    // is expected decoded.
    EXPECT_EQ(answer.body, read(kDist / path.substr(1))) << path;
    EXPECT_EQ(answer.policy.has_value(), path == "/index.html") << path;
  }
  // Near misses: the lookup must be exact, with no directory index, case folding, trailing-slash
  // trimming, dot-dot resolution or percent decoding.
  for (const char* miss : {"/", "", "/index.html/", "/Index.html", "/assets", "/agent-icons/", "/agent-icons/codex.PNG",
                           "/agent-icons/../icon.svg", "/icon.svg%00"}) {
    auto answer = shell::answer_asset_request(table, "", std::string("halvenor://localhost") + miss, miss);
    EXPECT_EQ(answer.status, shell::kStatusNotFound) << miss;
    EXPECT_EQ(answer.body, shell::kNotFoundBody);
    EXPECT_FALSE(answer.policy);
  }
  // The same path under any other origin is not the console's content.
  for (const char* uri : {"halvenor://ipc.localhost/index.html", "halvenor://localhost.evil/index.html",
                          "https://localhost/index.html"}) {
    // The path argument is a valid one each time, so the URI alone must cause the refusal. The
    // localhost.evil case catches an origin compared only as a prefix.
    EXPECT_EQ(shell::answer_asset_request(table, "", uri, "/index.html").status, shell::kStatusNotFound) << uri;
  }
}

TEST(PageTable, EveryFileIsABrotliStreamStoredWhenCompressionDoesNotShrinkIt) {
  const auto table = halvenor::context::page_assets();
  int stored = 0;
  for (const auto& path : table.paths()) {
    const auto* e = table.find(path);
    ASSERT_NE(e, nullptr);
    const std::string raw = read(kDist / path.substr(1));
    // A Brotli stream begins with its window size: 0x0b is binary 1011, a set lowest bit with 101
    // above it, which is 5, and 17 + 5 = 22.
    EXPECT_EQ(e->data[0] & 0x0f, 0x0b) << path << ": a 22-bit window";
    if (e->size < raw.size()) continue;
    // Not shrunk: the file's bytes as they are, in uncompressed meta-blocks.
    const std::string stream(reinterpret_cast<const char*>(e->data), e->size);
    // The search needs the whole file in one unbroken run, so a header between two pieces would
    // fail it. The 8 bytes allowed below leave room for framing.
    EXPECT_NE(stream.find(raw), std::string::npos) << path;
    EXPECT_LE(e->size, raw.size() + 8) << path;
    ++stored;
  }
  // The fonts are already compressed: both are stored.
  for (const auto& path : table.paths()) {
    if (path.ends_with(".woff2")) {
      EXPECT_GE(table.find(path)->size, read(kDist / path.substr(1)).size()) << path;
    }
  }
  EXPECT_GE(stored, 2);
}

TEST(PageTable, DocumentPolicyCarriesBothScriptHashes) {
  const auto table = halvenor::context::page_assets();
  // Filled in table.paths() order, which script_hashes() must share because the vectors are
  // compared element by element.
  std::vector<std::string> expected;
  for (const auto& path : table.paths()) {
    if (path.ends_with(".js")) expected.push_back(sha256_source(read(kDist / path.substr(1))));
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(table.script_hashes(), expected);
  // The opening quote and sha256- take 8 characters, the Base64 digest 44 and the closing quote 1,
  // which makes 53.
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53u);
  // The document has no inline script, so it adds no hash of its own.
  EXPECT_TRUE(table.page_hashes("/index.html").empty());

  // The policy is compared as one string, so the order of the directives and of the two hashes
  // matters as well as their presence.
  auto answer = shell::answer_asset_request(table, halvenor::context::content_security_policy(),
                                            "halvenor://localhost/index.html", "/index.html");
  ASSERT_TRUE(answer.policy);
  EXPECT_EQ(*answer.policy, "default-src 'self'; script-src 'self' " + expected[0] + " " + expected[1] +
                                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                "connect-src ipc: halvenor://ipc.localhost; object-src 'none'; frame-src 'none'; "
                                "base-uri 'self'");
}
