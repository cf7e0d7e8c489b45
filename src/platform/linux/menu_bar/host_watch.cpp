/*
 * Keeps one watch of the status-icon host in the shell's state and runs the host job when that
 * watch reports a change. Queries go to the stored Presence and answer false when there is none. A
 * change goes through changed, which posts run_host_job with an AppPort, the job's view of the
 * app.
 */
#include "platform/linux/menu_bar/host_watch.hpp"

#include "platform/linux/menu_bar/menu_bar.hpp"
#include "platform/linux/tray_host/host_job.hpp"
#include "platform/linux/tray_host/watch.hpp"

namespace halvenor::platform::menu_bar::tray_host {

namespace {

constexpr const char* kMainLabel = "main";

class BusPresence final : public Presence {
 public:
  explicit BusPresence(std::function<void()> changed) : watch_(std::move(changed)) {}
  bool available() const override { return watch_.available(); }
  bool confirm() override { return watch_.confirm(); }
  void recheck() override { watch_.recheck(); }

 private:
  Watch watch_;
};

class AppPort final : public HostJobPort {
 public:
  explicit AppPort(const shell::App& app) : app_(app) {}
  bool available() override { return tray_host::available(app_); }
  bool main_window_exists() override { return app_.window(kMainLabel) != nullptr; }
  bool icon_enabled() override { return menu_bar::enabled(app_); }
  // A missing window is an error here, not false, so the job can tell it from a hidden one.
  util::Result<bool> main_window_visible() override {
    auto w = app_.window(kMainLabel);
    if (!w) return util::fail(shell::kWindowGone);
    return w->is_visible();
  }
  void open_main_window() override { (void)open_window(app_); }
  void eval_in_main_window(const std::string& script) override {
    if (auto w = app_.window(kMainLabel)) (void)w->eval(script);
  }

 private:
  const shell::App& app_;
};

}  // namespace

void initialize(const shell::App& app, PresenceFactory make) {
  if (app.state<Host>()) return;
  auto host = std::make_shared<Host>();
  // The host is managed before its watch is made, so a change reported meanwhile finds the state;
  // available answers false until presence is set.
  if (!app.manage(host)) return;
  auto on_change = [app] { changed(app); };
  host->presence = make ? make(on_change) : std::make_unique<BusPresence>(on_change);
}

bool available(const shell::App& app) {
  auto host = app.state<Host>();
  return host && host->presence && host->presence->available();
}

bool confirmed(const shell::App& app) {
  auto host = app.state<Host>();
  return host && host->presence && host->presence->confirm();
}

void recheck(const shell::App& app) {
  auto host = app.state<Host>();
  if (host && host->presence) host->presence->recheck();
}

void changed(const shell::App& app) {
  (void)app.post([app] {
    // AppPort keeps only a reference, so it is built inside the job, over the copy of app that the
    // lambda holds.
    AppPort port(app);
    run_host_job(port);
  });
}

}  // namespace halvenor::platform::menu_bar::tray_host
