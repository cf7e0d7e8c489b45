/*
 * Checks that a seam file's value is its first line with the surrounding blanks removed, that a
 * path which cannot be read gives no value, and that the record linked into this test names no
 * seam. The file tests share a fixture whose fresh directory is filled through file_with and
 * deleted after each test.
 */
#include "identity/seams.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halvenor/build_identity.hpp"

namespace {

class SeamValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "seams-test.XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_with(const std::string& content) {
    const std::string path = dir_ + "/seam";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(SeamValueTest, TakesTheFirstLineTrimmed) {
  struct Case {
    const char* content;
    const char* value;
  };
  const Case cases[] = {
      {"https://127.0.0.1:40123/halvenor\n", "https://127.0.0.1:40123/halvenor"},
      {"  10800 \r\n", "10800"},
      {"first\nsecond\n", "first"},
      {"no line feed", "no line feed"},
      {"", ""},
      {"\n\n", ""},
  };
  for (const Case& c : cases) {
    const auto value = halvenor::build::seam_value(file_with(c.content));
    // A value must be present even for an empty file or a blank first line; only then is it
    // compared, and "  10800 \r\n" must have lost its carriage return too.
    ASSERT_TRUE(value.has_value()) << c.content;
    EXPECT_EQ(*value, c.value) << c.content;
  }
}

TEST_F(SeamValueTest, NamesNoValueWithoutAReadableFile) {
  EXPECT_FALSE(halvenor::build::seam_value("").has_value());
  EXPECT_FALSE(halvenor::build::seam_value(dir_ + "/missing").has_value());
}

// The record linked into everything but the rehearsal's builds names no seam file, so a
// shipped build keeps its compiled-in base URL and the system's clock.
TEST(ShippedRecord, HonoursNoSeam) {
  EXPECT_TRUE(halvenor::build::release_base_url_file.empty());
  EXPECT_TRUE(halvenor::build::clock_offset_file.empty());
  EXPECT_EQ(halvenor::build::effective_release_base_url(), halvenor::build::release_base_url);
  EXPECT_EQ(halvenor::build::clock_offset_seconds(), 0);
}

}  // namespace
