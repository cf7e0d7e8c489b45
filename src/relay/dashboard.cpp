// The dashboard step: plain origins go straight to the browser; the managed local dashboard
// first gets the local runtime's session from the sensor and hands it to the browser through
// a one-shot listener, so the session never appears in a URL or on a command line.
#include <pthread.h>

#include <system_error>
#include <thread>

#include "halvenor/build_identity.hpp"
#include "links/links.hpp"
#include "links/origin.hpp"
#include "local_dashboard/handoff.hpp"
#include "platform/linux/storage/storage.hpp"
#include "relay/relay.hpp"
#include "sensor/sensor_lock.hpp"

namespace halvenor::relay {

namespace storage = platform::updater::native::storage;
using nlohmann::json;

namespace {

constexpr std::string_view kNotAnOrigin = "The dashboard address must be an HTTP(S) server origin.";
constexpr std::string_view kBrowserFailed = "Could not open your browser.";
constexpr std::string_view kInvalidSession = "Invalid local dashboard session.";
constexpr std::string_view kInvalidHandoff = "Invalid local dashboard handoff.";
constexpr std::string_view kCannotPrepare = "Could not prepare local dashboard sign-in.";
constexpr std::string_view kCannotStart = "Could not start local dashboard sign-in.";
// Linux keeps at most 15 bytes of a thread name.
constexpr const char* kSignInThread = "dashboard-sign-";
constexpr std::uint16_t kManagedPort = 8080;

struct Credentials {
  std::string session;
  std::string nonce;
};

// The managed runtime's session, or nothing when the runtime says it is not managed.
util::Result<std::optional<Credentials>> ask_for_session(const shell::App& app, const Options& options) {
  auto gate = app.state<sensor::SensorLock>();
  if (!gate) return util::fail(std::string(kSensorLockUnavailable));
  auto held = sensor::lock_sensor(*gate);
  if (!held) return held.failure();
  try {
    auto directory = options.update_directory();
    if (!directory) return directory.failure();
    auto operation = storage::lock(*directory, storage::operation_lock_file);
    if (!operation) return operation.failure();
    auto program = options.bundled_binary();
    if (!program) return program.failure();
    auto data = sensor::bridge_pending(*program, json{{"action", "local-runtime.dashboard"}}, {}, options.bridge);
    if (!data) return data.failure();
    if (data->is_object()) {
      auto managed = data->find("managed");
      if (managed != data->end() && managed->is_boolean() && !managed->get<bool>()) {
        return std::optional<Credentials>();
      }
    }
    Credentials credentials;
    auto session = data->is_object() ? data->find("session") : data->end();
    if (!data->is_object() || session == data->end() || !session->is_string()) {
      return util::fail(std::string(kInvalidSession));
    }
    auto nonce = data->find("nonce");
    if (nonce == data->end() || !nonce->is_string()) return util::fail(std::string(kInvalidHandoff));
    credentials.session = session->get<std::string>();
    credentials.nonce = nonce->get<std::string>();
    return std::optional<Credentials>(std::move(credentials));
    // The operation lock goes first, then the sensor request lock.
  } catch (...) {
    return util::fail(std::string(kRelayFailed));
  }
}

}  // namespace

util::Status open_dashboard(const shell::App& app, const std::string& address, const Options& options) {
  auto origin = links::parse_origin(address);
  if (!origin) return util::fail(std::string(kNotAnOrigin));
  const std::string target = origin->serialise();
  auto managed = links::parse_origin(build::local_dashboard);
  if (!managed || managed->serialise() != target) return links::open_external(target, std::string(kBrowserFailed));

  auto credentials = ask_for_session(app, options);
  if (!credentials) return credentials.failure();
  if (!credentials->has_value()) return links::open_external(target, std::string(kBrowserFailed));

  auto handoff = local_dashboard::Handoff::create(std::move((*credentials)->session),
                                                  std::move((*credentials)->nonce), kManagedPort);
  if (!handoff) return util::fail(std::string(kCannotPrepare));
  const std::string url = handoff->url();
  try {
    std::thread([listener = std::move(*handoff), limit = options.dashboard_sign_in_limit]() mutable {
      pthread_setname_np(pthread_self(), kSignInThread);
      local_dashboard::Handoff::serve(std::move(listener), limit);
    }).detach();
  } catch (const std::system_error&) {
    return util::fail(std::string(kCannotStart));
  }
  return links::open_external(url, std::string(kBrowserFailed));
}

}  // namespace halvenor::relay
