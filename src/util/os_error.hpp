#pragma once
#include <string>

namespace halvenor::util {

// The C library's description of an error number followed by " (os error N)": the form in
// which system errors are appended to the console's own sentences.
std::string os_error_text(int err);

// The same for the current errno.
std::string last_os_error_text();

}  // namespace halvenor::util
