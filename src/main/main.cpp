// The console's entry point: the updater's own flags first, then the run mode, the
// application context, and the shell with everything the console registers in it.
#include <cstdio>
#include <optional>

#include "context/context.hpp"
#include "main/assembly.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"
#include "platform/linux/updater/updater.hpp"
#include "shell/builder.hpp"
#include "util/ignored_signals.hpp"

namespace updater = halvenor::platform::updater;
namespace main_ = halvenor::main;
namespace shell = halvenor::shell;

int main(int argc, char** argv) {
  // Writing to a child that has gone, or past a file-size limit, must be an error to handle,
  // not the end of the console.
  halvenor::util::ignore_console_signals();
  main_::clear_inspector_environment();

  const updater::Args args(argv, static_cast<std::size_t>(argc));
  if (std::optional<int> status = updater::native::early_command(args)) return *status;
  const updater::Mode mode = updater::Mode::from_args(args);

  auto built_context = main_::build_on_thread([] { return halvenor::context::inner(halvenor::context::page_assets()); });
  if (!built_context) {
    std::fprintf(stderr, "%s\n", built_context.error().c_str());
    return main_::start_failure_status;
  }
  halvenor::context::Context context = std::move(built_context).value();

  std::optional<shell::WindowConfig> main_window = main_::main_window_copy(context.config.windows);
  // The update modes run without any window; the copy above is kept for the setup hook.
  if (mode.is_update()) context.config.windows.clear();

  shell::Builder builder;
  main_::assemble(builder, std::move(main_window), mode);

  auto application = builder.build(std::move(context.config));
  if (!application) {
    std::fprintf(stderr, "%s: %s\n", main_::cannot_start_text, application.error().c_str());
    return main_::start_failure_status;
  }
  return (*application)->run(main_::run_event_callback());
}
