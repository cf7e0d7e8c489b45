#pragma once
// For the tests that need the second local account: only a run started as root has its broker.
#include "other_account.hpp"
#include "support/needs.hpp"

#define NEEDS_SECOND_ACCOUNT()                             \
  HALVENOR_NEEDS(::halvenor::test::have_other_account(), \
                 "no second local account in this run (run the tests as root)")
