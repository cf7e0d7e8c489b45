#pragma once
// What an AppImage's console was linked with for its updates, read from the image's file alone:
// the image's squashfs starts where its runtime's ELF ends; in it, "AppRun" names the console's
// executable, whose linked record keeps each text in a section of its own. Nothing is mounted,
// extracted or run, and no size or offset the file holds is taken on trust: the file may be
// anything a publisher names.
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace halvenor::release_kit {

struct ImageRecord {
  // The standard Base64 of the minisign public key text; empty in a build configured without one.
  std::string release_key;
  // The release server's base URL as compiled in.
  std::string base_url;
  // A test build's file whose first line stands for `base_url`; empty in a shipped build.
  std::string base_url_file;
};

// The console is a few MiB; anything far larger is not what AppRun should name.
inline constexpr std::uint64_t executable_limit = 256ull << 20;
// The record exactly as the console was linked with it, or a sentence naming the image.
// `limit` bounds the console's executable, which is read into memory.
util::Result<ImageRecord> read_image_record(const std::string& appimage, std::uint64_t limit = executable_limit);

}  // namespace halvenor::release_kit
