/*
 * Checks the status icon's stored choice, first as plain parsing and file access, then through a
 * whole application run on a test rig. Tests that need the icon at start write the preference file
 * before rig.start(), because start-up reads it and a later change to the file goes unnoticed.
 * They then drive settings, health, refresh and open_window, and judge the outcome by what
 * rig.icons recorded, by the scripts the window was given and by the file on disk. Jobs posted to
 * the main loop by other threads run only while the test pumps rig.fake.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/linux/menu_bar/preferences.hpp"
#include "rig.hpp"

namespace mb = halvenor::platform::menu_bar;
namespace shell = halvenor::shell;
using halvenor::test::MenuBarRig;
using halvenor::test::read_file;
using halvenor::test::TempDir;
using halvenor::test::write_file;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Compared whole with the scripts the window recorded, so a change of even one space in the
// sending code has to be made here too.
const std::string kShown = "window.dispatchEvent(new CustomEvent('halvenor-window-visibility', {detail:true}))";
const std::string kHidden = "window.dispatchEvent(new CustomEvent('halvenor-window-visibility', {detail:false}))";
const std::string kBackground = "window.dispatchEvent(new Event('halvenor-background-status'))";
const std::string kTrayGone = "window.dispatchEvent(new CustomEvent('halvenor-tray-availability', {detail:false}))";

// True needs either a top-level object holding the key exactly once with the boolean true, or an
// array of exactly one true. Everything else gives false, so a caller cannot tell a stored false
// from a broken record. A duplicate is refused even when its last value is true.
TEST(Preferences, ParsesOnlyASingleBooleanChoice) {
  const struct {
    const char* text;
    bool show;
  } cases[] = {
      {R"({"show_in_menu_bar":true})", true},
      {R"( {"extra": [1, {"a": null}], "show_in_menu_bar": true} )" "\n", true},
      {"[true]", true},
      {R"({"show_in_menu_bar":false})", false},
      {R"({"show_in_menu_bar":"yes"})", false},
      {R"({"show_in_menu_bar":1})", false},
      {"{}", false},
      {"", false},
      {"{", false},
      {R"({"show_in_menu_bar":true} x)", false},
      {R"({"show_in_menu_bar":true}{})", false},
      {R"({"show_in_menu_bar":false,"show_in_menu_bar":true})", false},
      {R"({"nested":{"show_in_menu_bar":false},"show_in_menu_bar":true})", true},
      {"[true,false]", false},
      {"[]", false},
      {"[1]", false},
      {"true", false},
      // A byte order mark is not JSON white space, whatever follows it.
      {"\xEF\xBB\xBF{\"show_in_menu_bar\":true}", false},
      {"\xEF\xBB\xBF[true]", false},
      {"{\"show_in_menu_bar\":true}\xEF\xBB\xBF", false},
      {"{\"show_in_menu_bar\":true}\xC2\xA0", false},
      {"{\"show_in_menu_bar\":true} \t\r\n", true},
      // The key as JSON spells it, escapes included; a repeated key counts only at the top.
      {R"({"show\u005fin_menu_bar":true})", true},
      {R"({"show_in_menu_bar":true,"show\u005fin_menu_bar":true})", false},
      {R"({"nested":{"show_in_menu_bar":false,"show_in_menu_bar":false},"show_in_menu_bar":true})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::parse_show_preference(c.text), c.show) << c.text;
}

// Two missing directory levels, a and b, show that the write creates its parents. The second write
// replaces an existing record, which the first one cannot show.
TEST(Preferences, WritesPrivatelyThroughARename) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "desktop-preferences.json";
  ASSERT_TRUE(mb::write_show_preference(path, true));
  EXPECT_EQ(read_file(path), R"({"show_in_menu_bar":true})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner read and
  // write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(mb::read_show_preference(path));
  ASSERT_TRUE(mb::write_show_preference(path, false));
  EXPECT_EQ(read_file(path), R"({"show_in_menu_bar":false})");
  EXPECT_FALSE(mb::read_show_preference(path));
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) entries += e.exists();
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A directory where the file should go: the rename fails and the temporary file goes.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "desktop-preferences.json" / "inside");
  EXPECT_FALSE(mb::write_show_preference(blocked / "desktop-preferences.json", true));
  entries = 0;
  for (auto& e : std::filesystem::directory_iterator(blocked)) entries += e.exists();
  // The one entry is the blocking directory itself, so a second one would be a leftover temporary
  // file.
  EXPECT_EQ(entries, 1u);
}

// Start-up reads the file on the main thread: whatever sits at its path must give an answer
// at once, and only a regular file holding a whole record gives true.
TEST(Preferences, OnlyARegularFileIsReadAndNothingBlocks) {
  TempDir dir;
  const std::string shown = R"({"show_in_menu_bar":true})";
  const auto record = dir.path() / "record.json";
  write_file(record, shown);
  const auto path = dir.path() / "desktop-preferences.json";
  const struct {
    const char* name;
    // Returns void because ASSERT_EQ needs that. A failed assertion inside leaves only this
    // function, and the loop goes on to the read.
    std::function<void()> arrange;
  } cases[] = {
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a symbolic link to a valid record", [&] { std::filesystem::create_symlink(record, path); }},
      {"a directory", [&] { std::filesystem::create_directory(path); }},
      {"a raw NUL after the record", [&] { write_file(path, shown + '\0' + "garbage"); }},
      // Larger than any record this console writes: not read at all.
      {"a record behind more blank space than the bound",
       [&] { write_file(path, std::string(mb::kPreferencesReadLimit, ' ') + shown); }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case put there, since mkfifo and create_symlink fail on an existing
    // path. remove_all takes away a symbolic link and not its target, so record.json stays valid.
    std::filesystem::remove_all(path);
    c.arrange();
    // Read on another thread so that a blocked open() shows up as a timeout instead of hanging the
    // test. The future's destructor waits for that thread, which is why a stuck read has to be
    // released below.
    auto read = std::async(std::launch::async, [&] { return mb::read_show_preference(path); });
    if (read.wait_for(10s) != std::future_status::ready) {
      // Stuck in open(): a writer coming and going releases it so the test can end.
      const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (unblock >= 0) ::close(unblock);
      read.wait();
      ADD_FAILURE() << c.name << ": the read blocked";
      continue;
    }
    EXPECT_FALSE(read.get()) << c.name;
  }
  std::filesystem::remove_all(path);
  // The padding makes the file exactly kPreferencesReadLimit bytes long: the record is 25 bytes,
  // so it follows limit - 25 spaces. The refused case above is 25 bytes over the bound.
  write_file(path, std::string(mb::kPreferencesReadLimit - shown.size(), ' ') + shown);
  EXPECT_TRUE(mb::read_show_preference(path)) << "a record that ends right at the bound";
}

TEST(MenuBar, StoredChoiceDecidesTheIconAtStartWithoutRewritingIt) {
  const struct {
    // No value means that no file is written, which is a different case from "", an existing file
    // of zero bytes.
    std::optional<std::string> file;
    bool shown;
  } cases[] = {
      {R"({"show_in_menu_bar":true,"theme":"dark"})", true},
      {R"({"show_in_menu_bar":"yes"})", false},
      {"{}", false},
      {"", false},
      {"{broken", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, because the choice is read at the first initialization only.
    MenuBarRig rig;
    if (c.file) write_file(rig.preferences(), *c.file);
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(mb::enabled(*rig.app), c.shown) << c.file.value_or("(none)");
    EXPECT_EQ(rig.icons->built.size(), c.shown ? 1u : 0u);
    if (c.file) {
      // Compared byte for byte: the unrelated "theme" key and even the broken text must survive
      // start-up.
      EXPECT_EQ(read_file(rig.preferences()), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(rig.preferences()));
    }
  }
}

TEST(MenuBar, IconCarriesTheMenuInOrder) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(rig.icons->built.size(), 1u);
  const mb::IconSpec& wanted = rig.icons->built[0];
  EXPECT_EQ(wanted.id, "halvenor-menu-bar");
  EXPECT_EQ(wanted.tooltip, "Halvenor: Checking sensor\u2026");
  // Each tuple is id, text, enabled, separator. The status line and the note are disabled because
  // they only inform, and the separator has neither id nor text.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> expected{
      {"menu-bar-status", "Checking sensor\u2026", false, false},
      {"menu-bar-open", "Open Halvenor", true, false},
      {"", "", false, true},
      {"menu-bar-quit-note", "Quitting does not stop the sensor", false, false},
      {"menu-bar-quit", "Quit Halvenor", true, false},
  };
  ASSERT_EQ(wanted.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = wanted.entries[i];
    EXPECT_EQ(std::make_tuple(e.id, e.text, e.enabled, e.separator), expected[i]) << i;
  }
  // Counted in UTF-8 bytes: 15 for "Checking sensor" and 3 for the ellipsis.
  EXPECT_EQ(std::string(mb::kCheckingSensor).size(), 18u);
}

// The first start finds no file, so the icon is off. The second call reports success but does not
// take up the true written in between.
TEST(MenuBar, SecondInitializeChangesNothing) {
  MenuBarRig rig;
  ASSERT_TRUE(rig.start());
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(mb::initialize(*rig.app, rig.main_config, rig.options()));
  EXPECT_FALSE(mb::enabled(*rig.app));
}

// The limit is 160 bytes, not characters: 54 ellipses of 3 bytes make 162 and are refused, 53 make
// 159 and pass. Empty labels and control characters are refused, including DEL and U+0085, which
// lies outside ASCII. A lone space, a no-break space and a check mark are accepted.
TEST(MenuBar, HealthLabelRules) {
  const struct {
    std::string label;
    bool ok;
  } cases[] = {
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 54; ++i) s += "\u2026"; return s; }(), false},  // 162 bytes
      {[] { std::string s; for (int i = 0; i < 53; ++i) s += "\u2026"; return s; }(), true},
      {"", false},
      {" ", true},
      {"Sensor\tok", false},
      {"Sensor\nok", false},
      {"Sensor\u0085ok", false},
      {"Sensor\x7fok", false},
      {"Sensor\u00a0ok \u2713", true},
      {"Protected", true},
  };
  MenuBarRig rig;
  ASSERT_TRUE(rig.start());
  for (const auto& c : cases) {
    auto r = mb::health(*rig.app, c.label, false);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.label.size() << " bytes";
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Invalid tray status.");
    }
  }
}

// A label is fresh for less than 45 seconds: at 44,999 ms a newly built icon still takes it over,
// at exactly 45,000 ms it does not.
TEST(MenuBar, LabelShownOnlyWhileFresh) {
  {
    MenuBarRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(mb::health(*rig.app, "Protected", true));  // icon off: stored only
    rig.advance(44999ms);
    auto s = mb::settings(*rig.app, true);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(rig.icons->last_text(), "Protected");
  }
  {
    MenuBarRig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(mb::health(*rig.app, "Protected", true));
    rig.advance(45s);
    ASSERT_TRUE(mb::settings(*rig.app, true));
    // Switching the icon on with a stale label sets no text at all. Only the next refresh replaces
    // the built-in line with "Status unavailable".
    EXPECT_TRUE(rig.icons->texts.empty()) << "the new icon keeps \"Checking sensor…\"";
    mb::refresh(*rig.app);
    EXPECT_EQ(rig.icons->last_text(), "Status unavailable");
  }
}

TEST(MenuBar, RefreshMarksASilentPageAndAsksForStatus) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(mb::health(*rig.app, "Protected", false));
  EXPECT_EQ(rig.icons->last_text(), "Protected");

  rig.advance(44999ms);
  mb::refresh(*rig.app);
  EXPECT_EQ(rig.icons->last_text(), "Protected");
  // 44,999 ms and this one make 45,000 ms, the first age that counts as stale.
  rig.advance(1ms);
  mb::refresh(*rig.app);
  EXPECT_EQ(rig.icons->last_text(), "Status unavailable");
  // A new report changes the line at once, without waiting for a refresh.
  ASSERT_TRUE(mb::health(*rig.app, "Attention needed", true));
  EXPECT_EQ(rig.icons->last_text(), "Attention needed");

  // The page hears the event on every refresh, shown or hidden.
  ASSERT_TRUE(rig.window()->hide());
  mb::refresh(*rig.app);
  const auto evals = rig.window()->evals();
  // One event for each of the three refresh calls above, and none for the health reports. The
  // exact count holds only while no other refresh runs in this test.
  EXPECT_EQ(std::count(evals.begin(), evals.end(), kBackground), 3);
}

TEST(MenuBar, NoBackgroundEventWhileTheIconIsOff) {
  MenuBarRig rig;
  ASSERT_TRUE(rig.start(5ms));
  // The condition is never met, so the loop is pumped for the full 100 ms, which leaves room for
  // many 5 ms rounds.
  rig.fake->pump_until([] { return false; }, 100ms);  // the refresh thread posts several jobs
  ASSERT_TRUE(rig.window()->hide());
  mb::refresh(*rig.app);
  EXPECT_TRUE(rig.window()->evals().empty());
}

// Nothing here calls refresh directly, so the events can only come from posted jobs. Two are asked
// for to show that the thread repeats, and "at least" because the timing varies.
TEST(MenuBar, RefreshThreadPostsJobs) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start(5ms));
  EXPECT_TRUE(rig.fake->pump_until([&] {
    auto e = rig.window()->evals();
    return std::count(e.begin(), e.end(), kBackground) >= 2;
  }));
}

// Hiding on close needs both an icon and a host to show it, since a hidden window could not be
// reached from the tray otherwise. In the three other combinations the close destroys the window.
TEST(MenuBar, CloseHidesOnlyWithIconAndHost) {
  const struct {
    bool icon;
    bool host;
    bool hidden;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    MenuBarRig rig;
    if (c.icon) write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
    ASSERT_TRUE(rig.start());
    rig.set_host(c.host);
    // Kept because rig.window() gives null once the window is destroyed, and destroyed() is asked
    // after the close.
    auto window = rig.window();
    ASSERT_TRUE(window->close());
    EXPECT_EQ(window->destroyed(), !c.hidden) << c.icon << c.host;
    if (c.hidden) {
      EXPECT_FALSE(window->visible());
      EXPECT_EQ(window->evals().back(), kHidden);
    }
  }
}

TEST(MenuBar, SettingsReplyAndStoredChoice) {
  MenuBarRig rig;
  ASSERT_TRUE(rig.start());
  // Without a value the call only asks: it reports the state and, as checked below, creates no
  // file.
  auto s = mb::settings(*rig.app, std::nullopt);
  ASSERT_TRUE(s);
  // The JSON library sorts object keys, so the text can be compared whole. "available" follows the
  // host and "enabled" the icon, so the two change independently.
  EXPECT_EQ(s->dump(), R"({"available":false,"enabled":false,"label":"Show in system tray","supported":true})");
  EXPECT_FALSE(std::filesystem::exists(rig.preferences()));

  rig.set_host(true);
  s = mb::settings(*rig.app, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"available":true,"enabled":true,"label":"Show in system tray","supported":true})");
  EXPECT_EQ(read_file(rig.preferences()), R"({"show_in_menu_bar":true})");

  // Asking again rewrites the file and builds nothing new.
  std::filesystem::remove(rig.preferences());
  ASSERT_TRUE(mb::settings(*rig.app, true));
  EXPECT_EQ(read_file(rig.preferences()), R"({"show_in_menu_bar":true})");
  EXPECT_EQ(rig.icons->built.size(), 1u);
  EXPECT_EQ(rig.icons->removed, 0);

  s = mb::settings(*rig.app, false);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ(rig.icons->removed, 1);
  EXPECT_EQ(read_file(rig.preferences()), R"({"show_in_menu_bar":false})");
}

// The icon is built before the choice is saved, so a failed save has to undo it: one icon built,
// one removed, and "enabled" back to false.
TEST(MenuBar, UnwritableSettingKeepsTheIconOff) {
  MenuBarRig rig;
  ASSERT_TRUE(rig.start());
  // A file where the configuration directory should be.
  write_file(rig.dir.path() / "config" / "com.kestrivane.halvenor.sensor", "x");
  auto s = mb::settings(*rig.app, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Could not save the tray setting. Try again.");
  EXPECT_EQ(rig.icons->built.size(), 1u);
  EXPECT_EQ(rig.icons->removed, 1) << "the icon built for the change is taken down again";
  s = mb::settings(*rig.app, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["enabled"], false);
}

// A build failure does not stop start-up, but a later request to switch the icon on returns the
// builder's own sentence. The stored true is left alone, so the user's choice outlasts the
// failure.
TEST(MenuBar, IconThatCannotBeBuilt) {
  MenuBarRig rig;
  rig.icons->build_failure = "The status icon library is not available.";
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start()) << "start-up goes on without the icon";
  EXPECT_FALSE(mb::enabled(*rig.app));
  auto s = mb::settings(*rig.app, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "The status icon library is not available.");
  EXPECT_EQ(read_file(rig.preferences()), R"({"show_in_menu_bar":true})");
}

// With an icon showing, the label is stored only after the icon has accepted the text.
TEST(MenuBar, StatusLineFailureIsReportedAndLabelKept) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(mb::health(*rig.app, "Protected", false));
  rig.icons->text_failure = "The menu is gone.";
  auto h = mb::health(*rig.app, "Other", false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "The menu is gone.");
  rig.icons->text_failure.reset();
  // Switching off and on builds a new icon, which gets its text from the stored label. No time has
  // passed, so that label is still fresh; had "Other" been stored, it would appear here.
  ASSERT_TRUE(mb::settings(*rig.app, false));
  ASSERT_TRUE(mb::settings(*rig.app, true));
  EXPECT_EQ(rig.icons->last_text(), "Protected") << "the refused label was not stored";
}

TEST(MenuBar, MenuOpensTheWindowAndQuits) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  // Needed before the close: without a host the window would be destroyed instead of hidden.
  rig.set_host(true);
  ASSERT_TRUE(rig.window()->close());
  ASSERT_FALSE(rig.window()->visible());

  rig.icons->activate("menu-bar-open");
  auto w = rig.window();
  EXPECT_TRUE(w->visible());
  const auto actions = w->actions();
  // Only the last three actions are compared, because the earlier hiding may have left its own.
  // Their order matters: the window is restored and shown before it is given the focus.
  EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()),
            (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(w->evals().back(), kShown);

  // The status line is no command, so activating its id must not end the program. The exit code
  // stays unset until the quit entry sets it to 0.
  rig.icons->activate("menu-bar-status");
  EXPECT_FALSE(rig.fake->exit_code());
  rig.icons->activate("menu-bar-quit");
  EXPECT_EQ(rig.fake->exit_code(), 0);
}

TEST(MenuBar, OpenWindowFromAWorkerRecreatesAGoneWindow) {
  MenuBarRig rig;
  // Before start-up there is no window configuration to build from, so the call fails instead of
  // creating a window.
  EXPECT_EQ(mb::open_window(*rig.app).error(), "The desktop window is not initialized");
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.window()->destroy());
  ASSERT_FALSE(rig.window());

  std::optional<halvenor::util::Status> result;
  std::thread worker([&] { result = mb::open_window(*rig.app); });
  // Off the main thread open_window waits for a job on the main loop, so this thread has to pump
  // before it joins; joining first would leave both waiting. The worker writes result, which is
  // read only after the join.
  ASSERT_TRUE(rig.fake->pump_until([&] { return rig.window() != nullptr; }));
  worker.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(rig.window()->config().title, "Halvenor");
  EXPECT_EQ(rig.window()->evals(), std::vector<std::string>{kShown});

  ASSERT_TRUE(rig.window()->destroy());
  rig.fake->fail_window_creation("Cannot create the window.");
  EXPECT_EQ(mb::open_window(*rig.app).error(), "Cannot create the window.");

  // After the loop has ended a caller gets an answer, not a hang.
  rig.fake->end_loop();
  std::thread late([&] { result = mb::open_window(*rig.app); });
  late.join();
  // result still held the earlier success, so a false here must come from the late call.
  EXPECT_FALSE(*result);
}

// When the host goes, a hidden window would have no icon to bring it back, so it is shown again.
TEST(MenuBar, HostLeavingBringsAHiddenWindowBack) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  rig.set_host(true);
  ASSERT_TRUE(rig.window()->close());
  ASSERT_FALSE(rig.window()->visible());
  rig.set_host(false);
  EXPECT_TRUE(rig.window()->visible());
  const auto evals = rig.window()->evals();
  ASSERT_GE(evals.size(), 2u);
  // The page hears that it is visible before it hears that the tray is gone. The size check above
  // keeps the index from wrapping below zero.
  EXPECT_EQ(evals[evals.size() - 2], kShown);
  EXPECT_EQ(evals.back(), kTrayGone);
  // Now without a host the close goes through.
  ASSERT_TRUE(rig.window()->close());
  EXPECT_FALSE(rig.window());
}

// Once the state's lock is poisoned, each call that can fail answers with its own sentence instead
// of crashing.
TEST(MenuBar, PoisonedStateRefusesWithItsSentences) {
  MenuBarRig rig;
  write_file(rig.preferences(), R"({"show_in_menu_bar":true})");
  ASSERT_TRUE(rig.start());
  rig.app->state<mb::State>()->mutex.poison();
  EXPECT_EQ(mb::health(*rig.app, "Protected", false).error(), "Could not update the tray status.");
  EXPECT_EQ(mb::settings(*rig.app, true).error(), "Could not read the tray setting.");
  EXPECT_EQ(mb::open_window(*rig.app).error(), "Could not read the window configuration");
  // The icon was on since start-up, so false is the answer for a state that cannot be read, not
  // the stored choice. The refresh below likewise gives up without sending the page an event.
  EXPECT_FALSE(mb::enabled(*rig.app));
  mb::refresh(*rig.app);
  EXPECT_TRUE(rig.window()->evals().empty());
}

}  // namespace
