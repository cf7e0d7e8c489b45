/*
 * Turns a downloaded AppImage into the managed installation, and tells whether the installed copy
 * already serves the running build. bootstrap first proves the download: signed metadata, then a
 * manifest built from it, then the image bytes. It then takes the locks, has install_image write
 * the image and record, runs the new image's sensor hand-off, registers the units and stores the
 * idle state. A pending release stays in the state until those steps have worked, so a repeated
 * setup with the same release can resume. installed_is_current changes nothing itself; its answer
 * decides whether setup calls bootstrap at all.
 */
#include "platform/linux/updater/self_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/update_download/image_run.hpp"
#include "platform/linux/updater/background_run.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::native::installation {

namespace {

// Returns a view into the argument, which must outlive it. For " ab\n" the first kept index is 1
// and the last is 2, so the length is 2 - 1 + 1 = 2. Text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A dangling symbolic link counts as existing, so install_image does not mistake it for a free
// place.
bool exists_unfollowed(const Path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string restore_message(const release::Release& installed, const Path& managed) {
  return "The installed AppImage failed verification. Restore the signed AppImage for " + installed.version + " at " +
         managed.native() + ", then reopen this download. Enrollment and settings were kept.";
}

// The image is written before the record. If the process ends between the two, the next setup
// finds no record but a managed image that verifies as this release, and install_image comes back
// here to write both again.
util::Result<State> copy_and_record(const Path& directory, const release::Release& release, const storage::File& image,
                                    State state) {
  if (auto copied = storage::write_from(directory / managed_image_name, image.fd(), storage::appimage_limit, true);
      !copied) {
    return copied.failure();
  }
  if (auto saved = save_record(directory, release); !saved) return saved.failure();
  return state;
}

}  // namespace

// Returns bytes that are still unchecked; bootstrap verifies them afterwards. A file beside the
// download is preferred, which lets setup work without the network. Just a missing file leads to a
// fetch: one that exists but cannot be read within the limit is refused, not quietly replaced by
// the server's copy.
util::Result<std::string> verified_download(const std::string& release_directory, const Path& beside,
                                            std::string_view name, const InstallOptions& options) {
  auto bytes = storage::read(beside, verification_file_limit);
  if (bytes) return std::move(bytes).value();
  if (!bytes.error().not_found()) return util::fail(std::string(unsafe_verification_message));
  return fetch(release_directory + std::string(name), verification_file_limit, document_time_limit, options.client);
}

util::Result<State> install_image(const Path& directory, const release::Release& release, const storage::File& image,
                                  std::string_view key, std::string_view base_url) {
  auto loaded = load(directory);
  if (!loaded) return loaded.failure();
  State state = std::move(loaded).value();
  const Path managed = directory / managed_image_name;

  // An unfinished update may be resumed by the same build with the same hash and by nothing else,
  // since replacing the pending release would lose track of which image the swap had reached.
  if (state.pending) {
    auto pending = state.pending->release.revalidate(key, base_url);
    if (!pending || pending->build != release.build || pending->sha256 != release.sha256) {
      return util::fail(std::string(finish_pending_message));
    }
  } else if (!exists_unfollowed(directory / installation_record_file)) {
    // With no record, the place must be empty or already hold this very release. Another file
    // there is kept and reported, not overwritten.
    if (!exists_unfollowed(managed) || verified_image(managed, release, key)) {
      return copy_and_record(directory, release, image, std::move(state));
    }
    return util::fail(std::string(unrecognized_image_message));
  } else {
    auto installed = record_with_key(directory, key, base_url);
    if (!installed) return installed.failure();
    if (auto current = verified_image(managed, *installed, key); !current) return current.failure();
    // The same version is accepted again when build and hash both match, and then there is nothing
    // to copy. The same version with other content is an error, not an update.
    if (release.version == installed->version) {
      if (release.build == installed->build && release.sha256 == installed->sha256) return state;
      return util::fail(std::string(different_bytes_message));
    }
    if (!sensor::newer_build(release.version, installed->version, release.build, installed->build)) {
      return util::fail(std::string(newer_installed_message));
    }
    // From here a newer download takes the same path as a staged update, with the installed
    // release kept as the one to replace.
    state.pending = Pending{release, *installed, false, false};
  }

  // The candidate is written before the state is set to installing, because replace_image verifies
  // it whenever the managed image is still the previous release.
  if (auto staged = storage::write_from(candidate_path(directory, release), image.fd(), storage::appimage_limit, true);
      !staged) {
    return staged.failure();
  }
  if (auto installing = state.set(directory, state_installing); !installing) return installing.failure();
  if (auto replaced = replace_image(directory, *state.pending, key, base_url); !replaced) return replaced.failure();
  return state;
}

util::Result<bool> installed_is_current(const Path& directory, const nlohmann::json& build, std::string_view key,
                                        std::string_view base_url) {
  auto state = load(directory);
  if (!state) return state.failure();
  // A first install saves its record well before bootstrap sets the idle state. A record with an
  // empty state therefore means setup has not finished, and the answer false sends it through
  // bootstrap again.
  if (!exists_unfollowed(directory / installation_record_file) || state->state.empty()) return false;
  auto installed = record_with_key(directory, key, base_url);
  if (!installed) return installed.failure();
  const Path managed = directory / managed_image_name;
  // One look at the managed image, judged as one release and then maybe as another: an update
  // may rename the new image over it at any moment, and two opens by path could then find the
  // old image as the new release and the new one as the old release.
  const util::Result<storage::File> image = open_image(managed);
  const auto managed_is = [&](const release::Release& release) { return image && image_is(*image, release, key).ok(); };
  if (!state->pending) {
    if (!managed_is(*installed)) return util::fail(restore_message(*installed, managed));
    // Current means the running build is not newer than the installed one. With 1.2.0 installed, a
    // 1.3.0 download gives false and gets installed, while a 1.1.0 download gives true and the
    // installed copy is opened instead.
    return !sensor::newer_build(text_member(build, "version"), installed->version, build, installed->build);
  }
  auto pending = state->pending->release.revalidate(key, base_url);
  if (!pending) return pending.failure();
  auto previous = state->pending->previous.revalidate(key, base_url);
  if (!previous) return previous.failure();
  if (!sensor::newer_build(pending->version, previous->version, pending->build, previous->build)) {
    return util::fail(std::string(no_later_order_message));
  }
  // During a pending update the managed image may be on either side of the rename, and both count
  // as current. Finishing the swap is left to the update run.
  if (managed_is(*pending) || managed_is(*previous)) return true;
  return util::fail(restore_message(*installed, managed));
}

util::Status bootstrap(std::ostream& out, const InstallOptions& options) {
  const char* appimage_variable = options.system.environment("APPIMAGE");
  if (appimage_variable == nullptr) return util::fail(std::string(open_appimage_message));
  const Path appimage = appimage_variable;
  const nlohmann::json& build = options.build;
  const std::string& key = options.key;

  if (auto safe = storage::reject_links(appimage); !safe) return safe;
  // A bare file name has no parent, and the root directory is its own parent; neither gives a
  // folder in which to look for the signature files.
  if (!appimage.has_parent_path() || appimage.parent_path() == appimage) {
    return util::fail(std::string(no_download_folder_message));
  }
  const Path folder = appimage.parent_path();
  const nlohmann::json version_value = member_or_null(build, "version");
  if (!version_value.is_string()) return util::fail(std::string(identity_missing_message));
  const std::string version = version_value.get<std::string>();
  if (!sensor::build_order(version, build)) return util::fail(std::string(identity_invalid_message));

  const std::string release_directory = options.base_url + "/" + version + "/linux/";
  auto metadata = verified_download(release_directory, folder / metadata_name, metadata_name, options);
  if (!metadata) return metadata.failure();
  auto metadata_signature =
      verified_download(release_directory, folder / metadata_signature_name, metadata_signature_name, options);
  if (!metadata_signature) return metadata_signature.failure();
  if (auto text = text_path(appimage); !text) return text;
  // The local signature is sought under the download's present name, the remote one under the
  // published name. A file renamed to "app.AppImage" thus needs "app.AppImage.sig" beside it, yet
  // can still fetch the right signature.
  auto image_signature = verified_download(release_directory, Path(appimage.native() + ".sig"),
                                           release::appimage_filename(version) + ".sig", options);
  if (!image_signature) return image_signature.failure();

  if (!util::valid_utf8(*metadata_signature)) return util::fail(std::string(invalid_metadata_signature_message));
  // The signature is checked over the raw bytes before they are parsed, so the JSON read below
  // comes from metadata the key has signed.
  if (auto signed_ok = release::verify_signature(*metadata, trimmed(*metadata_signature), key); !signed_ok) {
    return signed_ok;
  }
  if (util::holds_raw_nul(*metadata)) return util::fail(std::string(invalid_metadata_message));
  std::optional<nlohmann::json> parsed;
  try {
    parsed = nlohmann::json::parse(*metadata);
  } catch (const nlohmann::json::exception&) {
    return util::fail(std::string(invalid_metadata_message));
  }
  if (!util::valid_utf8(*image_signature)) return util::fail(std::string(invalid_image_signature_message));

  const std::string url = options.base_url + "/" + text_member(*parsed, "version") + "/linux/" +
                          text_member(*parsed, "filename");
  // Rebuilds the manifest shape that from_manifest takes, with the metadata as Base64 of the exact
  // signed bytes. Members that are absent become null or empty text here and are left for
  // from_manifest to judge.
  const nlohmann::json manifest = {
      {"version", member_or_null(*parsed, "version")},
      {"pub_date", member_or_null(member_or_null(*parsed, "build"), "published_at")},
      {"platforms",
       {{std::string(release::platform_key),
         {{"url", url},
          {"metadata", release::encode_base64(*metadata)},
          {"metadata_signature", std::string(trimmed(*metadata_signature))},
          {"signature", std::string(trimmed(*image_signature))}}}}}};
  auto offered = release::from_manifest(manifest, key, options.base_url);
  if (!offered) return offered.failure();
  // Ties the signed release to the program now running: metadata for some other build, even a
  // validly signed one, is refused.
  if (offered->build != build) return util::fail(std::string(download_differs_message));
  auto image = verified_image(appimage, *offered, key);
  if (!image) return image.failure();

  auto directory = options.directory();
  if (!directory) return directory.failure();
  const Path& dir = *directory;
  // The locks are taken in the order updater, window, operation, and a busy one ends setup before
  // the installation is touched. The first two are held until this function returns.
  auto updater_lock = storage::lock(dir, storage::updater_lock_file);
  if (!updater_lock) return updater_lock.failure();
  auto window_lock = storage::lock(dir, storage::window_lock_file);
  if (!window_lock) return window_lock.failure();
  auto operation = storage::lock(dir, storage::operation_lock_file);
  if (!operation) return operation.failure();
  remove_temporaries(dir);
  std::optional<storage::OperationLock> operation_lock(std::move(operation).value());

  auto planned = registration(dir, options.system.environment);
  if (!planned) return planned.failure();
  // Unit files that are not ours to write and a service manager that does not answer are found
  // here, before install_image changes the managed image.
  for (const PlannedFile& file : *planned) {
    if (auto owned = owned_file(file.path); !owned) return owned;
  }
  if (auto manager = systemctl({"show-environment"}, options.system); !manager) return manager;
  if (auto id = storage::installation_id(dir); !id) return id.failure();
  auto state = install_image(dir, *offered, *image, key, options.base_url);
  if (!state) return state.failure();
  if (auto session = remember_session(dir, options.system.environment); !session) return session;
  // Let go before the installed image is started below, so the operation lock does not span that
  // child's run.
  operation_lock.reset();

  // A failure here leaves the new image and its record in place. After an update the pending
  // release also remains, so setting up the same download again goes through the resume branch of
  // install_image.
  if (auto handed = run_image(dir / managed_image_name, update_sensor_flag, options.sensor_time_limit); !handed) {
    return handed.failure();
  }
  if (auto registered = register_units(dir, options.system); !registered) return registered;
  const Path marker = dir / disabled_file;
  // A missing marker is the normal case and no error; another failure stops setup before the state
  // says idle.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return util::fail(std::string(cannot_enable_message));
  state->pending.reset();
  state->latest = offered->version;
  if (auto idle = state->set(dir, state_idle); !idle) return idle;
  // Comes after the idle state without a pending release: until then a resumed swap could still
  // need the candidate.
  cleanup(dir);

  std::string line(installed_line);
  // The first call consumes the first "{}", so the second call finds the one for the path. The
  // text must hold both, as replace throws std::out_of_range when find returns npos.
  line.replace(line.find("{}"), 2, offered->version);
  line.replace(line.find("{}"), 2, (dir / managed_image_name).native());
  out << line << '\n';
  return {};
}

}  // namespace halvenor::platform::updater::native::installation
