#pragma once
// Opening a dashboard in the browser. Any HTTP(S) origin goes straight to the browser; the
// dashboard of the managed local runtime is signed in first: the sensor gives the runtime's
// session, a one-shot listener on the loopback interface hands it to the browser as a
// cookie, and the browser is sent to that listener. The session never appears in a URL, on
// a command line or in the page.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "activity_log/activity_log.hpp"
#include "links/links.hpp"
#include "local_dashboard/handoff.hpp"
#include "sensor/bridge.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace halvenor::links {

inline constexpr std::string_view kDashboardNotAnOrigin = "The dashboard address must be an HTTP(S) server origin.";
inline constexpr std::string_view kDashboardBrowserFailed = "Could not open your browser.";
inline constexpr std::string_view kDashboardInvalidSession = "Invalid local dashboard session.";
inline constexpr std::string_view kDashboardInvalidHandoff = "Invalid local dashboard handoff.";
inline constexpr std::string_view kDashboardCannotPrepare = "Could not prepare local dashboard sign-in.";
inline constexpr std::string_view kDashboardCannotStart = "Could not start local dashboard sign-in.";
inline constexpr std::string_view kDashboardLockUnavailable = "Sensor request lock unavailable.";
inline constexpr std::string_view kDashboardExchangeFailed = "Sensor request task failed.";
// The serving thread's name; Linux keeps only its first 15 bytes.
inline constexpr std::string_view kSignInThreadName = "dashboard-sign-in";
inline constexpr std::size_t kThreadNameLimit = 15;
// The managed runtime's dashboard port, named by the redirect.
inline constexpr std::uint16_t kManagedDashboardPort = 8080;

struct DashboardOptions {
  // The private update data directory that holds the desktop operation lock.
  std::function<util::Result<std::filesystem::path>()> update_directory;
  // The sensor shipped beside the console (the exchange runs it in place).
  std::function<util::Result<std::string>()> bundled_binary;
  sensor::BridgeOptions bridge;
  // The port of the managed dashboard that the redirect names; whoever listens on it is
  // checked before the browser is opened.
  std::uint16_t dashboard_port = kManagedDashboardPort;
  // How long one listener waits for the browser.
  std::chrono::milliseconds sign_in_limit{60'000};
  local_dashboard::ServeOptions serve;
  // How long the browser's opener is waited for.
  std::chrono::milliseconds opener_wait = kOpenerWait;
  // How long, from the browser's launch, the answer waits to hear how the sign-in went, so
  // that a sign-in refused at the browser's request is refused to the caller too. The browser
  // comes within a second or two; one that has not come by then finds the listener serving.
  std::chrono::milliseconds outcome_wait{10'000};
  // For the line that a sign-in refused at the browser's request leaves in the activity log.
  activity_log::LogOptions log;

  DashboardOptions();
};

// Opens `address` (an HTTP(S) origin with the path "/") in the browser, signing the browser
// in first when it is the managed local dashboard. Blocking: returns once the browser
// launcher has ended or its wait is over and, for a sign-in, once the browser's request has
// been answered (its refusal is then the result) or `outcome_wait` has passed, while a
// listener may still be serving on its own thread. A refusal at the browser's request is
// logged in the application's activity log whether or not the caller still waits.
util::Status open_dashboard(const std::string& address, const shell::App& app,
                            const DashboardOptions& options = {});

// Whether an address is, after URL parsing, the managed local dashboard origin.
bool is_managed_dashboard(std::string_view address);

}  // namespace halvenor::links
