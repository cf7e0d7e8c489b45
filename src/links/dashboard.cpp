#include "links/dashboard.hpp"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "halvenor/build_identity.hpp"
#include "links/links.hpp"
#include "links/origin.hpp"
#include "platform/linux/storage/storage.hpp"
#include "request/schema.hpp"
#include "sensor/executable.hpp"
#include "sensor/sensor_lock.hpp"

namespace halvenor::links {
namespace {

namespace storage = platform::updater::native::storage;
using nlohmann::json;

constexpr std::string_view kExchangeAction = "local-runtime.dashboard";

struct Credentials {
  std::string session;
  std::string nonce;
};

// The runtime's session, or nothing when the runtime says the dashboard is not managed.
// Holds the sensor request lock and then the desktop operation lock for the exchange alone;
// they are released in the opposite order before this returns.
util::Result<std::optional<Credentials>> ask_for_session(const shell::App& app, const DashboardOptions& options) {
  auto gate = app.state<sensor::SensorLock>();
  if (!gate) return util::fail(std::string(kDashboardLockUnavailable));
  auto held = sensor::lock_sensor(*gate);
  if (!held) return held.failure();
  // Nothing may unwind through the sensor request lock: it would stay poisoned.
  try {
    auto directory = options.update_directory();
    if (!directory) return directory.failure();
    auto operation = storage::lock(*directory, storage::operation_lock_file);
    if (!operation) return operation.failure();
    auto program = options.bundled_binary();
    if (!program) return program.failure();
    auto data = sensor::bridge_pending(*program, json{{"action", kExchangeAction}}, {}, options.bridge);
    if (!data) return data.failure();

    if (data->is_object()) {
      auto managed = data->find("managed");
      if (managed != data->end() && managed->is_boolean() && !managed->get<bool>()) {
        return std::optional<Credentials>();
      }
    }
    const json* session = nullptr;
    const json* nonce = nullptr;
    if (data->is_object()) {
      if (auto it = data->find("session"); it != data->end() && it->is_string()) session = &*it;
      if (auto it = data->find("nonce"); it != data->end() && it->is_string()) nonce = &*it;
    }
    if (session == nullptr) return util::fail(std::string(kDashboardInvalidSession));
    if (nonce == nullptr) return util::fail(std::string(kDashboardInvalidHandoff));
    return std::optional<Credentials>(
        Credentials{session->get_ref<const std::string&>(), nonce->get_ref<const std::string&>()});
  } catch (...) {
    return util::fail(std::string(kDashboardExchangeFailed));
  }
}

// How a sign-in went, as its serving thread tells it to the request that started it.
class Outcome {
 public:
  void tell(const util::Status& answered) {
    {
      std::lock_guard lock(mutex_);
      if (!told_) told_ = answered;
    }
    changed_.notify_all();
  }
  // Serving ended: nothing more will be told.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // What was told by `until`, or nothing.
  std::optional<util::Status> wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [this] { return told_.has_value() || ended_; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<util::Status> told_;
  bool ended_ = false;
};

void name_this_thread() {
  const std::string name(kSignInThreadName.substr(0, kThreadNameLimit));
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

DashboardOptions::DashboardOptions()
    : update_directory([] { return storage::directory(); }),
      bundled_binary([]() -> util::Result<std::string> {
        auto found = sensor::find_bundled_binary();
        if (!found) return found.failure();
        return found->string();
      }) {}

bool is_managed_dashboard(std::string_view address) {
  const auto origin = parse_origin(address);
  const auto managed = parse_origin(build::local_dashboard);
  return origin && managed && origin->serialise() == managed->serialise();
}

util::Status open_dashboard(const std::string& address, const shell::App& app, const DashboardOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const auto origin = parse_origin(address);
  if (!origin) return util::fail(std::string(kDashboardNotAnOrigin));
  const std::string target = origin->serialise();
  const std::string browser_failed(kDashboardBrowserFailed);
  if (!is_managed_dashboard(target)) return open_external(target, browser_failed, options.opener_wait);

  auto credentials = ask_for_session(app, options);
  if (!credentials) return credentials.failure();
  if (!credentials->has_value()) return open_external(target, browser_failed, options.opener_wait);

  auto handoff = local_dashboard::Handoff::create(std::move((*credentials)->session),
                                                  std::move((*credentials)->nonce), options.dashboard_port);
  if (!handoff) return util::fail(std::string(kDashboardCannotPrepare));
  // A sign-in stopped for who listens on the port is logged whenever it is stopped, before the
  // browser opens or at its request, so that whoever looks later finds every one.
  std::optional<std::filesystem::path> log_directory;
  if (auto directory = app.paths().log_dir()) log_directory = *directory;
  const auto log_stopped = [log_directory, log = options.log, started](const util::Status& stopped) {
    activity_log::record_request(log_directory, request::action_name(request::Action::Dashboard), started,
                                 util::Result<json>(stopped.failure()), log);
  };
  // The listener checks again when the browser comes; asking now shows the user why, in place
  // of a browser page that only says "Forbidden". The Handoff goes unserved, its listener closed.
  local_dashboard::PeerOwners owners;
  auto trusted = local_dashboard::check_dashboard_port(options.dashboard_port, options.serve.user, owners);
  if (!trusted) {
    log_stopped(trusted);
    return trusted.failure();
  }
  const std::string url = handoff->url();
  auto outcome = std::make_shared<Outcome>();
  local_dashboard::ServeOptions serve = options.serve;
  serve.on_answer = [outcome, log_stopped](const util::Status& answered) {
    // On the serving thread, where nothing may escape.
    try {
      // The browser has the sentence; the log keeps it too, told or not.
      if (!answered) log_stopped(answered);
      outcome->tell(answered);
    } catch (...) {
    }
  };
  try {
    std::thread([listener = std::move(*handoff), limit = options.sign_in_limit, serve, outcome]() mutable {
      name_this_thread();
      local_dashboard::Handoff::serve(std::move(listener), limit, serve);
      outcome->end();
    }).detach();
  } catch (...) {
    // The Handoff went with the lambda that was never run: its listener is closed.
    return util::fail(std::string(kDashboardCannotStart));
  }
  const auto launched = std::chrono::steady_clock::now();
  auto opened = open_external(url, browser_failed, options.opener_wait);
  if (!opened) return opened;
  const auto told = outcome->wait_until(launched + options.outcome_wait);
  if (told && !*told) return *told;
  return {};
}

}  // namespace halvenor::links
