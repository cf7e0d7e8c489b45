/*
 * Fills the buffer from getrandom, looping because one call may deliver fewer bytes than asked,
 * and finishes from /dev/urandom on ENOSYS. After a false return the buffer may be partly filled.
 */
#include "util/random_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace halvenor::util {

bool random_bytes(unsigned char* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return false;
      // Kernels without the call: the system's random device.
      UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      if (!device.valid()) return false;
      while (got < count) {
        ssize_t r = ::read(device.get(), bytes + got, count - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file fails too: a read of 0 adds nothing to got, so the loop would never end.
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace halvenor::util
