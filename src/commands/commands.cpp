/*
 * Routes page commands by name and answers them through the responder that came with the call.
 * Window fitting runs inside handle, while the other commands are spawned on the runtime so that
 * handle returns at once. Slow work then moves on to the blocking pool, and status-icon work to
 * the main thread. Both routes wrap the answer in a shared Completion, so work that throws or is
 * dropped still gives the page an error. Relayed sensor requests pass a preview check first and
 * are logged before they are answered.
 */
#include "commands/commands.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "activity_log/activity_log.hpp"
#include "links/links.hpp"
#include "platform/linux/menu_bar/menu_bar.hpp"
#include "platform/linux/updater/updater.hpp"
#include "request/request.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "shell/args.hpp"
#include "window_fit/shell_window.hpp"

namespace halvenor::commands {

using nlohmann::json;

namespace {

constexpr std::string_view kSensorRequest = "sensor_request";
constexpr std::string_view kFitWindow = "fit_window";
constexpr std::string_view kMenuBarHealth = "menu_bar_health";
constexpr std::string_view kMenuBarSettings = "menu_bar_settings";

// The one window label that the sensor and menu bar commands accept; fit_window takes whichever
// open window made the call.
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kUnknownWindow = "Unknown application window.";
constexpr std::string_view kCannotShow = "Could not show Halvenor.";
constexpr std::string_view kMailLost = "Could not open your email app.";
constexpr std::string_view kBrowserLost = "Could not open your browser.";
constexpr std::string_view kUpdateStatusLost = "Cannot read automatic-update status.";
constexpr std::string_view kRelayLost = "Sensor request task failed.";
constexpr std::string_view kHealthLost = "Could not update menu bar status.";
constexpr std::string_view kSettingsLost = "Could not read menu bar settings.";
constexpr std::string_view kLoopEnded = "The application event loop has ended.";
constexpr std::string_view kCapabilitiesAction = "desktop.capabilities";
constexpr std::string_view kStatusAction = "status";

// For the field "gate" this gives "state not managed for field `gate` on command
// `sensor_request`".
std::string not_managed(std::string_view field) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(kSensorRequest) +
         "`";
}

// The outcome of work that runs elsewhere, handed on exactly once. Work that ends without
// a result (it threw, or its pool dropped it unrun) is handed on as `lost`.
class Completion {
 public:
  using Done = std::function<void(util::Result<json>)>;
  Completion(Done done, std::string_view lost) : done_(std::move(done)), lost_(lost) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Runs when the last shared owner lets go. If finish was already called this changes nothing;
  // otherwise the page gets the lost message instead of waiting forever. Exceptions from done_
  // stop here because a destructor must not throw.
  ~Completion() {
    try {
      finish(util::fail(lost_));
    } catch (...) {
    }
  }
  void finish(util::Result<json> outcome) {
    // The exchange tests and sets in one step, so two threads cannot both reach done_. The flag is
    // set before done_ runs, so a done_ that throws is not called a second time by the destructor.
    if (finished_.exchange(true)) return;
    done_(std::move(outcome));
  }
  const std::string& lost() const { return lost_; }

 private:
  Done done_;
  // An owned copy, since the destructor may need the text long after the constructor's caller has
  // returned.
  std::string lost_;
  std::atomic<bool> finished_{false};
};

Completion::Done answer_with(shell::Responder responder) {
  return [responder](util::Result<json> outcome) {
    if (outcome) responder.resolve(std::move(*outcome));
    else responder.reject(outcome.error());
  };
}

// Runs `work` (giving Result<json>) on the pool for blocking work; the command's task does
// not wait for it.
template <class Work>
void on_blocking_pool(const shell::App& app, std::string_view lost, Completion::Done done, Work work) {
  // Once this function returns, the queued task holds the remaining reference. Dropping the task
  // unrun therefore destroys the Completion, and its destructor answers.
  auto completion = std::make_shared<Completion>(std::move(done), lost);
  (void)app.runtime().spawn_blocking([completion, work = std::move(work)]() mutable {
    // Starts as the lost failure and is replaced only if work returns, so an exception from work
    // leaves that failure as the answer.
    util::Result<json> outcome = util::fail(completion->lost());
    try {
      outcome = work();
    } catch (...) {
    }
    completion->finish(std::move(outcome));
  });
}

// Success carries no value, so the page receives JSON null; a failure passes through unchanged.
util::Result<json> null_on_success(const util::Status& status) {
  if (!status) return status.failure();
  return json(nullptr);
}

// A directory that cannot be determined becomes nullopt, which turns logging off for the request
// rather than failing it.
std::optional<std::filesystem::path> log_directory(const shell::App& app) {
  auto dir = app.paths().log_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// The desktop's own actions; false when the action is not one of them.
bool answer_desktop_action(const shell::App& app, const request::Request& req, const shell::Responder& responder,
                           const std::shared_ptr<const Options>& options) {
  using request::Action;
  // Focusing the window and cancelling an update are answered right here; the other cases answer
  // later from the pool. True means the request has been taken, even if it failed, so the caller
  // must not answer it again.
  switch (req.kind()) {
    case Action::AlertsFocus: {
      auto shown = options->open_window(app);
      if (shown) responder.resolve(nullptr);
      else responder.reject(std::string(kCannotShow));
      return true;
    }
    case Action::Support:
      on_blocking_pool(app, kMailLost, answer_with(responder), [options] { return null_on_success(options->contact_support()); });
      return true;
    case Action::Dashboard:
      on_blocking_pool(app, kBrowserLost, answer_with(responder),
                       [app, options, address = req.text(request::Field::server_url)] {
                         return null_on_success(relay::open_dashboard(app, address, options->relay));
                       });
      return true;
    case Action::UpdateStatus:
      on_blocking_pool(app, kUpdateStatusLost, answer_with(responder),
                       [app, options] { return relay::update_status(app, options->relay); });
      return true;
    // A check and an install share manual_update: the check passes no version, the install passes
    // the one read from the request.
    case Action::UpdateCheck:
      on_blocking_pool(app, shell::kTaskLost, answer_with(responder),
                       [app, options] { return options->manual_update(app, std::nullopt); });
      return true;
    case Action::UpdateInstall:
      on_blocking_pool(app, shell::kTaskLost, answer_with(responder),
                       [app, options, version = req.text(request::Field::version)] {
                         return options->manual_update(app, version);
                       });
      return true;
    case Action::UpdateCancel: {
      auto cancelled = options->cancel_update(app);
      if (cancelled) responder.resolve(std::move(*cancelled));
      else responder.reject(cancelled.error());
      return true;
    }
    default:
      return false;
  }
}

// Runs as a runtime task. The order of the checks decides which error the page sees: arguments,
// progress channel, sensor lock state, then window. Desktop actions are tried before the previews
// state is looked up, so they work without it.
void sensor_request(const shell::App& app, shell::Invoke call, const std::shared_ptr<const Options>& options) {
  const shell::Responder responder = call.responder;
  auto decoded = request::decode_sensor_request_arguments(call.args);
  if (!decoded) return responder.reject(decoded.error());
  auto progress = shell::channel_arg(app, call, "onProgress");
  if (!progress) return responder.reject(progress.error());
  // Only tests that the state is registered; the lock is not taken here.
  if (!app.state<sensor::SensorLock>()) return responder.reject(not_managed("gate"));
  if (call.window_label != kMainWindow) return responder.reject(std::string(kUnknownWindow));

  request::Request req = std::move(decoded).value();
  if (answer_desktop_action(app, req, responder, options)) return;

  auto previews = app.state<sensor::EnrollmentPreviews>();
  if (!previews) return responder.reject(not_managed("previews"));
  if (req.kind() == request::Action::EnrollmentPreviewInvalidate) {
    auto generation = previews->invalidate();
    if (!generation) return responder.reject(generation.error());
    return responder.resolve(json{{"generation", *generation}});
  }

  // A snapshot of the generation, so the check compares against one fixed value even if another
  // request invalidates previews meanwhile. It is atomic because check_preview is handed a pointer
  // to it.
  const std::atomic<std::uint64_t> current{previews->current()};
  if (auto fresh = request::check_preview(req, &current); !fresh) return responder.reject(fresh.error());
  // Read before payload() is called on the moved request, after which req must not be used. The
  // value travels on with the payload to the relay.
  const std::optional<std::uint64_t> expected = req.preview_generation();
  auto payload = std::move(req).payload();
  if (!payload) return responder.reject(payload.error());

  // A missing or non-string action leaves this empty; the request is still relayed, and logged
  // under an empty action name.
  std::string action;
  if (auto it = payload->find("action"); it != payload->end() && it->is_string()) action = it->get<std::string>();
  // Answered from constants, without the relay, the pool or a log line.
  if (action == kCapabilitiesAction) {
    return responder.resolve(json{{"native_uninstaller", false}, {"removal_supported", false}});
  }

  // Taken before the work is queued, so the time counted from here includes any wait for a pool
  // thread.
  const auto start = std::chrono::steady_clock::now();
  auto done = [app, action, start, responder, options](util::Result<json> outcome) {
    // A status poll runs every few seconds: only its failures are worth a line.
    if (!(action == kStatusAction && outcome.ok())) {
      // Logging has to come before the answer, because the answer moves the outcome away.
      activity_log::record_request(log_directory(app), action, start, outcome, options->relay.log);
    }
    answer_with(responder)(std::move(outcome));
  };
  // The payload and channel are moved into the work and moved out again when it runs, so the work
  // can run only once.
  on_blocking_pool(app, kRelayLost, std::move(done),
                   [app, options, relayed = relay::Relayed{std::move(*payload), expected, std::move(*progress)}]() mutable {
                     return relay::relay(app, std::move(relayed), options->relay);
                   });
}

// The two status-icon commands: their work runs on the main thread and answers from there.
template <class Work>
void on_main_thread(const shell::App& app, const shell::Responder& responder, std::string_view lost, Work work) {
  // Held here as well as in the posted work, so the Completion outlives a refused post and its
  // destructor cannot answer first.
  auto completion = std::make_shared<Completion>(answer_with(responder), lost);
  const bool posted = app.post([completion, work = std::move(work)]() mutable {
    util::Result<json> outcome = util::fail(completion->lost());
    try {
      outcome = work();
    } catch (...) {
    }
    completion->finish(std::move(outcome));
  });
  // A refused post is answered with the more exact loop message; when the Completion is destroyed
  // afterwards, its lost message is ignored because finished_ is already set.
  if (!posted) completion->finish(util::fail(std::string(kLoopEnded)));
}

void menu_bar_health(const shell::App& app, const shell::Invoke& call, const std::shared_ptr<const Options>& options) {
  auto label = shell::string_arg(call, "label");
  if (!label) return call.responder.reject(label.error());
  auto attention = shell::bool_arg(call, "attention");
  if (!attention) return call.responder.reject(attention.error());
  if (call.window_label != kMainWindow) return call.responder.reject(std::string(kUnknownWindow));
  on_main_thread(app, call.responder, kHealthLost, [app, options, label = *label, attention = *attention] {
    return null_on_success(options->menu_bar_health(app, label, attention));
  });
}

// Two layers are unwrapped here: the outer result says whether the argument was valid, and the
// inner optional, passed on as it is, says whether a value was given.
void menu_bar_settings(const shell::App& app, const shell::Invoke& call, const std::shared_ptr<const Options>& options) {
  auto enabled = shell::optional_bool_arg(call, "enabled");
  if (!enabled) return call.responder.reject(enabled.error());
  if (call.window_label != kMainWindow) return call.responder.reject(std::string(kUnknownWindow));
  on_main_thread(app, call.responder, kSettingsLost,
                 [app, options, enabled = *enabled] { return options->menu_bar_settings(app, enabled); });
}

void fit_window(const shell::App& app, const shell::Invoke& call) {
  auto window = app.window(call.window_label);
  if (!window) return call.responder.reject(shell::kWindowGone);
  auto height = shell::f64_arg(call, "height");
  if (!height) return call.responder.reject(height.error());
  auto fitted = window_fit::fit_shell_window(*window, *height);
  if (fitted) call.responder.resolve(nullptr);
  else call.responder.reject(fitted.error());
}

// Built on the first call and shared by later ones; initialisation of a local static is
// thread-safe.
const std::shared_ptr<const Options>& default_options() {
  static const std::shared_ptr<const Options> options = std::make_shared<const Options>();
  return options;
}

}  // namespace

// Binds the actions to the platform functions by default; a caller can pass its own Options to
// handle to replace them.
Options::Options()
    : open_window([](const shell::App& app) { return platform::menu_bar::open_window(app); }),
      menu_bar_health([](const shell::App& app, const std::string& label, bool attention) {
        return platform::menu_bar::health(app, label, attention);
      }),
      menu_bar_settings([](const shell::App& app, std::optional<bool> enabled) {
        return platform::menu_bar::settings(app, enabled);
      }),
      manual_update([](const shell::App& app, std::optional<std::string> version) {
        return platform::updater::native::manual(app, std::move(version));
      }),
      cancel_update([](const shell::App& app) { return platform::updater::native::cancel(app); }),
      contact_support([] { return links::contact_support(); }) {}

bool handle(const shell::App& app, shell::Invoke call) { return handle(app, std::move(call), default_options()); }

// True means the command was recognised, not that it succeeded. For an unknown name it returns
// false and leaves the responder unused, so the caller can still answer.
bool handle(const shell::App& app, shell::Invoke call, std::shared_ptr<const Options> options) {
  if (call.command == kFitWindow) {
    fit_window(app, call);
    return true;
  }
  // The task may outlive this call, so it owns the invocation and shares ownership of the options.
  if (call.command == kSensorRequest) {
    (void)app.runtime().spawn([app, call = std::move(call), options]() mutable { sensor_request(app, std::move(call), options); });
    return true;
  }
  if (call.command == kMenuBarHealth) {
    (void)app.runtime().spawn([app, call = std::move(call), options] { menu_bar_health(app, call, options); });
    return true;
  }
  if (call.command == kMenuBarSettings) {
    (void)app.runtime().spawn([app, call = std::move(call), options] { menu_bar_settings(app, call, options); });
    return true;
  }
  return false;
}

}  // namespace halvenor::commands
