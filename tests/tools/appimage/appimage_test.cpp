// The AppImage runtime, on a small image whose AppRun reports what it was given, and the
// console's own image: read by Debian's libappimage (a reader that is not ours) and run.
// Where this account cannot use FUSE (here /dev/fuse is root's) the runtime extracts; both
// ways must run the application the same and leave no folder behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <appimage/appimage.h>
}

#include "e2e/console_process.hpp"

namespace {

namespace fs = std::filesystem;
using halvenor::testing::ConsoleProcess;
using namespace std::chrono_literals;

const std::map<std::string, std::optional<std::string>> no_display = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"APPIMAGE_EXTRACT_AND_RUN", std::nullopt}};

std::map<std::string, std::string> report(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool gone_within(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = halvenor::testing::scratch_directory("appimage-runtime");
    const fs::path appdir = dir_ / "Fixture.AppDir";
    fs::create_directories(appdir / "usr/bin");
    {
      std::ofstream run(appdir / "usr/bin/report");
      run << "#!/bin/sh\n"
             "echo \"APPIMAGE=$APPIMAGE\"\n"
             "echo \"APPDIR=$APPDIR\"\n"
             "echo \"ARGV0=$ARGV0\"\n"
             "echo \"ARGS=$*\"\n"
             "echo \"MOUNTED=$(grep -c \" $APPDIR \" /proc/mounts)\"\n"
             "echo \"DATA=$(cat \"$APPDIR/data.txt\")\"\n"
             "[ -n \"$HOLD\" ] && exec sleep \"$HOLD\"\n"
             "exit \"${EXIT_WITH:-0}\"\n";
    }
    fs::permissions(appdir / "usr/bin/report", fs::perms(0755));
    fs::create_symlink("usr/bin/report", appdir / "AppRun");
    std::ofstream(appdir / "data.txt") << "payload";
    image_ = dir_ / "Fixture.AppImage";
    const std::string pack = "mksquashfs '" + appdir.native() + "' '" + (dir_ / "image.sq").native() +
                             "' -quiet -no-progress -noappend -root-owned >/dev/null && cat '" HALVENOR_APPIMAGE_RUNTIME
                             "' '" + (dir_ / "image.sq").native() + "' > '" + image_.native() + "' && chmod 755 '" +
                             image_.native() + "'";
    ASSERT_EQ(std::system(pack.c_str()), 0);
  }

  fs::path dir_;
  fs::path image_;
};

TEST_F(Runtime, RunsAppRunWithItsEnvironmentArgumentsAndExitStatusAndRemovesTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    bool extracted;  // forced extraction; otherwise FUSE where it can be used
  };
  const Case cases[] = {
      {"default", {"one", "two words"}, std::nullopt, false},
      {"flag", {"--appimage-extract-and-run", "one", "two words"}, std::nullopt, true},
      {"variable", {"one", "two words"}, "1", true},
      {"variable not 1", {"one", "two words"}, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = no_display;
    env["APPIMAGE_EXTRACT_AND_RUN"] = c.variable;
    env["EXIT_WITH"] = "7";
    ConsoleProcess run(c.args, env, image_);
    auto done = run.wait_for(30s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 7) << done->err;
    const auto values = report(done->out);
    EXPECT_EQ(values.at("APPIMAGE"), image_.native());
    EXPECT_EQ(values.at("ARGV0"), image_.native());
    EXPECT_EQ(values.at("ARGS"), "one two words");
    EXPECT_EQ(values.at("DATA"), "payload");
    const fs::path appdir = values.at("APPDIR");
    if (c.extracted) {
      EXPECT_EQ(values.at("MOUNTED"), "0");
    }
    if (values.at("MOUNTED") == "0") {
      EXPECT_NE(appdir.filename().native().find(".extract_Halvenor."), std::string::npos) << appdir;
    }
    EXPECT_TRUE(gone_within(appdir, 20s)) << appdir;
  }
}

TEST_F(Runtime, AnApplicationKilledWithItsProcessGroupLeavesNoFolder) {
  auto env = no_display;
  env["HOLD"] = "60";
  env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
  ConsoleProcess run({}, env, image_);
  fs::path appdir;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (appdir.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      const std::string name = entry.path().filename().native();
      if (name.starts_with(".extract_Halvenor.") && fs::exists(entry.path() / "data.txt")) {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == ::geteuid()) appdir = entry.path();
      }
    }
    if (appdir.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(appdir.empty());
  run.kill_now();
  EXPECT_TRUE(gone_within(appdir, 20s)) << appdir;
}

TEST(ConsoleImage, IsATypeTwoAppImageThatAThirdPartyReaderLists) {
  const std::string image = HALVENOR_APPIMAGE_FILE;
  EXPECT_EQ(appimage_get_type(image.c_str(), false), 2);
  char** files = appimage_list_files(image.c_str());
  ASSERT_NE(files, nullptr);
  std::set<std::string> names;
  for (char** f = files; *f != nullptr; ++f) names.insert(*f);
  appimage_string_list_free(files);
  for (const char* expected : {"AppRun", "halvenor.desktop", "halvenor.svg", ".DirIcon", "usr/bin/halvenor-desktop",
                               "usr/bin/halvenor"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }

  // The desktop entry inside passes the desktop's own validator.
  char* entry = nullptr;
  unsigned long size = 0;
  ASSERT_TRUE(appimage_read_file_into_buffer_following_symlinks(image.c_str(), "halvenor.desktop", &entry, &size));
  const fs::path copy = halvenor::testing::scratch_directory("appimage-entry") / "halvenor.desktop";
  std::ofstream(copy) << std::string(entry, size);
  std::free(entry);
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate '" + copy.native() + "'").c_str()), 0);
  }
}

TEST(ConsoleImage, RunsTheConsoleWithAndWithoutExtraction) {
  const nlohmann::json generated = nlohmann::json::parse(
      halvenor::testing::read_text(fs::path(HALVENOR_BUILD_DIR) / "generated" / "build_identity.json"));
  for (std::optional<std::string> variable : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    SCOPED_TRACE(variable.value_or("unset"));
    auto env = no_display;
    env["APPIMAGE_EXTRACT_AND_RUN"] = variable;
    ConsoleProcess run({"--update-build-info"}, env, HALVENOR_APPIMAGE_FILE);
    auto done = run.wait_for(60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(nlohmann::json::parse(done->out), generated);
  }
  ConsoleProcess protocol({"--appimage-extract-and-run", "--update-protocol"}, no_display, HALVENOR_APPIMAGE_FILE);
  auto done = protocol.wait_for(60s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->out, "1\n");
}

}  // namespace
