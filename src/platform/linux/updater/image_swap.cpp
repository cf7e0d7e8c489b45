/*
 * Reads the installed release back from disk, decides whether a pending release may take over the
 * managed AppImage, and swaps it in. Control runs from replace_image through verify_replacement,
 * which rechecks both releases and the images, to a kept copy of the old image, the rename and the
 * saved record. The directory itself carries the progress: when the managed image already is the
 * new release, an earlier run got past the rename and just the record is written. The two sweeps
 * at the end share one directory walk that ignores errors.
 */
#include "platform/linux/updater/image_swap.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/update_download/check.hpp"
#include "platform/update_download/image_run.hpp"
#include "sensor/version_order.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::native {

namespace {

// The length is tested first, so the loop reads exactly the 40 characters between prefix and
// suffix: 10 + 40 + 9 = 59 in all. Hex digits of either case pass; a name of 58 characters, or
// with one other character, is not taken for a candidate and cleanup leaves it.
bool candidate_name(std::string_view name) {
  constexpr std::string_view prefix = "candidate-";
  constexpr std::string_view suffix = ".AppImage";
  if (name.size() != prefix.size() + 40 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), 40)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string shipped_key() { return CheckOptions::shipped_release_key(); }

// Keeps three outcomes apart: a failed read returns the storage failure, no stored value asks for
// an installation first, and JSON of the wrong shape is an invalid record. What decodes is still
// rechecked against the key and base URL before a caller gets it.
util::Result<release::Release> record_with_key(const Path& directory, std::string_view key, std::string_view base_url) {
  auto value = storage::json_file(directory / installation_record_file);
  if (!value) return value.failure();
  if (!value->has_value()) return util::fail(std::string(install_first_message));
  auto stored = release::from_json(**value);
  if (!stored) return util::fail(std::string(invalid_record_message));
  return stored->revalidate(key, base_url);
}

util::Result<release::Release> record(const Path& directory) { return record_with_key(directory, shipped_key()); }

util::Status save_record(const Path& directory, const release::Release& installed) {
  auto encoded = release::to_json(installed);
  if (!encoded) return util::fail(std::string(retain_release_message));
  return storage::write(directory / installation_record_file, encoded->dump(), false);
}

util::Result<storage::File> open_image(const Path& path) {
  if (auto safe = storage::reject_links(path); !safe) return safe.failure();
  auto file = storage::open(path, storage::appimage_limit);
  if (!file) return util::fail(std::string(unreadable_image_message));
  return std::move(file).value();
}

util::Status image_is(const storage::File& image, const release::Release& release, std::string_view key) {
  return release.verify_file(image.fd(), key);
}

namespace {

std::string identity_of(const struct stat& st) {
  std::string text;
  for (const auto number : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                            static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                            static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                            static_cast<long long>(st.st_ctim.tv_nsec)}) {
    if (!text.empty()) text += ':';
    text += std::to_string(number);
  }
  return text;
}

}  // namespace

std::string image_identity(const storage::File& image) {
  struct stat st{};
  return ::fstat(image.fd(), &st) == 0 ? identity_of(st) : std::string();
}

// Uses lstat, so a symbolic link is described by its own numbers and not by its target's. An empty
// text means the lookup failed, so two empty texts do not show that two files are the same.
std::string image_identity(const Path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? identity_of(st) : std::string();
}

// The handle returned is the one that was verified, so a caller reading from it is unaffected by a
// later rename over the path.
util::Result<storage::File> verified_image(const Path& path, const release::Release& release, std::string_view key) {
  auto file = open_image(path);
  if (!file) return file.failure();
  if (auto verified = image_is(*file, release, key); !verified) return verified.failure();
  return std::move(file).value();
}

util::Result<Replacement> verify_replacement(const Path& directory, const Pending& pending, std::string_view key,
                                             std::string_view base_url) {
  auto next = pending.release.revalidate(key, base_url);
  if (!next) return next.failure();
  auto previous = pending.previous.revalidate(key, base_url);
  if (!previous) return previous.failure();
  if (!sensor::newer_build(next->version, previous->version, next->build, previous->build)) {
    return util::fail(std::string(no_later_order_message));
  }
  auto managed = open_image(directory / managed_image_name);
  // Tested before the previous release: after an earlier rename the candidate is gone from its own
  // name, so looking for it would fail a swap that in fact succeeded.
  if (managed && image_is(*managed, *next, key)) return Replacement{*next, std::nullopt};
  if (!managed) return managed.failure();
  if (auto kept = image_is(*managed, *previous, key); !kept) return kept.failure();
  if (auto candidate = verified_image(candidate_path(directory, *next), *next, key); !candidate) {
    return candidate.failure();
  }
  return Replacement{*next, std::move(managed).value()};
}

util::Status retain_previous(const Path& directory, const storage::File& managed) {
  return storage::write_from(directory / previous_image_name, managed.fd(), storage::appimage_limit, true);
}

util::Status replace_image(const Path& directory, const Pending& pending, std::string_view key,
                           std::string_view base_url) {
  auto replacement = verify_replacement(directory, pending, key, base_url);
  if (!replacement) return replacement.failure();
  if (!replacement->managed) return save_record(directory, replacement->release);
  // The old image is copied aside while it is still the managed one; a failed copy ends the run
  // with nothing replaced.
  if (auto kept = retain_previous(directory, *replacement->managed); !kept) return kept;
  const Path candidate = candidate_path(directory, replacement->release);
  // Both names lie in the same directory, so the rename replaces the managed image in one step and
  // the path does not go missing in between.
  if (std::rename(candidate.c_str(), (directory / managed_image_name).c_str()) != 0) {
    return util::fail(std::string(replace_failed_message));
  }
  if (auto synced = storage::sync(directory); !synced) return synced;
  // The record comes last. If the process ends before this, the next call finds the new release
  // already managed and writes just the record.
  return save_record(directory, replacement->release);
}

namespace {

template <class Matches>
void remove_matching(const Path& directory, Matches&& matches) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!util::valid_utf8(name) || !matches(name)) continue;
    const Path path = directory / name;
    if (!storage::reject_links(path)) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

void cleanup(const Path& directory) {
  remove_matching(directory, [](std::string_view name) {
    return name == previous_image_name || candidate_name(name);
  });
}

void remove_temporaries(const Path& directory, std::chrono::seconds fresh) {
  // A starting window writes its display session through a ".tmp" file without holding
  // "updater.lock". While a window may be running, only temporaries too old to be anyone's
  // are taken.
  bool window_may_run = true;
  {
    // Released at once: a window may be starting.
    auto probe = storage::lock(directory, storage::window_lock_file);
    // A lock that fails for whatever reason counts as a running window, which is the choice that
    // deletes less.
    window_may_run = !probe;
  }
  const auto now = std::filesystem::file_time_type::clock::now();
  remove_matching(directory, [&](std::string_view name) {
    if (!storage::temporary_name(name)) return false;
    if (!window_may_run) return true;
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(directory / std::string(name), ec);
    // With the default of ten minutes, a file changed nine minutes ago stays and one changed ten
    // minutes ago goes. An unreadable time, or one in the future, keeps the file.
    return !ec && now - modified >= fresh;
  });
}

}  // namespace halvenor::platform::updater::native
