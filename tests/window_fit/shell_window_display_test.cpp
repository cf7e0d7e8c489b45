// Fitting a real, non-resizable GTK window under Xvfb: the size the window reports
// afterwards is the clamped height, and a window that would leave the work area moves up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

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

// What the window looked like after one of its configure events: the size and place the
// screen has given it, read as the event came.
struct Shape {
  shell::PhysicalSize inner;
  shell::PhysicalPosition outer_position;
  shell::PhysicalSize outer;
};

// The shapes the window's configure events showed, in order. The driving thread waits here
// for the screen to have taken a change, however long a loaded machine makes it.
class Configured {
 public:
  void add(const Shape& shape) {
    std::lock_guard lock(mutex_);
    shapes_.push_back(shape);
    changed_.notify_all();
  }
  // The latest shape once `ok` holds for it, or the latest (if any) when a minute passed
  // first: the minute only keeps a window that never gets there from hanging the test.
  template <class Ok>
  std::optional<Shape> wait_until(Ok ok) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !shapes_.empty() && ok(shapes_.back()); });
    if (shapes_.empty()) return std::nullopt;
    return shapes_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shape> shapes_;
};

void record_shape(shell::Window& window, Configured& configured) {
  auto inner = window.inner_size();
  auto position = window.outer_position();
  auto outer = window.outer_size();
  if (inner && position && outer) configured.add(Shape{*inner, *position, *outer});
}

constexpr std::uint32_t kWidth = 580;
// Each height asked for and the inner height the window must take; the last changes nothing.
const std::vector<std::pair<double, std::uint32_t>> kFits{{300.2, 301}, {5000, 720}, {100, 160}, {-10, 160}};
constexpr shell::PhysicalPosition kLow{50, 900};

void drive(const shell::App& app, Configured& configured, Seen& seen) {
  // On screen: its first configure event.
  if (!configured.wait_until([](const Shape&) { return true; })) {
    seen.failure = "the window never came on screen";
    return;
  }
  for (const auto& [height, expected] : kFits) {
    auto fitted = on_main(app, [app, height] {
      auto w = app.window("main");
      return w ? wf::fit_shell_window(*w, height) : halvenor::util::Status(halvenor::util::fail("no window"));
    });
    if (!fitted || !*fitted) {
      seen.failure = fitted ? fitted->error() : "lost";
      return;
    }
    // A fit that keeps the size has no event of its own; it is read after the move below.
    if (height == kFits.back().first) break;
    auto shape = configured.wait_until([h = expected](const Shape& s) { return s.inner.height == h; });
    if (shape) seen.sizes.emplace_back(height, shape->inner);
  }

  // Low on the screen, growing must lift the window so its bottom meets the work area's.
  // The move is asked for after the last fit, so the window has taken whatever that fit
  // changed once it stands at its new place.
  on_main(app, [app] { return app.window("main")->set_outer_position(kLow); });
  auto low = configured.wait_until(
      [](const Shape& s) { return s.outer_position.x == kLow.x && s.outer_position.y == kLow.y; });
  if (low) seen.sizes.emplace_back(kFits.back().first, low->inner);
  auto monitor = on_main(app, [app] { return app.window("main")->current_monitor(); });
  if (monitor && *monitor && (*monitor)->has_value()) seen.monitor = ***monitor;
  if (!seen.monitor) {
    seen.failure = "the window is on no monitor";
    return;
  }
  const std::int64_t bottom = seen.monitor->work_position.y + seen.monitor->work_size.height;
  on_main(app, [app] { return wf::fit_shell_window(*app.window("main"), 400); });
  auto lifted = configured.wait_until([bottom](const Shape& s) {
    return s.inner.height == 400 && s.outer_position.y + static_cast<std::int64_t>(s.outer.height) == bottom;
  });
  if (lifted) {
    seen.moved_to = lifted->outer_position;
    seen.outer_after_move = lifted->outer;
  }
}

TEST(FitShellWindow, RealNonResizableWindowFollows) {
  Seen seen;
  Configured configured;
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  shell::Builder builder;
  builder
      .on_window_event([&](const shell::App&, shell::Window& window, shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::Moved || event.kind == shell::WindowEventKind::Resized) {
          record_shape(window, configured);
        }
      })
      .setup([&](const shell::App& app) {
        app.runtime().spawn_blocking([app, &seen, &configured] {
          drive(app, configured, seen);
          app.exit(0);
        });
        return halvenor::util::Status();
      });
  auto built = builder.build(std::move(context.config));
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ((*built)->run([](const shell::App&, const shell::RunEvent&) {}), 0);
  ASSERT_EQ(seen.failure, "");

  ASSERT_EQ(seen.sizes.size(), kFits.size());
  for (std::size_t i = 0; i < kFits.size(); ++i) {
    EXPECT_EQ(seen.sizes[i].first, kFits[i].first);
    EXPECT_EQ(seen.sizes[i].second.width, kWidth) << seen.sizes[i].first;
    EXPECT_EQ(seen.sizes[i].second.height, kFits[i].second) << seen.sizes[i].first;
  }

  ASSERT_TRUE(seen.moved_to && seen.outer_after_move && seen.monitor);
  EXPECT_EQ(seen.moved_to->x, 50);
  const std::int64_t bottom = seen.monitor->work_position.y + seen.monitor->work_size.height;
  EXPECT_EQ(seen.moved_to->y + static_cast<std::int64_t>(seen.outer_after_move->height), bottom);
}

}  // namespace
