#pragma once
// Values a test build takes at run time from files that its linked record names: the base
// URL of a release server that picked a free port, and seconds by which the updater's clock
// runs ahead, so that "three hours later" needs no waiting. The shipped record names no file,
// so a shipped build reads nothing here and keeps its compiled-in values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::build {

// The first line of the file at `path`, white space trimmed; nothing when `path` is empty
// or the file cannot be read.
std::optional<std::string> seam_value(std::string_view path);

// The release server's base URL of a console linked with `compiled` and `file`: the file's
// first line when `file` names one that can be read and holds one, else `compiled`. The
// release kit asks it of an image's record, so the kit and the consoles cannot disagree.
std::string release_base_url_of(std::string_view compiled, std::string_view file);

// This process's own: release_base_url_of the linked record. Read once per process.
std::string_view effective_release_base_url();

// Seconds to add to the system clock: the record's file when it holds a whole number,
// else 0. Read on every call, so a running test process sees the clock moved.
std::int64_t clock_offset_seconds();

}  // namespace halvenor::build
