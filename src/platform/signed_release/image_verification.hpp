#pragma once
// One streaming pass over an AppImage that checks its minisign signature (prehashed only) and
// computes its SHA-256 at the same time, in 64 KiB chunks through one reused buffer, so that a
// file of up to 1 GiB is never held in memory.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::platform::updater::update_download {

inline constexpr std::string_view verification_failed_message =
    "The update download or signature verification failed. The current app was kept.";
inline constexpr std::string_view size_limit_message =
    "The update exceeds the download size limit. The current app was kept.";
inline constexpr std::size_t chunk_size = 4 * 1024 * 1024;
// Chunks this large have their two hashes computed on two threads.
inline constexpr std::size_t parallel_threshold = 256 * 1024;

// The lowercase hexadecimal SHA-256 of the file when its signature verifies and it holds at
// most `limit` bytes. The file is read from its start and left at its start on success; on a
// failure it may be left anywhere.
util::Result<std::string> verify(int fd, std::string_view signature, std::string_view key, std::uint64_t limit);

}  // namespace halvenor::platform::updater::update_download
