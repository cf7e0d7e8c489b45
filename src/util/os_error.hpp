#pragma once
#include <string>

namespace halvenor::util {

// The C library's description of an error number followed by " (os error N)": the form in
// which system errors are appended to the console's own sentences.
std::string os_error_text(int err);

// The same for the current errno.
std::string last_os_error_text();

// Why a thread of the console's own could not be started: "failed to spawn thread: " and the
// system's text for `err`.
std::string thread_spawn_failed_text(int err);

}  // namespace halvenor::util
