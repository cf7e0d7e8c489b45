#pragma once
// Whether self-update is active in this process, and the update status that the page and the
// desktop shell read.
//
// Only a published build (its build identity carries "published_at" as a string) updates
// itself, and only while it runs from the managed AppImage; a published AppImage started from
// anywhere else first needs the first-run setup. Any other build never updates itself.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view managed_image_name = "Halvenor.AppImage";
inline constexpr std::string_view setup_status_message = "Cannot read app setup status.";

// What the decision reads from the process: the compiled-in build identity, the AppImage
// runtime's APPIMAGE variable (raw bytes; nothing when unset) and the data home.
struct ProcessFacts {
  nlohmann::json build;
  std::optional<std::string> appimage;
  util::Result<storage::Path> data_home = util::fail("Cannot locate user application data.");
};

// The facts of this process.
ProcessFacts this_process();

// The compiled-in build identity as a JSON value; null if it does not parse.
nlohmann::json current_build();

// A published build: "published_at" is a JSON string.
bool published(const nlohmann::json& build);

// The running AppImage is the managed copy: APPIMAGE names the data home joined with
// "halvenor/desktop" and "Halvenor.AppImage", compared component by component (repeated and
// trailing separators do not count; nothing is resolved).
bool managed_location(const ProcessFacts& facts);
bool managed_location();

// Self-update is active: a published build running from the managed AppImage.
bool enabled(const ProcessFacts& facts);
bool enabled();

namespace installation {
// A first-run setup is needed: a published build started as an AppImage (APPIMAGE set, even
// empty) from anywhere but the managed place.
bool needed(const ProcessFacts& facts);
bool needed();
}  // namespace installation

// A copy of the setup status value, taken under its mutex; a poisoned mutex fails.
util::Result<std::optional<nlohmann::json>> copy_setup_status(util::PoisonableMutex& mutex,
                                                               const std::optional<nlohmann::json>& value);

// Reads the setup status while a first-run setup is needed.
using SetupStatusReader = std::function<util::Result<std::optional<nlohmann::json>>()>;

// The update status of a process with these facts at `now`: the setup status while a setup is
// needed (the state file is not read); the public status of the stored state while self-update
// is active; no status otherwise.
util::Result<std::optional<nlohmann::json>> read_status_for(const ProcessFacts& facts, const SetupStatusReader& setup,
                                                            std::int64_t now);

}  // namespace halvenor::platform::updater::native
