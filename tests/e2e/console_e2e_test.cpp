// The real console under the test display: what a desktop user would see from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "e2e/console_process.hpp"
#include "e2e/x_windows.hpp"
#include "halvenor/build_identity.hpp"
#include "support/needs.hpp"

using halvenor::testing::ConsoleProcess;
using halvenor::testing::missing_window_tools;
using halvenor::testing::windows_of;
using halvenor::testing::WindowSearch;
using nlohmann::json;

namespace {

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

#define NEEDS_DESKTOP()                                    \
  HALVENOR_NEEDS(have_display(), "needs the test display"); \
  HALVENOR_NEEDS(::geteuid() != 0, "the console runs as the desktop user; use the test runner")
// For the tests that look at the console's windows from outside.
#define NEEDS_WINDOW_FINDER() HALVENOR_NEEDS(missing_window_tools().empty(), missing_window_tools())

// A desktop user's own data and configuration for one console run, so runs never see each
// other's activity log, stand-in device or preferences.
class DesktopHome {
 public:
  DesktopHome() : root_(halvenor::testing::scratch_directory("console-home")) {
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "config");
  }
  ~DesktopHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path activity_log() const {
    return root_ / "data" / "com.kestrivane.halvenor.sensor" / "logs" / "desktop.log";
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"HALVENOR_STANDIN_RECORD", (root_ / "requests.txt").string()},
            {"HALVENOR_STANDIN_SCENARIO", std::nullopt}};
  }
  std::vector<std::string> requests() const { return lines(root_ / "requests.txt"); }
  std::vector<json> log_lines() const {
    std::vector<json> parsed;
    for (const auto& line : lines(activity_log())) parsed.push_back(json::parse(line, nullptr, false));
    return parsed;
  }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(halvenor::testing::read_text(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path root_;
};

// Polls `ready` every 100 ms while the console runs, for at most `limit`.
bool wait_until(ConsoleProcess& console, std::chrono::seconds limit, const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    if (console.wait_for(std::chrono::milliseconds(100))) return ready();
  }
  return ready();
}

bool has_action(const std::vector<json>& lines, const std::string& action) {
  for (const auto& l : lines) {
    if (l.is_object() && l.value("action", "") == action) return true;
  }
  return false;
}

}  // namespace

TEST(Console, OpensOneWindowTitledHalvenorOfItsWidth) {
  NEEDS_DESKTOP();
  NEEDS_WINDOW_FINDER();
  DesktopHome home;
  ConsoleProcess console({}, home.env());
  ASSERT_TRUE(console.started());

  WindowSearch shown;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < end && console.running()) {
    shown = windows_of(console.pid(), "Halvenor");
    if (!shown.ok() || !shown.found.empty()) break;
    if (console.wait_for(std::chrono::milliseconds(200))) break;
  }
  ASSERT_TRUE(shown.ok()) << shown.error;
  ASSERT_TRUE(console.running()) << "the console ended early: " << console.err_so_far();
  ASSERT_EQ(shown.found.size(), 1u) << console.err_so_far();
  EXPECT_EQ(shown.found[0].width, 580);
  EXPECT_GT(shown.found[0].height, 0);

  // Still one window once the page has started: its start-up does not open another. The
  // page's status request reaching the sensor shows that its start-up ran, so the windows
  // are counted after that rather than after a guessed while.
  const bool started = wait_until(console, std::chrono::seconds(60), [&] {
    for (const auto& line : home.requests()) {
      const json request = json::parse(line, nullptr, false);
      if (request.is_object() && request.value("action", "") == "status") return true;
    }
    return false;
  });
  ASSERT_TRUE(started) << "the page's status request never reached the sensor: " << console.err_so_far();
  const WindowSearch later = windows_of(console.pid(), "Halvenor");
  ASSERT_TRUE(later.ok()) << later.error;
  EXPECT_EQ(later.found.size(), 1u);
  console.kill_now();
}

TEST(Console, UpdateModesOpenNoWindow) {
  NEEDS_DESKTOP();
  NEEDS_WINDOW_FINDER();
  struct Case {
    const char* flag;
    int status;
  };
  // A build that is not published cannot update itself: the window process of an update
  // ends at once with 0; the background run needs an installation and fails with its one
  // sentence.
  for (const Case c : {Case{"--finish-update", 0}, Case{"--background-update", 1}}) {
    DesktopHome home;
    ConsoleProcess console({c.flag}, home.env());
    ASSERT_TRUE(console.started());
    bool window_seen = false;
    std::optional<halvenor::testing::Exited> done;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done && std::chrono::steady_clock::now() < end) {
      const WindowSearch search = windows_of(console.pid(), "Halvenor");
      ASSERT_TRUE(search.ok()) << c.flag << ": " << search.error;
      if (!search.found.empty()) window_seen = true;
      done = console.wait_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done.has_value()) << c.flag << " did not end";
    EXPECT_FALSE(window_seen) << c.flag;
    EXPECT_EQ(done->status, c.status) << c.flag << ": " << done->err;
    EXPECT_EQ(done->out, "") << c.flag;
    if (c.status == 0) {
      EXPECT_EQ(done->err.find("Halvenor"), std::string::npos) << c.flag << ": " << done->err;
    } else {
      EXPECT_EQ(std::count(done->err.begin(), done->err.end(), '\n'), 1) << c.flag << ": " << done->err;
    }
  }
}

TEST(Console, WithoutADisplayItCannotStart) {
  ConsoleProcess console({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto done = console.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 101);
  EXPECT_EQ(done->err.rfind("Cannot start Halvenor: ", 0), 0u) << done->err;
  EXPECT_EQ(done->out, "");
}

TEST(Console, ThePageStartRequestsReachTheSensorAndTheActivityLog) {
  NEEDS_DESKTOP();
  DesktopHome home;
  // An enrolled device with a server: the page then also reads its alerts, a request that
  // goes to the sensor and is logged (a successful status is not, and the simulation read the
  // page makes at start never reaches the sensor).
  const std::string version(halvenor::build::version);
  const json device = {{"enrolled", true},
                       {"connection_mode", "free"},
                       {"running", true},
                       {"service", "running"},
                       {"version", version},
                       {"service_version", version},
                       {"sensor_id", "8f14e45f-ceea-467f-a0e6-7a3b1c2d4e5f"},
                       {"server_url", "https://console.halvenor.test"}};
  const auto scenario = home.root() / "scenario.json";
  std::ofstream(scenario) << json{{"actions", {{"status", {{"data", device}}}}}}.dump();
  auto env = home.env();
  env["HALVENOR_STANDIN_SCENARIO"] = scenario.string();
  ConsoleProcess console({}, env);
  ASSERT_TRUE(console.started());

  auto reached_sensor = [&](const std::string& action) {
    for (const auto& line : home.requests()) {
      const json request = json::parse(line, nullptr, false);
      if (request.is_object() && request.value("action", "") == action) return true;
    }
    return false;
  };
  auto logged_ok = [&](const std::string& action) {
    for (const auto& line : home.log_lines()) {
      if (line.value("action", "") == action && line.value("ok", false)) return true;
    }
    return false;
  };
  const bool asked = wait_until(console, std::chrono::seconds(60), [&] { return reached_sensor("status"); });
  ASSERT_TRUE(asked) << "no status request reached the sensor; console said: " << console.err_so_far();
  const bool relayed = wait_until(console, std::chrono::seconds(60),
                                  [&] { return reached_sensor("alerts.list") && logged_ok("alerts.list"); });
  ASSERT_TRUE(console.running()) << console.err_so_far();
  console.kill_now();
  EXPECT_TRUE(reached_sensor("alerts.list")) << "the alerts read never reached the sensor";
  ASSERT_TRUE(relayed) << "no successful alerts.list line in " << home.activity_log();

  for (const auto& line : home.log_lines()) {
    ASSERT_TRUE(line.is_object()) << "every activity-log line is one JSON object";
    EXPECT_EQ(line.value("version", ""), std::string(halvenor::build::version)) << line.dump();
    EXPECT_FALSE(line.value("action", "") == "status" && line.value("ok", false))
        << "a successful status is not logged: " << line.dump();
  }
}

TEST(Console, AFailedStatusIsLogged) {
  NEEDS_DESKTOP();
  DesktopHome home;
  const auto scenario = home.root() / "scenario.json";
  std::ofstream(scenario) << R"({"actions": {"status": {"error": "The stand-in is offline.", "exit": 1}}})";
  auto env = home.env();
  env["HALVENOR_STANDIN_SCENARIO"] = scenario.string();
  ConsoleProcess console({}, env);
  ASSERT_TRUE(console.started());

  const bool logged = wait_until(console, std::chrono::seconds(60), [&] { return has_action(home.log_lines(), "status"); });
  ASSERT_TRUE(console.running()) << console.err_so_far();
  console.kill_now();
  ASSERT_TRUE(logged) << "no status line in " << home.activity_log();
  for (const auto& line : home.log_lines()) {
    if (line.value("action", "") != "status") continue;
    EXPECT_EQ(line.value("ok", true), false) << line.dump();
    EXPECT_EQ(line.value("error", ""), "The stand-in is offline.") << line.dump();
  }
}

// A file-size limit put on the running console: each event that would cross it is lost, the
// console goes on, and once the limit is lifted logging goes on too. The log it starts with
// was left by an earlier run killed inside a line, which the first event of this run cuts off.
// Every line of the log stays one JSON object throughout.
TEST(Console, UnderAFileSizeLimitAnEventIsLostAndTheConsoleGoesOn) {
  NEEDS_DESKTOP();
  DesktopHome home;
  // More than the stand-in's own record will hold by the end, since the sensor children
  // started under the limit inherit it.
  std::string earlier;
  for (int i = 0; earlier.size() < 64 * 1024; ++i) {
    earlier += json{{"action", "alerts.list"}, {"at", 1700000000 + i}, {"error", nullptr}, {"ms", 3}, {"ok", true},
                    {"version", "2026.01.01+0000000"}}
                   .dump() +
               "\n";
  }
  std::filesystem::create_directories(home.activity_log().parent_path());
  std::ofstream(home.activity_log(), std::ios::binary) << earlier << R"({"action":"usage.summary","at")";
  const std::size_t earlier_lines = static_cast<std::size_t>(std::count(earlier.begin(), earlier.end(), '\n'));
  // Every status request fails, and every failed one is logged.
  const auto scenario = home.root() / "scenario.json";
  std::ofstream(scenario) << R"({"actions": {"status": {"error": "The stand-in is offline.", "exit": 1}}})";
  auto env = home.env();
  env["HALVENOR_STANDIN_SCENARIO"] = scenario.string();
  auto statuses = [&] {
    std::size_t n = 0;
    for (const auto& line : home.requests()) n += json::parse(line, nullptr, false).value("action", "") == "status";
    return n;
  };
  // Lines ended by a line feed; what follows the last one is a line still being written.
  auto logged = [&] {
    const std::string text = halvenor::testing::read_text(home.activity_log());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  auto all_lines_are_objects = [&] {
    for (const auto& line : home.log_lines())
      if (!line.is_object()) return false;
    return halvenor::testing::read_text(home.activity_log()).ends_with('\n');
  };

  ConsoleProcess console({}, env);
  ASSERT_TRUE(console.started());
  // Until a status has gone through: the sensor is then staged where the console runs it.
  ASSERT_TRUE(wait_until(console, std::chrono::seconds(60),
                         [&] { return logged() > earlier_lines && has_action(home.log_lines(), "status"); }))
      << "no status logged; console said: " << console.err_so_far();
  ASSERT_TRUE(all_lines_are_objects()) << "the first event was not a line of its own";
  EXPECT_EQ(halvenor::testing::read_text(home.activity_log()).substr(0, earlier.size()), earlier);

  // Room for part of a line only.
  const auto size = std::filesystem::file_size(home.activity_log());
  const rlimit limited{static_cast<rlim_t>(size + 30), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(console.pid(), RLIMIT_FSIZE, &limited, nullptr), 0) << std::strerror(errno);
  const std::size_t logged_before = logged();
  // The page sends its next status only once the last one was answered, which is after its
  // event was logged: the second request from here means one event that did not fit.
  const std::size_t asked_before = statuses();
  const bool went_on = wait_until(console, std::chrono::seconds(90), [&] { return statuses() >= asked_before + 2; });
  ASSERT_TRUE(console.running()) << "the console ended under the limit: " << console.err_so_far();
  ASSERT_TRUE(went_on) << "the page stopped asking";
  EXPECT_EQ(std::filesystem::file_size(home.activity_log()), size) << "part of a line that did not fit was left";

  const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(console.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until(console, std::chrono::seconds(60), [&] { return logged() > logged_before; }))
      << "nothing was logged once the limit was lifted";
  ASSERT_TRUE(console.running()) << console.err_so_far();
  console.kill_now();
  EXPECT_TRUE(all_lines_are_objects());
  std::size_t status_lines = 0;
  for (const auto& line : home.log_lines()) status_lines += line.value("action", "") == "status";
  EXPECT_LT(status_lines, statuses()) << "no event was lost under the limit";
}

TEST(Console, WithoutAConfigurationDirectoryTheSetupFails) {
  NEEDS_DESKTOP();
  DesktopHome home;
  auto env = home.env();
  env["XDG_CONFIG_HOME"] = std::nullopt;
  env["HOME"] = std::nullopt;
  ConsoleProcess console({}, env);
  auto done = console.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(done.has_value()) << "the console kept running";
  EXPECT_EQ(done->status, 101);
  EXPECT_NE(done->err.find("Failed to setup app: error encountered during setup hook: "), std::string::npos) << done->err;
}

namespace {

// A loopback port that nothing listens on at the moment.
int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool something_listens_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

TEST(Console, TheEngineInspectorVariablesOpenNoInspector) {
  NEEDS_DESKTOP();
  DesktopHome home;
  const int http_port = unused_loopback_port();
  const int remote_port = unused_loopback_port();
  auto env = home.env();
  env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(http_port);
  env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(remote_port);
  ConsoleProcess console({}, env);
  ASSERT_TRUE(console.started());
  // Once the page has asked for the status, the engine and its page are fully up.
  const bool asked = wait_until(console, std::chrono::seconds(60), [&] { return !home.requests().empty(); });
  ASSERT_TRUE(asked) << console.err_so_far();
  ASSERT_TRUE(console.running()) << console.err_so_far();
  EXPECT_FALSE(something_listens_on(http_port));
  EXPECT_FALSE(something_listens_on(remote_port));
  console.kill_now();
}
