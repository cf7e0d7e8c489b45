/*
 * Compares the ignored-signal masks Linux reports for this process and for a shell started through
 * spawn_child. The parent's mask is read after ignore_console_signals, and the child writes its
 * own to a temporary file that is read once it has ended. Signal handling is process-wide, so the
 * test saves both dispositions first and puts them back last.
 */
#include "util/ignored_signals.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/child_process.hpp"
#include "util/child_wait.hpp"

using namespace halvenor;

namespace {

// The ignored-signal mask of a process, from the "SigIgn:" line of its status file.
std::uint64_t ignored_mask(const std::string& status_text) {
  std::istringstream lines(status_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  // With no such line, as in an empty or missing report, each signal reads as ignored, so the
  // child's EXPECT_FALSE checks fail rather than pass unnoticed.
  return ~std::uint64_t{0};
}

// Signal n is bit n-1: SIGPIPE is 13 on Linux, so a mask of 0x1000 gives 1.
bool ignores(std::uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The console ignores the broken-pipe and file-size signals so that such writes fail instead
// of ending it; a child it starts begins with their default handling all the same.
TEST(IgnoredSignals, TheConsoleIgnoresThemAndItsChildrenStartWithTheDefaults) {
  struct sigaction pipe_before {}, size_before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &size_before), 0);
  util::ignore_console_signals();
  const std::uint64_t own = ignored_mask(read_text("/proc/self/status"));
  EXPECT_TRUE(ignores(own, SIGPIPE));
  EXPECT_TRUE(ignores(own, SIGXFSZ));

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/ignored-signals-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string report = pattern + "/status";
  util::ChildCommand command;
  command.program = "/bin/sh";
  // $$ is the shell's own process id, so the report describes the process spawn_child started.
  command.arguments = {"-c", "cat /proc/$$/status > '" + report + "'"};
  command.output = util::ChildStream::null;
  auto child = util::spawn_child(command);
  ASSERT_TRUE(child.ok()) << child.error();
  const util::UniqueFd exited = util::exit_descriptor(child->pid());
  ASSERT_TRUE(exited);
  pollfd ended{exited.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60000), 1) << "the child did not end";
  const auto status = child->try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  const std::uint64_t childs = ignored_mask(read_text(report));
  EXPECT_FALSE(ignores(childs, SIGPIPE));
  EXPECT_FALSE(ignores(childs, SIGXFSZ));

  ::unlink(report.c_str());
  ::rmdir(pattern.c_str());
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ::sigaction(SIGXFSZ, &size_before, nullptr);
}
