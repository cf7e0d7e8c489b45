#pragma once
// Child processes of the console. A child is started with posix_spawn, with the console's
// environment and working directory, inherits only its three standard streams (whatever
// else the console has open stays behind), and starts with the default handling of every
// signal the console changed (util/ignored_signals.hpp) and an empty signal mask.
// A child is stopped with SIGKILL sent to it alone, never to its process group, and reaped
// by its own pid.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::util {

enum class ChildStream {
  null,     // the null device
  pipe,     // a pipe whose console end is non-blocking and close-on-exec
  inherit,  // the console's own stream
};

struct ChildCommand {
  std::string program;                  // run as given, not searched in PATH
  std::vector<std::string> arguments;   // after the program name
  ChildStream input = ChildStream::null;
  ChildStream output = ChildStream::pipe;
  ChildStream error = ChildStream::null;
  // "NAME=value" entries set for the child on top of the console's own environment; an
  // entry replaces an inherited variable of the same name.
  std::vector<std::string> environment = {};
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never reaped is stopped, so that nothing is left behind.
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The wait status once reaped.
  int wait_status() const { return status_; }

  // The console's ends of the pipes (invalid when the stream is not a pipe or was taken).
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& error() { return error_; }

  // Asks without waiting whether the child has ended, reaping it when it has. The value is
  // the wait status, or absent while the child runs; a failure is the system's text.
  Result<std::optional<int>> try_wait();

 private:
  friend Result<Child> spawn_child(const ChildCommand& command);
  friend void stop_child(Child& child);
  Child() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

// Starts a child. A failure is the system's text alone ("No such file or directory (os
// error 2)"); the caller puts its own sentence before it.
Result<Child> spawn_child(const ChildCommand& command);

// Kills the child alone with SIGKILL unless it was already reaped, closes the console's end
// of its input, then waits for it by pid. Never fails.
void stop_child(Child& child);

// True when a wait status is a normal exit with code 0.
bool exited_successfully(int wait_status);

}  // namespace halvenor::util
