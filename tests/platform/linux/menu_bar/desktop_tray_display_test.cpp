// The status icon on a real desktop's tray under Xvfb with a private session bus: Debian's
// StatusNotifier watcher and a real tray host. That watcher only changes its property when
// the host goes away (no signal, no change notice), so these runs show that the console
// asks instead of trusting what it was told: a hidden window comes back, and a close
// request with no host ends the console instead of hiding it behind an icon no one shows.
// That host also draws every item whatever its status, so the icon switched off is checked
// in the pixels of its panel.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <unordered_map>

#include "../../../support/bus_rig.hpp"
#include "context/context.hpp"
#include "e2e/window_picture.hpp"
#include "platform/linux/menu_bar/indicator_icon.hpp"
#include "platform/linux/menu_bar/menu_bar.hpp"
#include "panel.hpp"
#include "panel_window.hpp"
#include "rig.hpp"
#include "shell/builder.hpp"
#include "support/needs.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace mb = halvenor::platform::menu_bar;
namespace shell = halvenor::shell;
using halvenor::test::eventually;
using halvenor::test::Helper;
using halvenor::test::Panel;
using halvenor::test::panel_window;
using halvenor::test::PrivateBus;
using halvenor::test::TempDir;
using halvenor::test::visible;
using halvenor::test::write_file;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWatcherProgram = "/usr/bin/status-notifier-watcher";
constexpr const char* kHostProgram = "/usr/bin/gtk-sni-tray-standalone";

// The tray programs this machine cannot run, each with the Debian package that brings it; empty
// when both are there.
std::string missing_tray_programs() {
  return halvenor::test::missing_programs(
      {{kWatcherProgram, "haskell-status-notifier-item-utils"}, {kHostProgram, "haskell-gtk-sni-tray-utils"}});
}
// Where the status-icon library exports the item "halvenor-menu-bar".
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/halvenor_menu_bar";

// The watcher as a panel or a curious user sees it, on a connection of the test's own.
class WatcherView {
 public:
  explicit WatcherView(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~WatcherView() {
    if (bus_) g_object_unref(bus_);
  }
  WatcherView(const WatcherView&) = delete;
  WatcherView& operator=(const WatcherView&) = delete;

  std::optional<bool> host_registered() {
    GVariant* v = get("IsStatusNotifierHostRegistered");
    if (!v) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v);
    g_variant_unref(v);
    return out;
  }

  // The bus name of the first registered item ("NAME" or "NAME/PATH" as watchers differ).
  std::string first_item_owner() {
    GVariant* v = get("RegisteredStatusNotifierItems");
    if (!v) return {};
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY) && g_variant_n_children(v) > 0) {
      const gchar* first = nullptr;
      g_variant_get_child(v, 0, "&s", &first);
      out = first;
      out = out.substr(0, out.find('/'));
    }
    g_variant_unref(v);
    return out;
  }

 private:
  GVariant* get(const char* property) {
    if (!bus_) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    return inner;
  }

  GDBusConnection* bus_ = nullptr;
};

// The panel as the user sees it: how many of its pixels differ from its own background, the
// colour most of it has. A picture taken before the console started is no reference: a
// panel that is mapped but not yet painted (on a loaded machine) still shows whatever was
// on the screen there.
class PanelPicture {
 public:
  explicit PanelPicture(const std::string& window) : capture_(window) {}
  std::optional<std::size_t> drawn() {
    auto now = capture_.take();
    if (!now || now->rgb.empty()) return std::nullopt;
    const auto byte = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(now->rgb[k]));
    };
    std::unordered_map<std::uint32_t, std::size_t> colours;
    for (std::size_t i = 0; i + 2 < now->rgb.size(); i += 3) ++colours[byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2)];
    std::size_t background = 0;
    for (const auto& [colour, count] : colours) background = std::max(background, count);
    return now->rgb.size() / 3 - background;
  }

 private:
  halvenor::testing::WindowCapture capture_;
};

struct Desktop {
  PrivateBus bus;
  TempDir dir;
  std::optional<Helper> watcher;
  std::optional<Helper> host;
  std::optional<PanelPicture> panel;

  void start() {
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    write_file(dir.path() / "config" / "com.kestrivane.halvenor.sensor" / "desktop-preferences.json",
               R"({"show_in_menu_bar":true})");
    watcher.emplace(std::vector<std::string>{kWatcherProgram});
    WatcherView view(bus.address());
    ASSERT_TRUE(eventually([&] { return view.host_registered().has_value(); }, 30s))
        << "the watcher did not come up: " << watcher->errors();
    host.emplace(std::vector<std::string>{kHostProgram});
    ASSERT_TRUE(eventually([&] { return view.host_registered() == true; }, 30s))
        << "the tray host did not register: " << host->errors();
  }
};

struct Findings {
  std::vector<std::string> problems;
  std::size_t menu_entries = 0;
  void check(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
};

enum class Scenario {
  // The window is hidden to the icon when the host dies: it comes back by itself.
  HiddenWhenTheHostDies,
  // The window is shown when the host dies and nothing reports it: the next close must end
  // the console, because asking the watcher is all that shows the host is gone.
  ShownWhenTheHostDies,
  // The icon is switched off, on and off again while the host stays: the panel stops
  // drawing it and draws it again, and with the icon off a close ends the console.
  SwitchedOffAndOn,
};

void post_close(const shell::App& app) {
  (void)app.run_on_main([app] {
    if (auto w = app.window("main")) (void)w->close();
    return 0;
  }).recv();
}

void drive(const shell::App& app, Desktop& desktop, Scenario scenario, Findings& seen) {
  WatcherView view(desktop.bus.address());
  std::string owner;
  seen.check(eventually([&] { return !(owner = view.first_item_owner()).empty(); }, 30s),
             "the icon never registered with the watcher");
  if (owner.empty()) return;
  Panel panel(desktop.bus.address(), owner, kItemPath);
  seen.check(eventually([&] { return panel.menu().size() == 5; }), "the menu never showed five entries");
  seen.menu_entries = panel.menu().size();

  if (scenario == Scenario::HiddenWhenTheHostDies) {
    post_close(app);
    seen.check(eventually([&] { return visible(app) == false; }), "closing with a host did not hide the window");
    seen.check(panel.click("Open Halvenor"), "the open entry could not be clicked");
    seen.check(eventually([&] { return visible(app) == true; }), "the open entry did not show the window");
    post_close(app);
    seen.check(eventually([&] { return visible(app) == false; }), "the second close did not hide the window");
    desktop.host->stop();
    seen.check(eventually([&] { return view.host_registered() == false; }, 30s),
               "the watcher never noticed that its host died");
    seen.check(eventually([&] { return visible(app) == true; }, 30s),
               "the hidden window did not come back when the host died");
  } else if (scenario == Scenario::ShownWhenTheHostDies) {
    seen.check(visible(app) == true, "the window was not shown at start");
    desktop.host->stop();
    seen.check(eventually([&] { return view.host_registered() == false; }, 30s),
               "the watcher never noticed that its host died");
  } else {
    auto drawn = [&] { return desktop.panel->drawn(); };
    auto show = [&](bool on) {
      auto reply = app.run_on_main([app, on] { return mb::settings(app, on); }).recv();
      return reply && *reply && (**reply)["enabled"] == on;
    };
    seen.check(eventually([&] { return drawn() > 0u; }, 30s), "the panel never drew the icon");
    seen.check(show(false), "the icon could not be switched off");
    seen.check(eventually([&] { return drawn() == 0u; }), "the panel still draws the icon switched off");
    seen.check(panel.property("Status") == "Passive", "the icon switched off does not say it is passive");
    seen.check(show(true), "the icon could not be switched on again");
    seen.check(eventually([&] { return drawn() > 0u; }), "the panel did not draw the icon switched on again");
    seen.check(eventually([&] { return panel.menu().size() == 5; }), "the icon switched on again has no menu");
    post_close(app);
    seen.check(eventually([&] { return visible(app) == false; }), "closing with the icon back did not hide the window");
    seen.check(panel.click("Open Halvenor"), "the open entry could not be clicked");
    seen.check(eventually([&] { return visible(app) == true; }), "the open entry did not show the window");
    seen.check(show(false), "the icon could not be switched off again");
    seen.check(eventually([&] { return drawn() == 0u; }), "the panel still draws the icon switched off again");
  }
  // With no host, or no icon shown, the close request is the shell's: the only window closes
  // and the run ends.
  post_close(app);
  if (eventually([&] { return visible(app) == false; }, 5s)) {
    seen.check(false, "a close request with no host hid the window instead of ending the console");
    app.exit(2);
  }
}

int run_console(Desktop& desktop, Scenario scenario, std::chrono::milliseconds recheck_period, Findings& seen) {
  std::filesystem::path image_dir = desktop.dir.path() / "icon";
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  const shell::WindowConfig main_config = halvenor::context::main_window();
  std::promise<void> driven;
  auto finished = driven.get_future();
  shell::Builder builder;
  builder.on_window_event(mb::on_window_event).setup([&](const shell::App& app) {
    mb::Options options;
    options.refresh_period = recheck_period;
    options.make_icon = [image_dir](const mb::IconSpec& wanted, mb::MenuActivated activate) {
      mb::IndicatorOptions o;
      o.image_dir = image_dir;
      return mb::make_indicator_icon(wanted, std::move(activate), o);
    };
    if (auto s = mb::initialize(app, main_config, options); !s) return s;
    app.runtime().spawn_blocking([app, &desktop, scenario, &seen, &driven] {
      drive(app, desktop, scenario, seen);
      if (!seen.problems.empty()) app.exit(2);
      driven.set_value();
    });
    app.runtime().spawn_blocking([app] {
      std::this_thread::sleep_for(90s);
      app.exit(3);
    });
    return halvenor::util::Status();
  });
  auto built = builder.build(std::move(context.config));
  if (!built.ok()) {
    seen.check(false, "the console could not be built: " + built.error());
    return -1;
  }
  const int code = (*built)->run([](const shell::App&, const shell::RunEvent&) {});
  if (finished.wait_for(30s) != std::future_status::ready) seen.check(false, "the drive did not finish");
  return code;
}

class DesktopTray : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_tray_programs();
    HALVENOR_NEEDS(missing.empty(), "the desktop's tray programs are not installed: " + missing +
                                        "; scripts/install-deps installs them");
    desktop_.start();
  }
  Desktop desktop_;
};

TEST_F(DesktopTray, AHiddenWindowComesBackWhenTheHostDiesAndTheNextCloseEndsTheConsole) {
  Findings seen;
  const int code = run_console(desktop_, Scenario::HiddenWhenTheHostDies, 300ms, seen);
  for (const auto& p : seen.problems) ADD_FAILURE() << p;
  EXPECT_EQ(seen.menu_entries, 5u);
  EXPECT_EQ(code, 0) << "closing the only window ends the run normally";
}

TEST_F(DesktopTray, AnIconSwitchedOffLeavesThePanelAndSwitchedOnComesBack) {
  std::string window;
  ASSERT_TRUE(eventually([&] { return !(window = panel_window(desktop_.host->pid())).empty(); }, 30s))
      << "the host's panel never appeared";
  desktop_.panel.emplace(window);
  ASSERT_TRUE(eventually([&] { return desktop_.panel->drawn() == 0u; }, 30s)) << "the empty panel was never painted";
  Findings seen;
  const int code = run_console(desktop_, Scenario::SwitchedOffAndOn, 1h, seen);
  for (const auto& p : seen.problems) ADD_FAILURE() << p;
  EXPECT_EQ(code, 0) << "closing the only window with the icon off ends the run normally";
}

TEST_F(DesktopTray, ACloseRequestAfterTheHostDiedAsksTheWatcherAndEndsTheConsole) {
  Findings seen;
  // No periodic question during the run: only the close request can find out.
  const int code = run_console(desktop_, Scenario::ShownWhenTheHostDies, 1h, seen);
  for (const auto& p : seen.problems) ADD_FAILURE() << p;
  EXPECT_EQ(seen.menu_entries, 5u);
  EXPECT_EQ(code, 0) << "closing the only window ends the run normally";
}

}  // namespace
