// The real console under the test display: what a desktop user would see from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "e2e/console_process.hpp"

using halvenor::testing::ConsoleProcess;

namespace {

struct XWindow {
  std::string id;
  int width = 0;
  int height = 0;
};

std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// Top-level windows titled exactly `title` that belong to process `pid`.
std::vector<XWindow> windows_of(pid_t pid, const std::string& title) {
  std::vector<XWindow> found;
  const std::string tree = command_output("xwininfo -root -children 2>/dev/null");
  const std::regex line(R"((0x[0-9a-f]+) \"([^\"]*)\".*?\s(\d+)x(\d+)[+-]\d+[+-]\d+)");
  std::istringstream lines(tree);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch m;
    if (!std::regex_search(text, m, line) || m[2] != title) continue;
    const std::string prop = command_output("xprop -id " + m[1].str() + " _NET_WM_PID 2>/dev/null");
    if (prop.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
    found.push_back(XWindow{m[1], std::stoi(m[3]), std::stoi(m[4])});
  }
  return found;
}

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

}  // namespace

TEST(Console, OpensOneWindowTitledHalvenorOfItsWidth) {
  if (!have_display()) GTEST_SKIP() << "needs the test display";
  if (::geteuid() == 0) GTEST_SKIP() << "the console runs as the desktop user; use the test runner";
  ConsoleProcess console({});
  ASSERT_TRUE(console.started());

  std::vector<XWindow> shown;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < end && console.running()) {
    shown = windows_of(console.pid(), "Halvenor");
    if (!shown.empty()) break;
    if (console.wait_for(std::chrono::milliseconds(200))) break;
  }
  ASSERT_TRUE(console.running()) << "the console ended early: " << console.err_so_far();
  ASSERT_EQ(shown.size(), 1u) << console.err_so_far();
  EXPECT_EQ(shown[0].width, 580);
  EXPECT_GT(shown[0].height, 0);

  // Still one window a moment later: the page's start-up does not open another.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(windows_of(console.pid(), "Halvenor").size(), 1u);
  console.kill_now();
}

TEST(Console, UpdateModesOpenNoWindow) {
  if (!have_display()) GTEST_SKIP() << "needs the test display";
  if (::geteuid() == 0) GTEST_SKIP() << "the console runs as the desktop user; use the test runner";
  struct Case {
    const char* flag;
    int status;
  };
  // A build that is not published cannot update itself: the window process of an update
  // ends at once with 0; the background run needs an installation and fails with its one
  // sentence.
  for (const Case c : {Case{"--finish-update", 0}, Case{"--background-update", 1}}) {
    ConsoleProcess console({c.flag});
    ASSERT_TRUE(console.started());
    bool window_seen = false;
    std::optional<halvenor::testing::Exited> done;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done && std::chrono::steady_clock::now() < end) {
      if (!windows_of(console.pid(), "Halvenor").empty()) window_seen = true;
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
