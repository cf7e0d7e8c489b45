// Fitting a real, non-resizable GTK window under Xvfb: the size the window reports
// afterwards is the clamped height, and a window that would leave the work area moves up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "context/context.hpp"
#include "shell/builder.hpp"
#include "window_fit/shell_window.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace shell = halvenor::shell;
namespace wf = halvenor::window_fit;

namespace {

struct Seen {
  std::vector<std::pair<double, shell::PhysicalSize>> sizes;  // asked height, inner size after
  std::optional<shell::PhysicalPosition> moved_to;
  std::optional<shell::PhysicalSize> outer_after_move;
  std::optional<shell::Monitor> monitor;
  std::string failure;
};

template <class F>
auto on_main(const shell::App& app, F f) {
  return app.run_on_main(std::move(f)).recv();
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

void drive(const shell::App& app, Seen& seen) {
  settle();
  for (double height : {300.2, 5000.0, 100.0, -10.0}) {
    auto fitted = on_main(app, [app, height] {
      auto w = app.window("main");
      return w ? wf::fit_shell_window(*w, height) : halvenor::util::Status(halvenor::util::fail("no window"));
    });
    if (!fitted || !*fitted) {
      seen.failure = fitted ? fitted->error() : "lost";
      return;
    }
    settle();
    auto size = on_main(app, [app] { return app.window("main")->inner_size(); });
    if (size && *size) seen.sizes.emplace_back(height, **size);
  }

  // Low on the screen, growing must lift the window so its bottom meets the work area's.
  on_main(app, [app] { return app.window("main")->set_outer_position({50, 900}); });
  settle();
  on_main(app, [app] { return wf::fit_shell_window(*app.window("main"), 400); });
  settle();
  on_main(app, [app, &seen] {
    auto w = app.window("main");
    if (auto p = w->outer_position(); p) seen.moved_to = *p;
    if (auto s = w->outer_size(); s) seen.outer_after_move = *s;
    if (auto m = w->current_monitor(); m && m->has_value()) seen.monitor = **m;
    return true;
  });
}

TEST(FitShellWindow, RealNonResizableWindowFollows) {
  Seen seen;
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  shell::Builder builder;
  builder.setup([&](const shell::App& app) {
    app.runtime().spawn_blocking([app, &seen] {
      drive(app, seen);
      app.exit(0);
    });
    return halvenor::util::Status();
  });
  auto built = builder.build(std::move(context.config));
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ((*built)->run([](const shell::App&, const shell::RunEvent&) {}), 0);
  ASSERT_EQ(seen.failure, "");

  const std::vector<std::pair<double, std::uint32_t>> expected{{300.2, 301}, {5000, 720}, {100, 160}, {-10, 160}};
  ASSERT_EQ(seen.sizes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen.sizes[i].second.width, 580u) << seen.sizes[i].first;
    EXPECT_EQ(seen.sizes[i].second.height, expected[i].second) << seen.sizes[i].first;
  }

  ASSERT_TRUE(seen.moved_to && seen.outer_after_move && seen.monitor);
  EXPECT_EQ(seen.moved_to->x, 50);
  const std::int64_t bottom = seen.monitor->work_position.y + seen.monitor->work_size.height;
  EXPECT_EQ(seen.moved_to->y + static_cast<std::int64_t>(seen.outer_after_move->height), bottom);
}

}  // namespace
