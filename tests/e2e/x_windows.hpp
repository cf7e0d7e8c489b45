#pragma once
// The top-level windows of the test display, as the X tools list them. A tool that cannot run
// is an error, never an empty list: a test that looks for "no window" would otherwise pass
// because it could see no window at all.
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/needs.hpp"

namespace halvenor::testing {

// Empty when the tools the window finder runs are there, else a sentence naming them and
// their package. They are found in PATH, as the shell that runs them finds them.
inline std::string missing_window_tools() {
  const std::string missing = test::missing_programs({{"xwininfo", "x11-utils"}, {"xprop", "x11-utils"}});
  return missing.empty() ? missing : "the window finder cannot run: not installed: " + missing;
}

struct XWindow {
  std::string id;  // "0x…"
  int width = 0;
  int height = 0;
};

// What the finder saw: the windows, or why it could not look.
struct WindowSearch {
  std::vector<XWindow> found;
  std::string error;  // empty when the tools ran
  bool ok() const { return error.empty(); }
};

namespace x_windows_detail {

struct ToolRun {
  int status = -1;  // as waitpid gives it
  std::string out;
};

inline ToolRun run(const std::string& command) {
  ToolRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
  r.status = ::pclose(pipe);
  return r;
}

inline std::string ending(int status) {
  if (status == -1) return "not started";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace x_windows_detail

// Top-level windows titled exactly `title` that belong to process `pid`.
inline WindowSearch windows_of(pid_t pid, const std::string& title) {
  namespace d = x_windows_detail;
  WindowSearch search;
  const d::ToolRun tree = d::run("xwininfo -root -children 2>&1");
  if (tree.status != 0) {
    search.error = "xwininfo (package x11-utils) could not list the windows (" + d::ending(tree.status) + "): " + tree.out;
    return search;
  }
  const std::regex line(R"((0x[0-9a-f]+) \"([^\"]*)\".*?\s(\d+)x(\d+)[+-]\d+[+-]\d+)");
  std::istringstream lines(tree.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line) || m[2] != title) continue;
    // A window may be gone by the time it is asked about; a tool the shell cannot start
    // (126, 127) is another matter.
    const d::ToolRun prop = d::run("xprop -id " + m[1].str() + " _NET_WM_PID 2>&1");
    if (WIFEXITED(prop.status) && (WEXITSTATUS(prop.status) == 126 || WEXITSTATUS(prop.status) == 127)) {
      search.error = "xprop (package x11-utils) could not run (" + d::ending(prop.status) + "): " + prop.out;
      return search;
    }
    if (prop.out.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
    search.found.push_back(XWindow{m[1], std::stoi(m[3]), std::stoi(m[4])});
  }
  return search;
}

}  // namespace halvenor::testing
