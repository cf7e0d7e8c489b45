#pragma once
// For the tests that need the second local account: only a run started as root has its broker.
#include "other_account.hpp"
#include "support/needs.hpp"

namespace halvenor::test {
inline constexpr const char* kNoSecondAccount = "no second local account in this run (run the tests as root)";
}  // namespace halvenor::test

#define NEEDS_SECOND_ACCOUNT() HALVENOR_NEEDS(::halvenor::test::have_other_account(), ::halvenor::test::kNoSecondAccount)
// For the part of a test that plays the second account: true when it can.
#define PART_NEEDS_SECOND_ACCOUNT() \
  HALVENOR_PART_NEEDS(::halvenor::test::have_other_account(), ::halvenor::test::kNoSecondAccount)
