// The user service, timer and desktop entry: their texts, the places they go, the refusal of
// files that belong to someone else, registration and disabling through a stand-in systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/update_installation/installation.hpp"
#include "sensor/child_output.hpp"
#include "stand_ins.hpp"
#include "support/needs.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using namespace halvenor::platform::updater::native::installation;
using halvenor::test::FakeEnvironment;
using halvenor::test::file_mode;
using halvenor::test::file_text;
using halvenor::test::LockHolder;
using halvenor::test::put_file;
using halvenor::test::RecordingProgram;
using halvenor::test::TempTree;
using Calls = std::vector<std::vector<std::string>>;

// Other tests index the result by this order: service first, timer second, desktop entry last.
TEST(UnitTexts, ThreeFilesByteForByteAtTheirPlaces) {
  // Only HOME is set: both homes come from it.
  FakeEnvironment env({{"HOME", "/home/u"}});
  auto files = registration("/home/u/.local/share/halvenor/desktop", env.lookup());
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);

  EXPECT_EQ((*files)[0].path, "/home/u/.config/systemd/user/halvenor-update.service");
  // A oneshot unit counts as starting until its program exits, so the 20 minute limit covers the
  // whole update run. A failed run is repeated after 5 minutes without waiting for the timer.
  EXPECT_EQ((*files)[0].text,
            "# Halvenor AppImage updates\n"
            "[Unit]\n"
            "Description=Halvenor automatic updates\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "Environment=APPIMAGE_EXTRACT_AND_RUN=1\n"
            "Environment=\"XDG_DATA_HOME=/home/u/.local/share\"\n"
            "Environment=\"XDG_CONFIG_HOME=/home/u/.config\"\n"
            "ExecStart=\"/home/u/.local/share/halvenor/desktop/Halvenor.AppImage\" --background-update\n"
            "TimeoutStartSec=20min\n"
            "Restart=on-failure\n"
            "RestartSec=5min\n");

  EXPECT_EQ((*files)[1].path, "/home/u/.config/systemd/user/halvenor-update.timer");
  // The first check comes 2 minutes after the user's service manager starts, and each later one 3
  // hours after the service last went inactive, so a long run pushes the next one back.
  EXPECT_EQ((*files)[1].text,
            "# Halvenor AppImage updates\n"
            "[Unit]\n"
            "Description=Check Halvenor updates\n"
            "\n"
            "[Timer]\n"
            "OnStartupSec=2min\n"
            "OnUnitInactiveSec=3h\n"
            "Unit=halvenor-update.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");

  EXPECT_EQ((*files)[2].path, "/home/u/.local/share/applications/Halvenor.desktop");
  // A desktop entry has no key for environment variables, so the command goes through env to set
  // one.
  EXPECT_EQ((*files)[2].text,
            "# Halvenor AppImage updates\n"
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Halvenor\n"
            "Exec=/usr/bin/env APPIMAGE_EXTRACT_AND_RUN=1 \"/home/u/.local/share/halvenor/desktop/Halvenor.AppImage\"\n"
            "Terminal=false\n"
            "Categories=Utility;\n");
}

// A unit value takes one level of escaping and an Exec argument two. A double quote gets one
// backslash in the unit and two in the desktop entry; a backslash becomes two and four. The
// percent sign is doubled in both, because both formats expand percent codes. The dollar sign and
// the backtick are escaped only in the desktop entry.
TEST(UnitTexts, QuotingOfUnitValuesAndTheExecArgument) {
  struct Case {
    std::string value, unit, desktop;
  };
  const Case cases[] = {
      {"/plain/path", "\"/plain/path\"", "\"/plain/path\""},
      {"a\"b", "\"a\\\"b\"", "\"a\\\\\"b\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\\\\\\\b\""},
      {"a%b", "\"a%%b\"", "\"a%%b\""},
      {"a$b`c", "\"a$b`c\"", "\"a\\\\$b\\\\`c\""},
      {"x \"\\%", "\"x \\\"\\\\%%\"", "\"x \\\\\"\\\\\\\\%%\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_quote(c.value), c.unit) << c.value;
    EXPECT_EQ(desktop_quote(c.value), c.desktop) << c.value;
  }
}

// The space is covered by the surrounding quotes; only the percent sign changes, so "/d a%t" is
// written as "/d a%%t".
TEST(UnitTexts, PercentAndSpaceInTheDataHomeAreEscapedOnEveryLine) {
  FakeEnvironment env({{"XDG_DATA_HOME", "/d a%t"}, {"XDG_CONFIG_HOME", "/c"}});
  auto files = registration("/d a%t/halvenor/desktop", env.lookup());
  ASSERT_TRUE(files) << files.error();
  EXPECT_NE((*files)[0].text.find("Environment=\"XDG_DATA_HOME=/d a%%t\"\n"), std::string::npos);
  EXPECT_NE((*files)[0].text.find("ExecStart=\"/d a%%t/halvenor/desktop/Halvenor.AppImage\" --background-update\n"),
            std::string::npos);
  EXPECT_NE((*files)[2].text.find("APPIMAGE_EXTRACT_AND_RUN=1 \"/d a%%t/halvenor/desktop/Halvenor.AppImage\"\n"),
            std::string::npos);
  // The place of the file is a real path, not text inside a unit, so its percent sign stays
  // single.
  EXPECT_EQ((*files)[2].path, "/d a%t/applications/Halvenor.desktop");
}

// Each row gives the variables, the update directory and the expected error, where an empty
// message means that registration must succeed.
TEST(UnitTexts, HomesAndPathsThatCannotBeWritten) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string update_dir;
    std::string message;
  };
  // The single byte E9 is not valid UTF-8, whereas the pair C3 A9 used in an accepted row is. The
  // pair C2 85 is valid UTF-8 too, but encodes a control character and is refused as such.
  const std::string latin1 = "/d\xe9t";
  const Case cases[] = {
      // A relative XDG_CONFIG_HOME does not count; HOME/.config is used.
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/halvenor/desktop", ""},
      {{{"XDG_CONFIG_HOME", "rel"}}, "/d/halvenor/desktop", std::string(no_config_home_message)},
      {{{"HOME", "relative"}}, "/d/halvenor/desktop", std::string(no_config_home_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\nx"}}, "/d\nx/halvenor/desktop", std::string(control_character_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\tx"}}, "/d\tx/halvenor/desktop", std::string(control_character_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\xc2\x85x"}}, "/d\xc2\x85x/halvenor/desktop",
       std::string(control_character_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", latin1}}, latin1 + "/halvenor/desktop", std::string(not_unicode_message)},
      // The data home is checked even where the image lies elsewhere, and so is the config home.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\x7f"}}, "/elsewhere", std::string(control_character_message)},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", latin1}}, "/h/x", std::string(not_unicode_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\xc3\xa9t"}}, "/d\xc3\xa9t/halvenor/desktop", ""},
      // systemd cannot run a program from such a path, however it is quoted.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\"q"}}, "/d\"q/halvenor/desktop", std::string(unrunnable_path_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d\\q"}}, "/d\\q/halvenor/desktop", std::string(unrunnable_path_message)},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d'q"}}, "/d'q/halvenor/desktop", std::string(unrunnable_path_message)},
  };
  for (const auto& c : cases) {
    FakeEnvironment env(c.env);
    auto files = registration(c.update_dir, env.lookup());
    if (c.message.empty()) {
      EXPECT_TRUE(files) << c.update_dir << ": " << files.error();
    } else {
      ASSERT_FALSE(files) << c.update_dir;
      EXPECT_EQ(files.error(), c.message) << c.update_dir;
    }
  }
  // The table only shows that a relative config home is tolerated; this shows that the files then
  // go under HOME.
  FakeEnvironment relative({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}});
  auto files = registration("/h/.local/share/halvenor/desktop", relative.lookup());
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].path, "/h/.config/systemd/user/halvenor-update.service");
}

// Registration overwrites files, so ownership is decided by content, mode and link count. A file
// that can be read but lacks the exact marker at its start is foreign; one with unsuitable mode,
// size or links is refused before its content counts.
TEST(OwnedFile, OnlyAbsentOrMarkedFilesMayBeOverwritten) {
  TempTree tree;
  const std::string marker(ownership_marker);
  struct Case {
    std::string name, content;
    mode_t mode;
    std::string message;
  };
  // The group-writable and oversized files both start with the right marker, so only the mode and
  // the length can be the reason for their refusal. The carriage return in "crlf" is enough to
  // make the first line differ from the marker.
  const Case cases[] = {
      {"marked", marker + "[Unit]\n", 0600, ""},
      {"marker-only", marker, 0600, ""},
      {"crlf", "# Halvenor AppImage updates\r\n[Unit]\n", 0600, std::string(foreign_file_message)},
      {"empty", "", 0600, std::string(foreign_file_message)},
      {"users-own", "[Unit]\nDescription=mine\n", 0600, std::string(foreign_file_message)},
      {"group-writable", marker, 0664, std::string(cannot_inspect_file_message)},
      {"oversized", marker + std::string(65'536, 'x'), 0600, std::string(cannot_inspect_file_message)},
  };
  for (const auto& c : cases) {
    put_file(tree / c.name, c.content, c.mode);
    auto st = owned_file(tree / c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.message) << c.name;
    }
  }

  // Absence is a success, otherwise a first registration could never create its files.
  EXPECT_TRUE(owned_file(tree / "absent"));
  // A second hard link.
  put_file(tree / "linked", marker, 0600);
  // Content and mode are those of the accepted "marker-only" case, so the link count of 2 alone
  // causes the refusal. Writing to such a file could change it under its other name as well.
  ASSERT_EQ(::link((tree / "linked").c_str(), (tree / "second-name").c_str()), 0);
  auto linked = owned_file(tree / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), cannot_inspect_file_message);
  // A symbolic link is refused by the link check before anything is read.
  std::filesystem::create_symlink(tree / "marked", tree / "symlink");
  // The target passed the check under its own name above, so it is the link that is refused.
  auto symlinked = owned_file(tree / "symlink");
  ASSERT_FALSE(symlinked);
  EXPECT_EQ(symlinked.error(), "Update paths cannot contain links.");
}

// A temporary data and config home, the update directory and a stand-in systemctl.
class Installation : public ::testing::Test {
 protected:
  // HOME also points into the temporary tree, so a fallback from the XDG variables cannot reach
  // the real home of whoever runs the tests.
  void SetUp() override {
    ASSERT_TRUE(storage::private_directory(update_dir_));
    env_.set("XDG_DATA_HOME", data_.native());
    env_.set("XDG_CONFIG_HOME", config_.native());
    env_.set("HOME", (tree_ / "home").native());
  }

  // The lookup refers to env_, so variables that a test sets before or after this call are the
  // ones the installation reads.
  System system() const {
    System s;
    s.environment = env_.lookup();
    s.systemctl = systemctl_.path().native();
    return s;
  }
  // These three places are worked out on every call, so a test may reassign config_ or data_ and
  // they follow.
  std::filesystem::path service() const { return config_ / "systemd/user/halvenor-update.service"; }
  std::filesystem::path timer() const { return config_ / "systemd/user/halvenor-update.timer"; }
  std::filesystem::path entry() const { return data_ / "applications/Halvenor.desktop"; }

  TempTree tree_;
  std::filesystem::path data_ = tree_ / "data";
  std::filesystem::path config_ = tree_ / "config";
  // Computed once from the initial data_. A test that moves data_ and wants the update directory
  // to move along has to assign it again.
  std::filesystem::path update_dir_ = data_ / "halvenor/desktop";
  FakeEnvironment env_;
  RecordingProgram systemctl_{tree_ / "bin", "systemctl"};
};

// The checkers of what registration writes: empty when installed, else a sentence naming the
// program and its package.
std::string not_installed(const char* program, const char* package) {
  const std::string missing = halvenor::test::missing_programs({{program, package}});
  return missing.empty() ? missing : "not installed: " + missing;
}
std::string missing_systemd_analyze() { return not_installed("/usr/bin/systemd-analyze", "systemd"); }
std::string missing_desktop_file_validate() {
  return not_installed("/usr/bin/desktop-file-validate", "desktop-file-utils");
}

// Output of a checking tool run on the files (empty when all is well), or nothing when the
// tool is not installed.
std::optional<std::string> tool_output(const std::string& command_line) {
  // Error output is merged into the same pipe, since a checker's complaints may arrive on either
  // stream. Nothing is returned only when the pipe itself cannot be opened.
  FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A tool that fails without printing anything must not look like success, so its status becomes
  // the text and a comparison with the empty string fails.
  if (!output.empty() || status == 0) return output;
  return "exit status " + std::to_string(status);
}

TEST_F(Installation, RegistrationWritesTheFilesAndSwitchesTheTimerOn) {
  // A data home with a space and a percent sign shows that systemd reads the quoting back.
  data_ = tree_ / "da ta%x";
  // Reassigned by hand because the field still holds the path under the old data home.
  update_dir_ = data_ / "halvenor/desktop";
  ASSERT_TRUE(storage::private_directory(update_dir_));
  env_.set("XDG_DATA_HOME", data_.native());
  // systemd-analyze complains about a unit whose program is missing or not executable, so the
  // image must exist with its execute bit before the check.
  put_file(managed_image(update_dir_), "#!/bin/sh\n", 0700);

  auto st = register_units(update_dir_, system());
  ASSERT_TRUE(st) << st.error();

  // The same function that plans the files supplies the expected texts here; their exact wording
  // is pinned by the UnitTexts tests.
  auto planned = registration(update_dir_, env_.lookup());
  ASSERT_TRUE(planned);
  for (const auto& file : *planned) {
    EXPECT_EQ(file_text(file.path), file.text) << file.path;
    EXPECT_EQ(file_mode(file.path), 0600) << file.path;
  }
  // The order matters: the first call finds out whether the manager answers at all, the reload
  // makes it read the new files, and only then can the timer be enabled and started.
  EXPECT_EQ(systemctl_.calls(), (Calls{{"--user", "show-environment"},
                                       {"--user", "daemon-reload"},
                                       {"--user", "enable", "--now", "halvenor-update.timer"}}));

  // As the super-user systemd-analyze does not check user units: that run leaves the check out.
  if (const std::string missing = missing_systemd_analyze();
      ::geteuid() != 0 && HALVENOR_PART_NEEDS(missing.empty(), missing)) {
    // The single quotes keep the shell from splitting the path at its space. The config home is
    // set for the tool as well, so that it looks in the temporary tree.
    auto verify = tool_output("XDG_CONFIG_HOME='" + config_.native() + "' /usr/bin/systemd-analyze --user verify '" +
                              service().native() + "' '" + timer().native() + "'");
    ASSERT_TRUE(verify);
    EXPECT_EQ(*verify, "");
  }
  if (const std::string missing = missing_desktop_file_validate(); HALVENOR_PART_NEEDS(missing.empty(), missing)) {
    auto validate = tool_output("/usr/bin/desktop-file-validate '" + entry().native() + "'");
    ASSERT_TRUE(validate);
    EXPECT_EQ(*validate, "");
  }

  // A second registration replaces its own files.
  put_file(service(), std::string(ownership_marker) + "old\n", 0600);
  // The service now holds the marker followed by an outdated body, so it counts as our own and is
  // replaced instead of refused.
  ASSERT_TRUE(register_units(update_dir_, system()));
  EXPECT_EQ(file_text(service()), (*planned)[0].text);
}

// What registration accepts, systemd must be able to run: the planned units of each awkward
// data home are checked by systemd itself, and what it would refuse is refused up front.
TEST_F(Installation, SystemdRunsEveryPathThatRegistrationAccepts) {
  const std::string missing = missing_systemd_analyze();
  HALVENOR_NEEDS(missing.empty(), missing);
  HALVENOR_NEEDS(::geteuid() != 0, "systemd-analyze checks user units only as an ordinary user; run as the test user");
  struct Case {
    std::string folder;
    bool accepted;
  };
  // Only the two kinds of quote and the backslash are refused. The other folders, among them a
  // leading dash, a semicolon and a two-byte UTF-8 letter, must pass both registration and
  // systemd's own check.
  const Case cases[] = {
      {"plain", true},        {"sp ace", true},     {"per%cent", true},   {"dol$lar", true},
      {"semi;colon", true},   {"hash#x", true},     {"star*?x", true},    {"amp&x", true},
      {"back`tick", true},    {"eq=x", true},       {"br{a}ce", true},    {"-lead", true},
      {"caf\xc3\xa9", true},   {"it's", false},      {"say\"hi\"", false}, {"back\\slash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A new tree for each folder keeps the units of one case out of the check of the next.
    TempTree fresh;
    const std::filesystem::path data = fresh / c.folder;
    const std::filesystem::path config = fresh / "config";
    const std::filesystem::path update_dir = data / "halvenor/desktop";
    FakeEnvironment env({{"HOME", (fresh / "home").native()},
                         {"XDG_DATA_HOME", data.native()},
                         {"XDG_CONFIG_HOME", config.native()}});
    auto planned = registration(update_dir, env.lookup());
    if (!c.accepted) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error(), unrunnable_path_message);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error();
    std::filesystem::create_directories(update_dir);
    put_file(managed_image(update_dir), "#!/bin/sh\n", 0700);
    // The planned files are written directly, without register_units, so no service manager is
    // involved and only the texts are under test.
    for (const auto& file : *planned) {
      std::filesystem::create_directories(file.path.parent_path());
      put_file(file.path, file.text, 0600);
    }
    auto verify = tool_output("XDG_CONFIG_HOME='" + config.native() + "' /usr/bin/systemd-analyze --user verify '" +
                              (config / "systemd/user/halvenor-update.service").native() + "' '" +
                              (config / "systemd/user/halvenor-update.timer").native() + "'");
    ASSERT_TRUE(verify);
    EXPECT_EQ(*verify, "");
  }
}

// Each of the three files takes its turn as the foreign one. With the desktop entry, which is last
// in the plan, the service and timer must still be absent, which shows that all three are checked
// before the first is written.
TEST_F(Installation, AFileOfAnotherInstallationStopsEverythingBeforeItStarts) {
  for (int foreign = 0; foreign < 3; ++foreign) {
    SCOPED_TRACE(foreign);
    TempTree fresh;
    // Moving both homes moves service(), timer() and entry() with them; update_dir_ stays in the
    // fixture's own tree.
    config_ = fresh / "config";
    data_ = fresh / "data";
    env_.set("XDG_DATA_HOME", data_.native());
    env_.set("XDG_CONFIG_HOME", config_.native());
    const std::filesystem::path places[] = {service(), timer(), entry()};
    put_file(places[foreign], "[Unit]\nDescription=the user's own\n", 0600);

    auto st = register_units(update_dir_, system());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), foreign_file_message);
    EXPECT_EQ(file_text(places[foreign]), "[Unit]\nDescription=the user's own\n");
    for (int other = 0; other < 3; ++other) {
      if (other != foreign) {
        EXPECT_FALSE(std::filesystem::exists(places[other])) << places[other];
      }
    }
    // Not even the question whether the manager answers was asked, so the ownership check comes
    // before any call.
    EXPECT_TRUE(systemctl_.calls().empty());
  }
}

TEST_F(Installation, AServiceManagerThatIsMissingOrRefusesStopsBeforeAnyFile) {
  struct Case {
    std::string program;
    std::string message;
  };
  // The first argument is "--user", so the verb is the second. Only show-environment fails; any
  // later call would succeed, which pins the refusal to that first question.
  RecordingProgram refusing(tree_ / "bin", "refusing", "[ \"$2\" = show-environment ] && exit 1; exit 0");
  // One program cannot be started and the other starts but exits with 1; the two have different
  // messages.
  const Case cases[] = {
      {(tree_ / "bin/no-such-program").native(), std::string(cannot_start_manager_message)},
      {refusing.path().native(), std::string(manager_refused_message)},
  };
  for (const auto& c : cases) {
    System s = system();
    s.systemctl = c.program;
    auto st = register_units(update_dir_, s);
    ASSERT_FALSE(st) << c.program;
    EXPECT_EQ(st.error(), c.message);
    EXPECT_FALSE(std::filesystem::exists(service()));
    EXPECT_FALSE(std::filesystem::exists(entry()));
  }
  // A single call is recorded: after the refusal there is no reload and no attempt to enable the
  // timer.
  EXPECT_EQ(refusing.calls(), (Calls{{"--user", "show-environment"}}));
}

TEST_F(Installation, ASilentServiceManagerIsStoppedAtItsTimeLimit) {
  // With exec the sleep takes over the shell's process, so stopping the child stops the sleep
  // itself and leaves nothing behind holding its output open.
  RecordingProgram stuck(tree_ / "bin", "stuck", "exec sleep 30");
  System s = system();
  s.systemctl = stuck.path().native();
  s.command_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto st = systemctl({"show-environment"}, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), halvenor::sensor::no_response_message(s.command_limit));
  // The limit is 300 ms and the program would run for 30 s. A bound of 10 s proves that it was cut
  // short while leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Installation, NewFoldersOpenToTheGroupAreRefused) {
  // With this mask a folder created with mode 0777 comes out as 0775, writable by the group. The
  // mask belongs to the whole process, so it is put back before the first assertion can leave the
  // test.
  const mode_t previous = ::umask(002);
  auto st = register_units(update_dir_, system());
  ::umask(previous);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), foreign_folder_message);
  EXPECT_FALSE(std::filesystem::exists(service()));
}

TEST_F(Installation, ADesktopFolderThatIsALinkIsRefused) {
  std::filesystem::create_directories(tree_ / "elsewhere");
  std::filesystem::create_directories(data_);
  // The data home itself is an ordinary folder; only its last step, "applications", leads
  // elsewhere.
  std::filesystem::create_directory_symlink(tree_ / "elsewhere", data_ / "applications");
  auto st = register_units(update_dir_, system());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Update paths cannot contain links.");
  // Nothing may have been written through the link into the folder it points to.
  EXPECT_FALSE(std::filesystem::exists(tree_ / "elsewhere/Halvenor.desktop"));
}

// Adds what disabling needs beyond the installation: facts about the running process and a stream
// that catches the message for the user.
class Disabling : public Installation {
 protected:
  ProcessFacts facts(const std::filesystem::path& appimage) const {
    ProcessFacts f;
    f.data_home = storage::Path(data_);
    f.appimage = appimage.native();
    return f;
  }
  // Passes the effective user of the test, who also owns the temporary tree. The appimage argument
  // decides whether the caller counts as the managed copy.
  halvenor::util::Status disable_now(const std::filesystem::path& appimage) {
    return disable_for(facts(appimage), ::geteuid(), system(), out_);
  }
  std::ostringstream out_;
};

TEST_F(Disabling, WritesTheMarkerKeepsTheFilesAndStopsTheUnits) {
  // Leaves three calls in the systemctl record, which the count and the offset further down rely
  // on.
  ASSERT_TRUE(register_units(update_dir_, system()));
  const std::string service_before = file_text(service());
  const std::string timer_before = file_text(timer());
  // Another installation's desktop entry does not stop updates being switched off.
  put_file(entry(), "[Desktop Entry]\n", 0600);

  auto st = disable_now(managed_image(update_dir_));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(out_.str(),
            "Automatic updates are disabled. Halvenor, enrollment, settings, and installation identity were kept.\n");
  // Disabling is recorded by this marker file, while the unit files stay as they were.
  EXPECT_EQ(file_text(update_dir_ / "disabled"), "disabled\n");
  EXPECT_EQ(file_mode(update_dir_ / "disabled"), 0600);
  EXPECT_EQ(file_text(service()), service_before);
  EXPECT_EQ(file_text(timer()), timer_before);
  EXPECT_EQ(file_text(entry()), "[Desktop Entry]\n");
  Calls calls = systemctl_.calls();
  // Three calls from registration and two from disabling; the comparison below starts at index 3
  // to look at the latter alone.
  ASSERT_EQ(calls.size(), 5u);
  // The timer is switched off before the service is stopped, so it cannot begin another run in
  // between.
  EXPECT_EQ(Calls(calls.begin() + 3, calls.end()),
            (Calls{{"--user", "disable", "--now", "halvenor-update.timer"}, {"--user", "stop", "halvenor-update.service"}}));
  // The lock was let go.
  EXPECT_TRUE(storage::lock(update_dir_, storage::updater_lock_file));
}

TEST_F(Disabling, RefusedWithoutChangingAnything) {
  // The lock file has to exist beforehand for LockHolder to take it in the second case.
  put_file(update_dir_ / "updater.lock", "", 0600);
  struct Case {
    std::string name;
    std::filesystem::path appimage;
    std::string foreign_service;  // written first when not empty
    bool hold_lock;
    std::string message;
  };
  const Case cases[] = {
      {"outside the managed copy", tree_ / "Downloads/Halvenor.AppImage", "", false, std::string(not_managed_message)},
      {"while an updater run holds its lock", managed_image(update_dir_), "", true,
       std::string(storage::busy_message)},
      {"with a service of another installation", managed_image(update_dir_), "[Service]\n", false,
       std::string(foreign_file_message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a service file, so only the case that names a foreign one can meet
    // it. Removing an absent file is not an error.
    std::filesystem::remove(service());
    if (!c.foreign_service.empty()) put_file(service(), c.foreign_service, 0600);
    // Declared inside the loop, so the lock is released at the end of its case and cannot make the
    // next one look busy.
    std::optional<LockHolder> holder;
    if (c.hold_lock) holder.emplace(update_dir_ / "updater.lock");
    auto st = disable_now(c.appimage);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.message);
    EXPECT_FALSE(std::filesystem::exists(update_dir_ / "disabled"));
    // The stream is shared by all cases, so it stays empty only if no refusal prints the success
    // message.
    EXPECT_EQ(out_.str(), "");
  }
  // All three refusals happen before the service manager is called.
  EXPECT_TRUE(systemctl_.calls().empty());
}

}  // namespace
