#pragma once
// The AppImage of a release streamed from the release server into a private temporary file of
// the update data directory, never held in memory, under the size and time limits of a
// release image.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/release_client/release_client.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view stage_download_message = "Cannot stage the update download.";
inline constexpr std::string_view save_download_message = "Cannot save the update download.";
inline constexpr std::chrono::seconds download_time_limit{900};

// The downloaded file: open, flushed and at its first byte when handed over; closed and
// deleted when dropped, whatever became of the download.
class DownloadFile {
 public:
  DownloadFile(storage::File file, storage::Path path) : file_(std::move(file)), path_(std::move(path)) {}
  ~DownloadFile();
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  int fd() const { return file_.fd(); }
  const storage::Path& path() const { return path_; }

 private:
  void remove();
  storage::File file_;
  storage::Path path_;
};

// Called after each chunk is written: the bytes received so far and the declared length.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadOptions {
  ClientOptions client = {};
  std::uint64_t size_limit = 1'073'741'824;  // 1 GiB
  std::chrono::nanoseconds time_limit = download_time_limit;
};

// Streams `url` into a new ".tmp" file of `directory` (mode 0600). Any failure deletes the
// file. A failure before the answer's head is the release server's unreachable sentence.
util::Result<DownloadFile> download(const std::string& url, const storage::Path& directory,
                                    const DownloadProgress& progress, const DownloadOptions& options = {});

}  // namespace halvenor::platform::updater::native
