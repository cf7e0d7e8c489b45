// The real status icon under Xvfb with a private session bus: the stand-in StatusNotifier
// watcher registers a host, the icon's menu is read and clicked over D-Bus as a panel
// would, and the real window follows.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../../../support/bus_rig.hpp"
#include "context/context.hpp"
#include "platform/linux/menu_bar/indicator_icon.hpp"
#include "platform/linux/menu_bar/menu_bar.hpp"
#include "panel.hpp"
#include "rig.hpp"
#include "shell/builder.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace mb = halvenor::platform::menu_bar;
namespace shell = halvenor::shell;
using halvenor::test::Entry;
using halvenor::test::eventually;
using halvenor::test::Helper;
using halvenor::test::Panel;
using halvenor::test::visible;
using halvenor::test::PrivateBus;
using halvenor::test::TempDir;
using halvenor::test::write_file;
using namespace std::chrono_literals;

namespace {

// Filled by drive on a worker thread and read by the test after the run. Failures are collected as
// text, so that the test's own thread reports them together.
struct Findings {
  std::vector<std::string> problems;
  std::vector<Entry> menu;
  std::string id, title, icon, status, hidden_icon, shown_again_icon;
  void check(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
};

// Plays the panel's user from a worker thread while the main loop runs. It reaches the icon over
// the bus and the app through run_on_main, whose recv waits for the answer; called on the main
// thread, that wait would block the loop that has to supply it. The steps build on each other: the
// window or icon must be left as the next step expects to find it.
void drive(const shell::App& app, Helper& watcher, const std::string& address, Findings& seen) {
  auto item = watcher.line_starting("item ", 20s);
  if (!item) return seen.check(false, "the icon never registered with the watcher");
  // "item SENDER PATH"
  const std::string rest = item->substr(5);
  // For "item :1.7 /menu", rest is ":1.7 /menu", the owner is ":1.7" and the path is "/menu".
  const std::string owner = rest.substr(0, rest.find(' '));
  std::string path = rest.substr(rest.find(' ') + 1);
  Panel panel(address, owner, path);

  // The menu is polled until it is complete, and the first look at it and the properties is stored
  // before the later steps change them.
  seen.check(eventually([&] { return panel.menu().size() == 5; }), "the menu never showed five entries");
  seen.menu = panel.menu();
  seen.id = panel.property("Id");
  seen.title = panel.property("Title");
  seen.icon = panel.property("IconName");
  seen.status = panel.property("Status");

  // An empty menu gives an empty label, so that polling goes on instead of reading a first entry
  // that is not there.
  auto status_line = [&] {
    auto m = panel.menu();
    return m.empty() ? std::string() : m[0].label;
  };
  // told covers the hand-over to the main thread and *told the answer of health itself, so both
  // are checked.
  auto told = app.run_on_main([app] { return mb::health(app, "Protected", false); }).recv();
  seen.check(told && *told, "health was refused");
  seen.check(eventually([&] { return status_line() == "Protected"; }), "the status line did not follow health");
  // No second health call follows, so the text outlives its label_lifetime of 1500 ms and one of
  // the refreshes, set to every 200 ms, replaces it.
  seen.check(eventually([&] { return status_line() == "Status unavailable"; }),
             "a silent page did not make the status line stale");

  auto close = [&] {
    app.run_on_main([app] { return app.window("main")->close(); }).recv();
  };
  close();
  seen.check(eventually([&] { return visible(app) == false; }), "closing with a host did not hide the window");
  seen.check(panel.click("Open Halvenor"), "the open entry could not be clicked");
  seen.check(eventually([&] { return visible(app) == true; }), "the open entry did not show the window");

  // The window is hidden again first, so that seeing it after host-off means the leaving host
  // brought it back.
  close();
  seen.check(eventually([&] { return visible(app) == false; }), "the second close did not hide the window");
  watcher.send("host-off");
  seen.check(eventually([&] { return visible(app) == true; }), "the window did not come back when the host left");

  // Off and on again: the item stays on the bus and says it is hidden, so that a host drops
  // its picture, and the same item comes back.
  auto off = app.run_on_main([app] { return mb::settings(app, false); }).recv();
  // Checked from the outside in: the hand-over, then the result of settings, then its JSON value,
  // so that a failed one is not dereferenced.
  seen.check(off && *off && (**off)["enabled"] == false, "the icon could not be switched off");
  seen.check(eventually([&] { return panel.property("Status") == "Passive" && panel.menu().empty(); }),
             "the icon switched off did not hide itself");
  seen.hidden_icon = panel.property("IconName");
  auto on = app.run_on_main([app] { return mb::settings(app, true); }).recv();
  seen.check(on && *on && (**on)["enabled"] == true, "the icon could not be switched on again");
  seen.check(eventually([&] { return panel.property("Status") == "Active" && panel.menu().size() == 5; }),
             "the icon switched on again did not come back with its menu");
  seen.shown_again_icon = panel.property("IconName");
  // This has to be the last step, since it ends the run; the exit code 0 expected by the test
  // comes from here.
  seen.check(panel.click("Quit Halvenor"), "the quit entry could not be clicked");
}

// Runs the real builder and loop on the test's thread while drive works against them. The bus, the
// directory and the watcher are declared before the built app and so outlive it.
TEST(StatusIconDisplay, PanelSeesTheMenuAndDrivesTheWindow) {
  PrivateBus bus;
  TempDir dir;
  // Set before the app is built, so that it finds the preferences written below and not those of
  // the user running the test.
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  write_file(dir.path() / "config" / "com.kestrivane.halvenor.sensor" / "desktop-preferences.json",
             R"({"show_in_menu_bar":true})");
  Helper watcher({STAND_IN_STATUS_WATCHER, "--host"});
  ASSERT_EQ(watcher.line(), "ready");

  Findings seen;
  std::filesystem::path image_dir = dir.path() / "icon";
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  const shell::WindowConfig main_config = halvenor::context::main_window();
  shell::Builder builder;
  builder.on_window_event(mb::on_window_event).setup([&](const shell::App& app) {
    mb::Options options;
    // Short enough for the stale text to appear during the test, while 1500 ms still leaves drive
    // time to see "Protected" first.
    options.refresh_period = 200ms;
    options.label_lifetime = 1500ms;
    options.make_icon = [image_dir](const mb::IconSpec& wanted, mb::MenuActivated activate) {
      mb::IndicatorOptions o;
      o.image_dir = image_dir;
      return mb::make_indicator_icon(wanted, std::move(activate), o);
    };
    if (auto s = mb::initialize(app, main_config, options); !s) return s;
    app.runtime().spawn_blocking([app, &watcher, &bus, &seen] {
      drive(app, watcher, bus.address(), seen);
      // With a problem found, the quit entry may not have been reached or may not have worked, so
      // the worker ends the loop itself with 2.
      if (!seen.problems.empty()) app.exit(2);
    });
    // Ends a run that hangs: after 60 s the loop stops with 3, so the exit code tells a timeout
    // from a failed check (2) and a proper quit (0).
    app.runtime().spawn_blocking([app] {
      std::this_thread::sleep_for(60s);
      app.exit(3);
    });
    return halvenor::util::Status();
  });
  auto built = builder.build(std::move(context.config));
  ASSERT_TRUE(built.ok()) << built.error();
  const int code = (*built)->run([](const shell::App&, const shell::RunEvent&) {});

  // Reported before the ASSERT on the menu size, which returns from the test when it fails and
  // would hide these reasons.
  for (const auto& p : seen.problems) ADD_FAILURE() << p;
  EXPECT_EQ(code, 0) << "the quit entry ends the run with status 0";
  ASSERT_EQ(seen.menu.size(), 5u);
  EXPECT_EQ(seen.menu[0].label, "Checking sensor\u2026");
  EXPECT_FALSE(seen.menu[0].enabled);
  EXPECT_EQ(seen.menu[1].label, "Open Halvenor");
  EXPECT_TRUE(seen.menu[1].enabled);
  EXPECT_TRUE(seen.menu[2].separator);
  EXPECT_EQ(seen.menu[3].label, "Quitting does not stop the sensor");
  EXPECT_FALSE(seen.menu[3].enabled);
  EXPECT_EQ(seen.menu[4].label, "Quit Halvenor");
  EXPECT_TRUE(seen.menu[4].enabled);
  EXPECT_EQ(seen.id, "halvenor-menu-bar");
  EXPECT_EQ(seen.title, "Halvenor: Checking sensor\u2026");
  EXPECT_EQ(seen.status, "Active");
  EXPECT_EQ(seen.icon, (image_dir / "halvenor-menu-bar.png").string());
  // While switched off, the item names a different image file; switched on again, it must return
  // to the first name.
  EXPECT_EQ(seen.hidden_icon, (image_dir / "halvenor-menu-bar-hidden.png").string());
  EXPECT_EQ(seen.shown_again_icon, seen.icon);
  EXPECT_TRUE(std::filesystem::exists(image_dir / "halvenor-menu-bar.png"));
}

TEST(StatusIconDisplay, IconImageIsAPrivatePng) {
  TempDir dir;
  auto path = mb::write_icon_image(dir.path() / "icon");
  ASSERT_TRUE(path) << path.error();
  const std::string bytes = halvenor::test::read_file(*path);
  // The PNG signature takes 8 bytes and the first chunk's length and type 8 more, so the width
  // starts at 16, the height at 20, and both end at 24.
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  // Width and height, big-endian, in the header chunk.
  auto be32 = [&](std::size_t at) {
    // Without the casts a byte of 0x80 or more would be sign-extended over its neighbours. The
    // bytes 00 00 02 00 give 2 << 8 = 512.
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "icon").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory others may write to is not used.
  std::filesystem::create_directories(dir.path() / "open");
  std::filesystem::permissions(dir.path() / "open", std::filesystem::perms::all);
  EXPECT_FALSE(mb::write_icon_image(dir.path() / "open"));
}

}  // namespace
