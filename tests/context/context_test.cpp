/*
 * Pins down the application's fixed definition: its window, content policy, command allow list,
 * package data and icon. Most values are compared literally, so a deliberate change to the
 * definition has to be made here as well. Permissions and a capability are resolved into
 * allow-list entries, which are then checked three ways: as a list, through the shell's own check,
 * and inside the assembled context from inner().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "halvenor/build_identity.hpp"

namespace context = halvenor::context;

TEST(Context, MainWindowDefinition) {
  auto w = context::main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Halvenor");
  EXPECT_EQ(w.width, 580);
  EXPECT_EQ(w.height, 227);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.visible && w.decorations && w.closable && w.minimizable && w.maximizable && w.focus);
  EXPECT_TRUE(w.create_at_start);
}

// What the policy must guarantee, directive by directive: no inline or evaluated script
// (the shell adds only the hashes of the page's own script files), nothing embedded, and
// network access only to the console's own IPC.
TEST(Context, PolicyAllowsOnlyThePagesOwnScriptsAndTheConsolesIpc) {
  const std::string policy = context::content_security_policy();
  // The policy has to fit in a single header value, which cannot contain a line break.
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  std::map<std::string, std::vector<std::string>> directives;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find(';', start);
    // The last directive has no semicolon after it, so it runs to the end of the string; `start`
    // then moves past the size and the loop stops.
    if (end == std::string::npos) end = policy.size();
    std::istringstream words(policy.substr(start, end - start));
    std::string name;
    words >> name;
    ASSERT_FALSE(name.empty()) << policy;
    // Must come before the operator[] below, which inserts the name. A repeat matters because
    // browsers ignore the later copy of a directive, so its sources would have no effect.
    EXPECT_EQ(directives.count(name), 0u) << "repeated " << name;
    auto& sources = directives[name];
    for (std::string w; words >> w;) sources.push_back(w);
    start = end + 1;
  }
  using Sources = std::vector<std::string>;
  // Counted before the lookups, since operator[] on the map would add a missing name. All eight
  // are checked below, so an extra directive fails here.
  EXPECT_EQ(directives.size(), 8u);
  EXPECT_EQ(directives["default-src"], (Sources{"'self'"}));
  EXPECT_EQ(directives["script-src"], (Sources{"'self'"}));
  EXPECT_EQ(directives["object-src"], (Sources{"'none'"}));
  EXPECT_EQ(directives["frame-src"], (Sources{"'none'"}));
  EXPECT_EQ(directives["base-uri"], (Sources{"'self'"}));
  EXPECT_EQ(directives["connect-src"], (Sources{"ipc:", "halvenor://ipc.localhost"}));
  // Images from the page itself and data URLs; inline style attributes the page sets itself.
  EXPECT_EQ(directives["img-src"], (Sources{"'self'", "data:"}));
  EXPECT_EQ(directives["style-src"], (Sources{"'self'", "'unsafe-inline'"}));
}

TEST(Context, AllowListIsExactlyNineCommandsForMainAndLocalContent) {
  const char* expected[] = {"fit_window",
                            "menu_bar_health",
                            "menu_bar_settings",
                            "plugin:notification|is_permission_granted",
                            "plugin:notification|notify",
                            "plugin:notification|register_listener",
                            "plugin:notification|remove_listener",
                            "plugin:notification|request_permission",
                            "sensor_request"};
  auto list = context::resolved_allow_list();
  // Fatal on a mismatch, because the loop indexes nine entries. The comparison by position also
  // fixes the order of the list.
  ASSERT_EQ(list.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(list[i].command, expected[i]);
    EXPECT_EQ(list[i].window_pattern, "main");
    EXPECT_TRUE(list[i].local_only);
  }
  // Every command the console's own permissions allow is in the list.
  for (const auto& p : context::console_permissions()) {
    for (const auto& c : p.commands) {
      EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.command == c; })) << c;
    }
  }
  halvenor::shell::AllowList allow(list);
  EXPECT_TRUE(allow.check("sensor_request", "main", true).ok());
  // One condition is broken at a time: content that is not local, a label that merely starts with
  // "main", and then two plugin commands that are not listed.
  EXPECT_FALSE(allow.check("sensor_request", "main", false).ok());
  EXPECT_FALSE(allow.check("sensor_request", "main2", true).ok());
  EXPECT_FALSE(allow.check("plugin:notification|show", "main", true).ok());
  EXPECT_FALSE(allow.check("plugin:window|close", "main", true).ok());
}

TEST(Context, CapabilityResolution) {
  context::Capability cap;
  // sensor_request is granted twice, by a permission and by name, and "allow-unknown" matches no
  // permission. The fixture thus covers merging and skipping in one pass.
  cap.windows = {"main", "aux*"};
  cap.local_only = true;
  cap.permissions = {"allow-sensor-request", "allow-unknown", "allow-fit-window"};
  cap.commands = {"sensor_request", "plugin:notification|notify"};
  auto list = context::resolve(cap, context::console_permissions());
  std::vector<std::string> got;
  for (const auto& e : list) got.push_back(e.command + " " + e.window_pattern + (e.local_only ? " local" : ""));
  // Byte order, each command once however often it is granted, nothing for an unknown id.
  EXPECT_EQ(got, (std::vector<std::string>{"fit_window main local", "fit_window aux* local",
                                           "plugin:notification|notify main local",
                                           "plugin:notification|notify aux* local", "sensor_request main local",
                                           "sensor_request aux* local"}));

  auto built = context::inner({});
  ASSERT_EQ(built.capabilities.size(), 1u);
  EXPECT_EQ(built.capabilities[0].identifier, "main");
  // Compares what the built configuration really enforces with the resolved list, so the two
  // cannot drift apart.
  const auto& enforced = built.config.allow_list.entries();
  auto expected = context::resolved_allow_list();
  ASSERT_EQ(enforced.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(enforced[i].command, expected[i].command);
}

TEST(Context, PackageInformationFromTheVersion) {
  // The dots split off three numbers, and what follows the plus sign becomes the build metadata,
  // without the sign.
  auto p = context::package_info("2026.11.12+6ec31af");
  EXPECT_EQ(p.name, "Halvenor");
  EXPECT_EQ(p.authors, "Kestrivane");
  EXPECT_EQ(p.description, "Optional local setup and health console for the Halvenor sensor");
  EXPECT_EQ(p.major, 2026u);
  EXPECT_EQ(p.minor, 11u);
  EXPECT_EQ(p.patch, 12u);
  EXPECT_EQ(p.build_metadata, "6ec31af");
  auto built = context::inner({});
  EXPECT_EQ(built.package.version, halvenor::build::version);
  EXPECT_EQ(built.config.identifier, "com.kestrivane.halvenor.sensor");
  ASSERT_EQ(built.config.windows.size(), 1u);
  EXPECT_EQ(built.config.windows[0].label, "main");
  EXPECT_EQ(built.config.allow_list.entries().size(), 9u);
}

TEST(Context, WindowIconShowsTheMark) {
  auto icon = context::window_icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  auto px = [&](int x, int y) {
    // Rows are stored top to bottom with four bytes per pixel. For (511, 511) the offset is (511 *
    // 512 + 511) * 4 = 1048572, the last pixel of the buffer.
    const std::uint8_t* p = icon.pixels + (static_cast<std::size_t>(y) * 512 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Mark coordinates (a 280 view box) to icon pixels.
  auto at = [&](double mx, double my) { return px(static_cast<int>(mx * 512 / 280), static_cast<int>(my * 512 / 280)); };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0, 0, 0, 0}));          // transparent corner outside the curve
  EXPECT_EQ(px(511, 511)[3], 0);
  EXPECT_EQ(at(140, 20), (std::array<int, 4>{0x17, 0x37, 0x6f, 255}));  // navy frame
  EXPECT_EQ(at(70, 210), (std::array<int, 4>{255, 255, 255, 255}));     // white inner square
  EXPECT_EQ(at(116, 116), (std::array<int, 4>{0x17, 0x37, 0x6f, 255})); // on the chevron
  EXPECT_EQ(at(174, 177), (std::array<int, 4>{0x87, 0x24, 0x20, 255})); // the red bar
  // This sample and the next lie on one row, at x = 274 and x = 301, and bracket the tip: a blunt
  // join would turn the first white, and a longer point would turn the second navy.
  EXPECT_EQ(at(150, 140), (std::array<int, 4>{0x17, 0x37, 0x6f, 255})); // inside the mitred tip
  EXPECT_EQ(at(165, 140), (std::array<int, 4>{255, 255, 255, 255}));    // just past the tip
}
