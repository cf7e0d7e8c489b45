#pragma once
// Test rig around the stand-in sensor: a private temporary folder, a scenario file named in
// the stand-in's environment variable, its request record, and counters of what this
// process holds (descriptors, threads, children).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace standin_rig {

namespace fs = std::filesystem;

inline const fs::path kStandIn = fs::path(HALVENOR_BUILD_DIR) / "halvenor";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
inline std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
inline std::size_t threads() { return count_entries("/proc/self/task"); }
// True when this process has no child left, running or unreaped.
inline bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A fresh folder per test, and a scenario that the stand-in children of this process read.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kStandIn)) << "build the stand-in first: " << kStandIn;
    std::string pattern = (fs::temp_directory_path() / "sensor-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    record_ = dir_ / "record.txt";
    ::setenv("HALVENOR_STANDIN_RECORD", record_.c_str(), 1);
    // Each test gets its own simulated device.
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) saved_data_home_ = xdg;
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
    ::unsetenv("HALVENOR_STANDIN_SCENARIO");
    // As the console does from its start: a write to a child that has gone is an error.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    end_grandchildren();
    ::unsetenv("HALVENOR_STANDIN_SCENARIO");
    ::unsetenv("HALVENOR_STANDIN_RECORD");
    if (saved_data_home_) ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Writes the scenario and names it for the stand-in; any earlier call counts are reset.
  void scenario(nlohmann::json steering = nlohmann::json::object()) {
    if (steering.is_null()) steering = nlohmann::json::object();
    const fs::path path = dir_ / ("scenario-" + std::to_string(++scenarios_) + ".json");
    write_text(path, steering.dump());
    ::setenv("HALVENOR_STANDIN_SCENARIO", path.c_str(), 1);
  }
  std::string recorded() const { return read_text(record_); }

  // Where a scenario's "grandchild_pids" sends the pids of the grandchildren it leaves.
  fs::path grandchild_pids() const { return dir_ / "grandchildren"; }
  // Ends the stand-in's grandchildren that are still running: they outlive their call on
  // purpose, but not the test. A pid is signalled only while it is still the stand-in.
  void end_grandchildren() const {
    std::istringstream pids(read_text(grandchild_pids()));
    for (long pid = 0; pids >> pid;) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && fs::equivalent(exe, kStandIn, ec)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  fs::path dir_;
  fs::path record_;
  int scenarios_ = 0;
  std::optional<std::string> saved_data_home_;
};

}  // namespace standin_rig
