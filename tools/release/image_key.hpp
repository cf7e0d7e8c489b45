#pragma once
// The release-signing key an AppImage trusts, read from the file alone: the image's squashfs
// starts where its runtime's ELF ends; in it, "AppRun" names the console's executable, whose
// linked record keeps the key in a section of its own. Nothing is mounted, extracted or run.
#include <string>

#include "util/result.hpp"

namespace halvenor::release_kit {

// The key exactly as the console was linked with it (the standard Base64 of the minisign
// public key text; empty in a build configured without one), or a sentence.
util::Result<std::string> image_release_key(const std::string& appimage);

}  // namespace halvenor::release_kit
