/*
 * Decides from a snapshot of the process whether it may update itself, needs its setup first, or
 * does neither, and picks the source of the status shown accordingly. The overloads without
 * arguments take a new snapshot with `this_process` and pass it to the ones that take facts.
 * `read_status_for` joins the parts: it asks the setup reader first, then turns to the stored
 * state.
 */
#include "platform/linux/update_state/self_update.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "platform/linux/update_state/update_state.hpp"

namespace halvenor::platform::updater::native {
namespace {

// The non-empty components of a path and whether it starts at the root.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  std::pair<bool, std::vector<std::string_view>> out{!path.empty() && path.front() == '/', {}};
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (!part.empty()) out.second.push_back(part);
    // The last part has no separator after it; without this break, npos + 1 would wrap to 0,
    // remove nothing and loop for ever.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

ProcessFacts this_process() {
  ProcessFacts facts;
  facts.build = current_build();
  if (const char* appimage = std::getenv("APPIMAGE")) facts.appimage = std::string(appimage);
  facts.data_home = storage::data_home();
  return facts;
}

nlohmann::json current_build() {
  // Parsing with exceptions off yields a discarded value on bad text; as null it fails the object
  // test in `published`, so updates stay off.
  nlohmann::json build = nlohmann::json::parse(build::identity_json, nullptr, false);
  return build.is_discarded() ? nlohmann::json(nullptr) : build;
}

bool published(const nlohmann::json& build) {
  if (!build.is_object()) return false;
  auto it = build.find("published_at");
  return it != build.end() && it->is_string();
}

bool managed_location(const ProcessFacts& facts) {
  // An unknown data home counts as not managed, so a published AppImage then reports `needed`, not
  // `enabled`.
  if (!facts.appimage || !facts.data_home) return false;
  const storage::Path managed = *facts.data_home / storage::data_subdirectory / managed_image_name;
  return components(*facts.appimage) == components(managed.native());
}

bool managed_location() { return managed_location(this_process()); }

bool enabled(const ProcessFacts& facts) { return published(facts.build) && managed_location(facts); }

bool enabled() { return enabled(this_process()); }

namespace installation {
bool needed(const ProcessFacts& facts) {
  return published(facts.build) && facts.appimage.has_value() && !managed_location(facts);
}

bool needed() { return needed(this_process()); }
}  // namespace installation

util::Result<std::optional<nlohmann::json>> copy_setup_status(util::PoisonableMutex& mutex,
                                                               const std::optional<nlohmann::json>& value) {
  // The guard lives until the return value has been copied, so a writer holding the same mutex
  // cannot change it halfway.
  util::PoisonableMutex::Guard guard = mutex.lock();
  if (guard.poisoned()) return util::fail(std::string(setup_status_message));
  return value;
}

util::Result<std::optional<nlohmann::json>> read_status_for(const ProcessFacts& facts, const SetupStatusReader& setup,
                                                            std::int64_t now) {
  if (installation::needed(facts)) return setup();
  if (!enabled(facts)) return std::optional<nlohmann::json>();
  util::Result<storage::Path> directory = storage::directory_for(::geteuid(), facts.data_home);
  if (!directory) return directory.failure();
  util::Result<nlohmann::json> status = active_status(*directory, now);
  if (!status) return status.failure();
  return std::optional<nlohmann::json>(std::move(*status));
}

}  // namespace halvenor::platform::updater::native
