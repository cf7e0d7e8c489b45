#pragma once
// Tests that cannot run without a tool, an account or a privilege this machine or this run
// lacks. On a developer's machine such a test is skipped with a sentence naming what is
// missing; in the continuous integration run (CI=true) the same sentence fails it, so that a
// green run there means every test ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace halvenor::test {

inline constexpr std::string_view kEveryTestMustRun = " (under CI=true every test must run)";

inline bool every_test_must_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace halvenor::test

// Goes on with the test when `present` holds; otherwise skips it, or under CI=true fails it,
// with the sentence `missing`.
#define HALVENOR_NEEDS(present, missing)                                     \
  if (present) {                                                             \
  } else if (::halvenor::test::every_test_must_run())                        \
    GTEST_FAIL() << (missing) << ::halvenor::test::kEveryTestMustRun;        \
  else                                                                       \
    GTEST_SKIP() << (missing)
