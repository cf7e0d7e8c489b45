// A test that crashes with its private session bus still up: the bus daemon runs in a process
// group of its own, and only the guard can end it now.
//
//   test_guard_bus_crash PID_FILE
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "bus_rig.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  halvenor::test::PrivateBus bus;
  std::FILE* file = std::fopen(argv[1], "w");
  if (!file) return 2;
  std::fprintf(file, "%d\n", static_cast<int>(bus.daemon_pid()));
  std::fclose(file);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // A sanitizer would catch the crash and exit instead.
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 0;
}
