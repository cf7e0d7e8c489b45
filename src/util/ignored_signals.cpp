/*
 * Keeps one signal list behind both functions, so what the process ignores and what the returned
 * set names stay the same.
 */
#include "util/ignored_signals.hpp"

namespace halvenor::util {
namespace {

constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};

}  // namespace

void ignore_console_signals() {
  for (const int signal : kIgnored) ::signal(signal, SIG_IGN);
}

sigset_t console_ignored_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kIgnored) sigaddset(&set, signal);
  return set;
}

}  // namespace halvenor::util
