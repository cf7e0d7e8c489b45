#include "util/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace halvenor::util {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string thread_spawn_failed_text(int err) { return "failed to spawn thread: " + os_error_text(err); }

}  // namespace halvenor::util
