#pragma once
// One streaming pass over an AppImage that checks its minisign signature (prehashed only) and
// computes its SHA-256 at the same time. The file is read in chunks of at most 64 KiB into one
// buffer that serves the whole pass; the reading thread hashes each chunk for the signature
// while one worker, started once per pass, computes the SHA-256 of the same bytes, and the
// buffer is read into again once both are done. A pass costs about reading plus the slower
// hash, and memory stays at one chunk whatever the size of the file.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::platform::updater::update_download {

inline constexpr std::string_view verification_failed_message =
    "The update download or signature verification failed. The current app was kept.";
inline constexpr std::string_view size_limit_message =
    "The update exceeds the download size limit. The current app was kept.";
// The most one read asks for.
inline constexpr std::size_t chunk_size = 65'536;

// How a pass reads the file: the chunk it asks for at most (never more than `chunk_size`), and
// the call that reads (the system's `read` unless a test watches the reads).
struct Reading {
  std::size_t chunk_size = update_download::chunk_size;
  std::function<ssize_t(int fd, void* buffer, std::size_t size)> read = ::read;
};

// The lowercase hexadecimal SHA-256 of the file when its signature verifies and it holds at
// most `limit` bytes. The file is read from its start and left at its start on success; on a
// failure it may be left anywhere.
util::Result<std::string> verify(int fd, std::string_view signature, std::string_view key, std::uint64_t limit,
                                 const Reading& reading = {});

}  // namespace halvenor::platform::updater::update_download
