/*
 * Streams a release image over HTTP into a fresh private file and hands that file over only once
 * it is complete. Control sits in two callbacks given to the client: the head callback judges the
 * status and declared length and creates the file, and the chunk callback counts, writes and
 * reports progress. Both share the file, the declared length and the byte count as locals of the
 * download. The file object owns its path on disk, so an early return deletes whatever was
 * written.
 */
#include "platform/update_download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "platform/linux/update_state/update_state.hpp"
#include "platform/signed_release/image_verification.hpp"

namespace halvenor::platform::updater::native {
namespace {

constexpr int create_attempts = 16;
constexpr std::size_t random_chars = 6;

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

// ".tmp" and six random letters or digits; exclusive creation catches the rare collision.
std::optional<DownloadFile> create_download_file(const storage::Path& directory) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name already taken is worth another draw; any other open error, such as a missing
  // directory, would repeat and ends the loop at once.
  for (int attempt = 0; attempt < create_attempts; ++attempt) {
    std::array<unsigned char, random_chars> raw{};
    if (!storage::random_bytes(raw.data(), raw.size())) return std::nullopt;
    std::string name = ".tmp";
    for (unsigned char byte : raw) name.push_back(alphabet[byte % alphabet.size()]);
    storage::Path path = directory / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return DownloadFile(storage::File(fd), std::move(path));
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered, so the view shrinks by what was accepted and the
    // rest goes round again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DownloadFile::~DownloadFile() { remove(); }

// Emptying the source path leaves the moved-from object nothing to unlink; otherwise its
// destructor would delete the file the new owner holds.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// Clearing the path makes a second call harmless, so a later destructor cannot unlink a name that
// is no longer owned.
void DownloadFile::remove() {
  file_ = storage::File();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

util::Result<DownloadFile> download(const std::string& url, const storage::Path& directory,
                                    const DownloadProgress& progress, const DownloadOptions& options) {
  ClientSettings settings;
  settings.ca_file = options.client.ca_file;
  settings.connect_limit = options.client.connect_limit;
  settings.time_limit = options.time_limit;
  settings = proxied(std::move(settings), url, options.client.proxy, options.client.abandon);

  std::optional<DownloadFile> file;
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;
  Receiver receiver;
  receiver.head = [&](const Head& head) -> util::Status {
    if (head.status < 200 || head.status > 299) return failure(update_download::verification_failed_message);
    // A declared length equal to the limit passes; with the default, 1073741825 is refused before
    // a file exists.
    if (head.declared_length && *head.declared_length > options.size_limit) {
      return failure(update_download::size_limit_message);
    }
    declared = head.declared_length;
    file = create_download_file(directory);
    if (!file) return failure(stage_download_message);
    return {};
  };
  receiver.chunk = [&](std::string_view chunk) -> util::Status {
    // The sum sticks at the maximum instead of wrapping to a small number that would slip under
    // the limit. This count also bounds bodies that declare no length.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - received;
    received = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : received + chunk.size();
    if (received > options.size_limit) return failure(update_download::size_limit_message);
    if (!write_all(file->fd(), chunk)) return failure(save_download_message);
    if (progress) progress(received, declared);
    return {};
  };

  Outcome outcome = get(url, settings, receiver, options.client.abandon);
  switch (outcome.ending) {
    case Ending::done:
      break;
    case Ending::before_head:
      return failure(unreachable_message);
    case Ending::after_head:
      return failure(update_download::verification_failed_message);
    case Ending::no_client:
    case Ending::stopped:
    case Ending::abandoned:
      return util::fail(std::move(outcome.message));
  }
  // Flushing here turns a late disk error into a failed download, and the rewind is needed because
  // writing left the offset at the end.
  if (::fsync(file->fd()) != 0) return failure(save_download_message);
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) return failure(update_download::verification_failed_message);
  return std::move(*file);
}

}  // namespace halvenor::platform::updater::native
