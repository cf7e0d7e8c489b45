#pragma once
// Waiting for a child process for a while at most, and leaving one that outlives the wait to
// be reaped when it ends, with no caller waiting for it and no zombie left behind.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::util {

// A descriptor that becomes readable when the child `pid` ends; invalid when the kernel has
// no process descriptors (an old kernel, a filter that refuses them).
UniqueFd exit_descriptor(pid_t pid);

// Waits up to `limit` for the child `pid` to end, reaping it when it does. The wait status,
// or nothing when the child still runs at the limit (it is left unreaped); a failure to wait
// is the system's text.
Result<std::optional<int>> wait_child_for(pid_t pid, std::chrono::milliseconds limit);

// Takes over a running child that no one waits for any more. One thread reaps every such
// child as it ends and stops when none is left. Never blocks.
void reap_when_ended(pid_t pid);

}  // namespace halvenor::util
