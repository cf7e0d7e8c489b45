// Stands in for a test that cannot even be built here, so that it never disappears in silence.
//
//   halvenor-test-missing SKIP_CODE SENTENCE
//
// Prints the sentence naming what is missing and exits with SKIP_CODE, which the registration
// declares as CTest's code for a skipped test; under CI=true it fails instead.
#include <cstdio>
#include <cstdlib>

#include "needs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SKIP_CODE SENTENCE\n", argv[0]);
    return 2;
  }
  if (halvenor::test::every_test_must_run()) {
    std::printf("%s%s\n", argv[2], halvenor::test::kEveryTestMustRun.data());
    return 1;
  }
  std::printf("%s\n", argv[2]);
  return std::atoi(argv[1]);
}
