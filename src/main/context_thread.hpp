#pragma once
// The application context is built on a thread of its own with a large stack: the generated
// context is big, and the main thread's stack is not ours to size.
#include <cstddef>
#include <functional>

#include "context/context.hpp"
#include "util/result.hpp"

namespace halvenor::main {

inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

inline constexpr const char* thread_failed_text = "unable to create thread with 8MiB stack";
inline constexpr const char* context_failed_text = "The generated application context failed during its creation.";

// Runs `build` on a new thread with `stack_size` bytes of stack, waits for it and gives its
// result. Fails when the thread cannot be started (with the system's error) or when `build`
// ends abnormally.
util::Result<context::Context> build_on_thread(std::function<context::Context()> build,
                                               std::size_t stack_size = context_stack_size);

}  // namespace halvenor::main
