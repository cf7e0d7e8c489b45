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

// The release server's base URL: the record's file when it names one that can be read,
// else the compiled-in URL. Read once per process.
std::string_view effective_release_base_url();

// Seconds to add to the system clock: the record's file when it holds a whole number,
// else 0. Read on every call, so a running test process sees the clock moved.
std::int64_t clock_offset_seconds();

}  // namespace halvenor::build
