#pragma once
// Finding a tray host's panel on the test display (kept apart: the X headers' macros clash
// with the console's names).
#include <sys/types.h>

#include <string>

namespace halvenor::test {

// The viewable top-level window, wider than high, of process `host`: its X id ("0x…"), or
// empty while there is none.
std::string panel_window(pid_t host);

}  // namespace halvenor::test
