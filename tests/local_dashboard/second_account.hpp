#pragma once
// For the tests that need the second local account: only a run started as root has its broker.
#include <cstdlib>
#include <string>

#include "other_account.hpp"
#include "support/needs.hpp"

namespace halvenor::test {
inline constexpr const char* kNoSecondAccount = "no second local account in this run (run the tests as root)";
// A run started as root that could not start the broker names what it lacked here.
inline constexpr const char* kNoBrokerVariable = "HALVENOR_OTHER_ACCOUNT_MISSING";

// Why this run has no second account.
inline std::string no_second_account() {
  const char* reason = std::getenv(kNoBrokerVariable);
  return reason != nullptr && *reason != '\0' ? std::string(reason) : std::string(kNoSecondAccount);
}
}  // namespace halvenor::test

#define NEEDS_SECOND_ACCOUNT() HALVENOR_NEEDS(::halvenor::test::have_other_account(), ::halvenor::test::no_second_account())
// For the part of a test that plays the second account: true when it can.
#define PART_NEEDS_SECOND_ACCOUNT() \
  HALVENOR_PART_NEEDS(::halvenor::test::have_other_account(), ::halvenor::test::no_second_account())
