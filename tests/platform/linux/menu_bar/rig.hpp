/*
 * Surrounds the menu bar code with fakes so that a test can step it by hand. MenuBarRig::start
 * creates the main window and calls mb::initialize with options whose clock, icon factory and host
 * watcher lead back into the rig. The test then moves the clock, flips the host or sets a failure,
 * and reads the effects from the IconLog. The log, the clock and the presence flag are shared
 * pointers, so the lambdas and fakes keep them alive by themselves; the host watcher captures the
 * rig's own address, so a rig must stay where it was built.
 */
#pragma once
// The status-icon logic against the fake shell: a recording icon, a host whose presence
// the test sets, a clock the test moves, and a private configuration directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/menu_bar/menu_bar.hpp"
#include "shell/testing/fake_app.hpp"

namespace halvenor::test {

namespace mb = halvenor::platform::menu_bar;
namespace shell = halvenor::shell;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/menu-bar-XXXXXX";
    // mkdtemp replaces the XXXXXX inside the buffer it is given, hence a mutable string, and path_
    // takes a copy before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access again in case a test took it from the directory, or remove_all could
    // not list it. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file. The stream is a temporary that closes at the end of its statement, so
// the next reader sees the whole text.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Shared by the test, the icon factory and the recording icons, which take the mutex around their
// access; last_text does the same for the test.
struct IconLog {
  std::mutex mutex;
  std::vector<mb::IconSpec> built;
  std::vector<std::string> texts;  // status line texts, in order
  int removed = 0;
  // While set, the icon factory fails with this text and records nothing.
  std::optional<std::string> build_failure;
  // While set, set_status_text fails with this text and the refused text is not added to texts.
  std::optional<std::string> text_failure;
  // The callback of the latest icon built, for a test to call in place of the menu.
  mb::MenuActivated activate;

  std::string last_text() {
    std::lock_guard lock(mutex);
    return texts.empty() ? std::string() : texts.back();
  }
};

class RecordingIcon : public mb::StatusIcon {
 public:
  explicit RecordingIcon(std::shared_ptr<IconLog> log) : log_(std::move(log)) {}
  util::Status set_status_text(const std::string& text) override {
    std::lock_guard lock(log_->mutex);
    if (log_->text_failure) return util::fail(*log_->text_failure);
    log_->texts.push_back(text);
    return {};
  }
  void remove() override {
    std::lock_guard lock(log_->mutex);
    ++log_->removed;
  }

 private:
  std::shared_ptr<IconLog> log_;
};

struct SetPresence : mb::tray_host::Presence {
  std::shared_ptr<std::atomic<bool>> present;
  explicit SetPresence(std::shared_ptr<std::atomic<bool>> p) : present(std::move(p)) {}
  bool available() const override { return *present; }
};

struct MenuBarRig {
  // Declared first and so destroyed last: the directory outlives the fake and the app configured
  // to use it.
  TempDir dir;
  std::shared_ptr<shell::testing::FakeApp> fake;
  std::optional<shell::App> app;
  std::shared_ptr<IconLog> icons = std::make_shared<IconLog>();
  std::shared_ptr<std::atomic<bool>> host = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> host_changed;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  shell::WindowConfig main_config;

  MenuBarRig() {
    const std::string config_home = (dir.path() / "config").string();
    auto [f, a] = shell::testing::FakeApp::create("com.kestrivane.halvenor.sensor",
                                                  [config_home](const char* name) -> std::optional<std::string> {
                                                    if (std::string(name) == "XDG_CONFIG_HOME") return config_home;
                                                    if (std::string(name) == "HOME") return "/nonexistent";
                                                    return std::nullopt;
                                                  });
    fake = f;
    app.emplace(a);
    main_config.label = "main";
    main_config.title = "Halvenor";
    main_config.width = 580;
    main_config.height = 227;
    main_config.resizable = false;
    fake->set_window_event_handler(mb::on_window_event);
  }
  // Ends the loop while all members still exist, before the first of them is destroyed.
  ~MenuBarRig() { fake->end_loop(); }

  std::filesystem::path preferences() const {
    return dir.path() / "config" / "com.kestrivane.halvenor.sensor" / "desktop-preferences.json";
  }

  void advance(std::chrono::milliseconds by) { *clock_ms += by.count(); }

  mb::Options options(std::chrono::milliseconds refresh = std::chrono::hours(1)) {
    mb::Options o;
    o.refresh_period = refresh;
    auto clock = clock_ms;
    o.now = [clock] { return mb::Clock::time_point(std::chrono::milliseconds(clock->load())); };
    auto log = icons;
    o.make_icon = [log](const mb::IconSpec& wanted,
                        mb::MenuActivated activate) -> util::Result<std::unique_ptr<mb::StatusIcon>> {
      std::lock_guard lock(log->mutex);
      if (log->build_failure) return util::fail(*log->build_failure);
      log->built.push_back(wanted);
      log->activate = std::move(activate);
      return std::unique_ptr<mb::StatusIcon>(std::make_unique<RecordingIcon>(log));
    };
    auto present = host;
    o.watch_host = [this, present](std::function<void()> changed) {
      host_changed = std::move(changed);
      return std::unique_ptr<mb::tray_host::Presence>(std::make_unique<SetPresence>(present));
    };
    return o;
  }

  // The window as start-up makes it, then the status icon as the setup hook does.
  util::Status start(std::chrono::milliseconds refresh = std::chrono::hours(1)) {
    if (!app->create_window(main_config)) return util::fail("no window");
    return mb::initialize(*app, main_config, options(refresh));
  }

  std::shared_ptr<shell::testing::FakeWindow> window() { return fake->fake_window("main"); }

  // The flag changes before the callback runs, so that code reading the presence there sees the
  // new state. The callback is empty until watch_host has been called. run_pending then works off
  // what was queued.
  void set_host(bool present) {
    *host = present;
    if (host_changed) host_changed();
    fake->run_pending();
  }
};

}  // namespace halvenor::test
