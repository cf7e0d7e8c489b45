#pragma once
// Random bytes from the operating system.
#include <cstddef>

namespace halvenor::util {

// Fills `bytes` from the operating system's random source; false when it cannot.
bool random_bytes(unsigned char* bytes, std::size_t count);

}  // namespace halvenor::util
