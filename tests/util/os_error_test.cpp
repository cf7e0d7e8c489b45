/*
 * Checks the text built from an error number, and that a Result holds either a value or an error
 * sentence.
 */
#include "util/os_error.hpp"
#include "util/result.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace halvenor::util;

TEST(OsError, AppendsTheErrorNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Result, CarriesValueOrSentence) {
  Result<int> good = 7;
  Result<int> bad = fail("Enter valid proxy settings.");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Enter valid proxy settings.");
  // A Status made without arguments counts as success.
  Status done;
  EXPECT_TRUE(done.ok());
}
