/*
 * Table-driven checks of `parse_origin`: accepted spellings must serialise to one canonical form,
 * refused ones must give an empty optional, and the build's dashboard constant must pass the same
 * parser. Both tables print the input on failure, so a row is identified by its text.
 */
#include "links/origin.hpp"

#include <gtest/gtest.h>

#include "halvenor/build_identity.hpp"

using halvenor::links::parse_origin;

TEST(Origin, SerialisesAsBrowsersDo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:8080", "http://localhost:8080/"},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080/"},
      {"  http://localhost:08080/ \n", "http://localhost:8080/"},
      {"https://Console.Example.COM:443/", "https://console.example.com/"},
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:80", "https://example.com:80/"},
      {"http://exa\tmple.com/", "http://example.com/"},
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\", "http://example.com/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://%6cocalhost:8080/", "http://localhost:8080/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
  };
  for (const auto& [in, out] : cases) {
    const auto origin = parse_origin(in);
    // Must be fatal, since the next line dereferences the optional; later rows are then not run.
    ASSERT_TRUE(origin.has_value()) << in;
    EXPECT_EQ(origin->serialise(), out) << in;
  }
}

TEST(Origin, RefusesAnythingButAnHttpOrigin) {
  // Several rows sit just past a limit: 65536 exceeds a 16-bit port and 0x100000000 a 32-bit
  // address. A bare `?` is refused even with an empty query, and `/./` is not reduced to `/`.
  const char* refused[] = {
      "",  "localhost:8080", "ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)",
      "http://", "http:///", "http://:8080/", "http://user@example.com/", "http://user:pw@example.com/",
      "http://@example.com/", "http://example.com/path", "http://example.com/?", "http://example.com/?q=1",
      "http://example.com/#x", "http://example.com:65536/", "http://example.com:8o/",
      "http://exa mple.com/", "http://exa<mple.com/", "http://ex%00ample.com/", "http://ex%2fample.com/",
      "http://bücher.example/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/",
      "http://[::1/", "http://[::1]x/", "http://[fe80::1%25eth0]/", "http://example.com//",
      "http://example.com/./",
  };
  for (const char* in : refused) EXPECT_FALSE(parse_origin(in).has_value()) << in;
}

TEST(Origin, TheLocalDashboardConstantIsTheManagedOrigin) {
  const auto origin = parse_origin(halvenor::build::local_dashboard);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->serialise(), "http://localhost:8080/");
  EXPECT_EQ(origin->effective_port(), 8080);
}
