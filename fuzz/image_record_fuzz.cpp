// The release kit's reader of an AppImage that a publisher names: the runtime's ELF header, the
// squashfs after it, the "AppRun" entry and the sections of the console it names. Whatever the
// bytes, it gives a record or one sentence that names the file; a record's texts are cut from
// the file's own bytes at their first NUL.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../tools/release/image_record.hpp"
#include "fuzz_support.hpp"

namespace {

// Far below a real console: enough for the seeds' console, and a quick refusal of a claimed
// size the input cannot hold.
constexpr std::uint64_t console_limit = 1 << 20;

bool plain(const std::string& text, std::size_t size) {
  return text.size() <= size && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvenor::fuzz::require;
  // The reader opens the file by its path, more than once, as it does a publisher's file.
  static const int fd = memfd_create("appimage", MFD_CLOEXEC);
  require(fd >= 0);
  require(ftruncate(fd, 0) == 0);
  require(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const auto record = halvenor::release_kit::read_image_record(path, console_limit);
  if (record) {
    require(plain(record->release_key, size) && plain(record->base_url, size) && plain(record->base_url_file, size));
  } else {
    require(record.error().starts_with(path + ": ") && record.error().size() > path.size() + 2);
  }
  return 0;
}
