#pragma once
// Tests that cannot run without a tool, an account or a privilege this machine or this run
// lacks. On a developer's machine such a test is skipped with a sentence naming what is
// missing; in the continuous integration run (CI=true) the same sentence fails it, so that a
// green run there means every test ran.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

namespace halvenor::test {

inline constexpr std::string_view kEveryTestMustRun = " (under CI=true every test must run)";

inline bool every_test_must_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A program a test runs, and the Debian package that brings it. A name without a slash is
// looked for in PATH, as the shell that runs it would.
struct Program {
  std::string_view name;
  std::string_view package;
};

inline bool can_run_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return ::access(std::string(name).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The programs of `needed` that cannot be run here, each as "NAME (package PACKAGE)", joined
// with ", "; empty when every one can.
inline std::string missing_programs(std::initializer_list<Program> needed) {
  std::string missing;
  for (const Program& p : needed) {
    if (can_run_program(p.name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string(p.name) + " (package " + std::string(p.package) + ")";
  }
  return missing;
}

// For one part of a test: true when `present` holds. Otherwise the part is left out with the
// sentence `missing`, and under CI=true the test fails with it and goes on with its other parts.
inline bool part_needs(bool present, const std::string& missing, const char* file, int line) {
  if (present) return true;
  if (every_test_must_run()) {
    ADD_FAILURE_AT(file, line) << missing << kEveryTestMustRun;
  } else {
    std::cout << "[ LEFT OUT ] " << missing << std::endl;
  }
  return false;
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

// True when a part of a test can run; see part_needs.
#define HALVENOR_PART_NEEDS(present, missing) ::halvenor::test::part_needs((present), (missing), __FILE__, __LINE__)
