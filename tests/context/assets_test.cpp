// The embedded asset table made at build time from the fixture page: exact lookup, brotli
// streams, stored-uncompressed files, and the script hashes of the policy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/policy.hpp"
#include "shell/serving.hpp"

// Declared outside the unnamed namespace below because the table is defined in another translation
// unit; inside it the name would have internal linkage and would not link.
extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace shell = halvenor::shell;

namespace {

// `rel` starts with a slash, exactly like an asset path, so one string serves for both the table
// and the disk. Binary mode keeps the bytes comparable. A file that cannot be opened gives an
// empty string, not an error.
std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(HALVENOR_SOURCE_DIR) + "/tests/fixtures/page-dist" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a policy source independently of the table, for comparison. A 32-byte digest encodes to
// 44 base64 characters, and EVP_EncodeBlock adds a terminating NUL that its return value does not
// count, so 64 bytes are enough.
std::string sha256_source(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace

TEST(Assets, EveryFixtureFileIsServedByItsExactPath) {
  shell::AssetTable table(&halvenor_fixture_assets_table);
  std::vector<std::string> expected = {"/assets/fixture.css", "/assets/fixture.js", "/assets/noise.woff2", "/icon.svg",
                                       "/index.html"};
  // The vectors are compared element by element, so the table must also list its paths in this
  // sorted order.
  EXPECT_EQ(table.paths(), expected);
  for (const auto& p : expected) {
    auto body = table.load(p);
    ASSERT_TRUE(body) << p;
    EXPECT_EQ(*body, fixture(p)) << p;
  }
  // None of these may be normalised into a hit: no added or dropped slash, no case folding, no
  // ".." resolution, no query stripping and no index page for a directory.
  for (const char* miss : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/assets/",
                           "/assets/../index.html", "//index.html", "/index.html?x=1"}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
    EXPECT_FALSE(table.load(miss)) << miss;
  }
}

TEST(Assets, StreamsUseA22BitWindowAndIncompressibleFilesAreStored) {
  shell::AssetTable table(&halvenor_fixture_assets_table);
  for (const auto& p : table.paths()) {
    const auto* e = table.find(p);
    ASSERT_NE(e, nullptr);
    // Stream header: WBITS 22 is a 1 bit then 5 in three bits: the low nibble 0b1011.
    EXPECT_EQ(e->data[0] & 0x0f, 0x0b) << p;
  }
  const auto* noise = table.find("/assets/noise.woff2");
  std::string raw = fixture("/assets/noise.woff2");
  // One uncompressed meta-block (with the stream header, three bytes of header) and an
  // empty last one.
  ASSERT_EQ(noise->size, raw.size() + 3 + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(noise->data) + 3, raw.size()), raw);
  // The two low bits mark the block as last and as empty, which ends the stream.
  EXPECT_EQ(noise->data[noise->size - 1], 0x03);
  // A text file really is compressed.
  EXPECT_LT(table.find("/assets/fixture.js")->size, fixture("/assets/fixture.js").size());
}

TEST(Assets, BrokenStreamsGiveNothing) {
  // A valid stream header that stops inside the first meta-block header: running out of input has
  // to count as failure, not as an empty result.
  const unsigned char truncated[] = {0x0b, 0x00};
  EXPECT_FALSE(shell::brotli_decompress(truncated, sizeof truncated));
  shell::AssetTable table(&halvenor_fixture_assets_table);
  const auto* e = table.find("/index.html");
  std::string with_tail(reinterpret_cast<const char*>(e->data), e->size);
  // The stream itself is complete here, so the decoder must also insist that no input is left over
  // after its end.
  with_tail += "x";
  EXPECT_FALSE(shell::brotli_decompress(reinterpret_cast<const unsigned char*>(with_tail.data()), with_tail.size()));
}

TEST(Assets, ScriptHashesForThePolicy) {
  shell::AssetTable table(&halvenor_fixture_assets_table);
  auto hashes = table.script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], sha256_source(fixture("/assets/fixture.js")));
  // Two quotes, the seven characters of "sha256-" and 44 of base64 make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(table.page_hashes("/index.html").empty());
  // The hash joins the end of the script-src sources, and the directives on either side keep their
  // text and place.
  EXPECT_EQ(shell::amend_policy("default-src 'self'; script-src 'self'; base-uri 'self'", hashes),
            "default-src 'self'; script-src 'self' " + hashes[0] + "; base-uri 'self'");
}

TEST(Assets, ServingAnswersByExactPathWithThePolicyOnDocumentsOnly) {
  shell::AssetTable table(&halvenor_fixture_assets_table);
  const std::string policy = "default-src 'self'; script-src 'self'";
  // The last two cases ask for a path that does exist under another host, so their 404 shows that
  // the host is matched exactly too. "/" is not mapped to the index page.
  struct Case {
    const char* uri;
    const char* path;
    int status;
    const char* type;
    bool policy;
  } cases[] = {
      {"halvenor://localhost/index.html", "/index.html", 200, "text/html; charset=utf-8", true},
      {"halvenor://localhost/assets/fixture.js", "/assets/fixture.js", 200, "text/javascript; charset=utf-8", false},
      {"halvenor://localhost/assets/noise.woff2", "/assets/noise.woff2", 200, "font/woff2", false},
      {"halvenor://localhost/", "/", 404, "text/plain; charset=utf-8", false},
      {"halvenor://localhost/missing.html", "/missing.html", 404, "text/plain; charset=utf-8", false},
      {"halvenor://ipc.localhost/index.html", "/index.html", 404, "text/plain; charset=utf-8", false},
      {"halvenor://localhost.evil/index.html", "/index.html", 404, "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto answer = shell::answer_asset_request(table, policy, c.uri, c.path);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.content_type, c.type) << c.uri;
    EXPECT_EQ(answer.policy.has_value(), c.policy) << c.uri;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, fixture(c.path)) << c.uri;
    }
  }
  auto document = shell::answer_asset_request(table, policy, "halvenor://localhost/index.html", "/index.html");
  // script-src is the last directive of this policy, so the added hash lands at the very end of
  // the string.
  EXPECT_EQ(*document.policy, policy + " " + sha256_source(fixture("/assets/fixture.js")));
}
