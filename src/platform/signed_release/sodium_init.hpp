#pragma once
#include <sodium.h>

namespace halvenor::platform::updater::native::release {

// libsodium must be initialised once before use; later calls are cheap and thread-safe.
inline bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace halvenor::platform::updater::native::release
