#pragma once
// Signals whose default action would end the console where an error to handle is wanted: a
// write to a child that has gone (SIGPIPE), and a write past the file-size limit (SIGXFSZ),
// which then fails with EFBIG and loses one log line instead of the console. The console
// ignores them from its start. An ignored signal stays ignored across exec, so every child
// the console starts gets their default handling back, as any program expects to begin.
#include <signal.h>

namespace halvenor::util {

// Ignores them in this process; called first thing at start-up.
void ignore_console_signals();

// The same signals as a set, for posix_spawnattr_setsigdefault.
sigset_t console_ignored_signals();

}  // namespace halvenor::util
