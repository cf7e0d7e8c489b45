/*
 * Checks how a requested content height becomes a window move and resize. A height is rounded up
 * and clamped, then a plan built from the window's geometry gives the final height and, when the
 * bottom edge would leave the work area, a new y. The plan is tested as plain arithmetic on
 * numbers. The whole path then runs against a fake window whose answers can be made to fail, which
 * shows the order: label, height, geometry, move, resize.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "window_fit/fit_plan.hpp"
#include "window_fit/fit_window.hpp"

namespace wf = halvenor::window_fit;
using halvenor::util::fail;

namespace {

// Rounding up comes with a clamp to 160 through 720, so 300.2 gives 301, while 159.01 and 5000
// land on the limits.
TEST(TargetHeight, RoundsUpAndClamps) {
  const struct {
    double wanted;
    double expected;
  } cases[] = {
      {300.2, 301}, {300.0, 300}, {100, 160}, {0, 160}, {-10, 160}, {159.01, 160},
      {5000, 720}, {719.5, 720}, {720.0001, 720}, {-0.0, 160},
  };
  for (const auto& c : cases) {
    auto t = wf::target_height(c.wanted);
    ASSERT_TRUE(t) << c.wanted;
    EXPECT_EQ(*t, c.expected) << c.wanted;
  }
  // Infinity is an error here, not a very large height to clamp to 720.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto t = wf::target_height(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Invalid window height.");
  }
}

// The frame is outer minus inner height, in physical pixels, while target and result are logical.
// Growing to 400 with a 37 pixel frame takes 437, so the top moves to 1080 - 437 = 643. On the
// short work area at scale 2, the frame is 74 and (700 - 74) / 2 leaves 313. At scale 1.5, 301
// takes 451.5 + 48 = 499.5, so y is 500.5, rounded to 501.
TEST(Plan, KeepsInsideWorkArea) {
  const struct {
    const char* name;
    double target;
    wf::Geometry g;  // scale, work_y, work_height, outer_y, outer_height, inner_height
    std::optional<std::int32_t> move;
    double height;
  } cases[] = {
      {"fits where it is", 300, {1, 0, 1080, 100, 264, 227}, std::nullopt, 300},
      {"grows past the bottom: moved up to meet it", 400, {1, 0, 1080, 900, 264, 227}, 643, 400},
      {"bottom edge exactly on the work area bottom", 400, {1, 0, 1080, 643, 264, 227}, std::nullopt, 400},
      {"work area shorter than frame plus target fills it", 720, {1, 30, 500, 200, 267, 227}, 30, 460},
      {"never above the work area top", 720, {1, 100, 700, 0, 267, 227}, 100, 660},
      {"frame larger than the work area gives no room", 300, {1, 0, 20, 5, 267, 227}, 0, 0},
      {"scale 2 doubles the content", 400, {2, 0, 2160, 100, 528, 454}, std::nullopt, 400},
      {"scale 2 on a short work area shrinks", 400, {2, 0, 700, 100, 528, 454}, 0, 313},
      {"inner taller than outer: no frame", 300, {1, 0, 1000, 900, 200, 227}, 700, 300},
      {"y rounds half away from zero", 301, {1.5, 0, 1000, 700, 300, 252}, 501, 301},
      {"negative y rounds half away from zero", 301, {1.5, -1000, 1000, 0, 300, 252}, -500, 301},
  };
  for (const auto& c : cases) {
    const wf::Plan p = wf::plan(c.target, c.g);
    EXPECT_EQ(p.move_to_y, c.move) << c.name;
    EXPECT_DOUBLE_EQ(p.height, c.height) << c.name;
  }
}

TEST(Plan, WithoutGeometryOnlySizes) {
  const wf::Plan p = wf::plan(301, std::nullopt);
  EXPECT_FALSE(p.move_to_y);
  EXPECT_EQ(p.height, 301);
}

// A window that answers from fields and records what it was asked to do.
struct FakeWindow : wf::FitTarget {
  std::string name = "main";
  halvenor::util::Result<double> scale = 1.0;
  halvenor::util::Result<std::optional<wf::Rect>> work = std::optional<wf::Rect>(wf::Rect{0, 0, 1920, 1080});
  // With these defaults a window at y 900 has room for 180 pixels including its 37 pixel frame, so
  // even the minimum height of 160 needs a move.
  halvenor::util::Result<wf::Point> position = wf::Point{40, 900};
  halvenor::util::Result<wf::Size> outer = wf::Size{580, 264};
  halvenor::util::Result<wf::Size> inner = wf::Size{580, 227};
  bool move_fails = false;
  bool resize_fails = false;
  int questions = 0;
  std::vector<wf::Point> moves;
  std::vector<std::pair<double, double>> sizes;

  std::string label() const override { return name; }
  halvenor::util::Result<double> scale_factor() override { ++questions; return scale; }
  halvenor::util::Result<std::optional<wf::Rect>> monitor_work_area() override { ++questions; return work; }
  halvenor::util::Result<wf::Point> outer_position() override { ++questions; return position; }
  halvenor::util::Result<wf::Size> outer_size() override { ++questions; return outer; }
  halvenor::util::Result<wf::Size> inner_size() override { ++questions; return inner; }
  halvenor::util::Status move_to(wf::Point p) override {
    // A refused call is not recorded, so the lists hold only the changes that were accepted.
    if (move_fails) return fail("no");
    moves.push_back(p);
    return {};
  }
  halvenor::util::Status set_inner_size_logical(double w, double h) override {
    if (resize_fails) return fail("no");
    sizes.emplace_back(w, h);
    return {};
  }
};

TEST(FitWindow, MovesUpKeepingXThenSizes) {
  FakeWindow w;
  ASSERT_TRUE(wf::fit_window(w, 399.5));
  ASSERT_EQ(w.moves.size(), 1u);
  EXPECT_EQ(w.moves[0].x, 40);
  EXPECT_EQ(w.moves[0].y, 1080 - 37 - 400);
  ASSERT_EQ(w.sizes.size(), 1u);
  EXPECT_EQ(w.sizes[0], std::make_pair(580.0, 400.0));
}

TEST(FitWindow, OtherWindowChangesNothing) {
  FakeWindow w;
  w.name = "about";
  auto s = wf::fit_window(w, 300);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Unknown application window.");
  // The label is checked before the window is asked anything.
  EXPECT_EQ(w.questions, 0);
  EXPECT_TRUE(w.sizes.empty());
}

TEST(FitWindow, InvalidHeightChangesNothing) {
  FakeWindow w;
  auto s = wf::fit_window(w, std::nan(""));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Invalid window height.");
  EXPECT_TRUE(w.sizes.empty());
}

TEST(FitWindow, MissingGeometrySizesWithoutMoving) {
  auto no_geometry = [](FakeWindow& w, int which) {
    switch (which) {
      case 0: w.scale = fail("x"); break;
      case 1: w.work = fail("x"); break;
      case 2: w.work = std::optional<wf::Rect>(); break;  // on no monitor
      case 3: w.position = fail("x"); break;
      case 4: w.outer = fail("x"); break;
      case 5: w.inner = fail("x"); break;
      // The query succeeds here, but a scale of zero counts as missing geometry too.
      case 6: w.scale = 0.0; break;
    }
  };
  for (int which = 0; which < 7; ++which) {
    FakeWindow w;
    no_geometry(w, which);
    // With full geometry 720 would force a move from y 900, so the empty move list shows that the
    // missing answer prevents it.
    ASSERT_TRUE(wf::fit_window(w, 5000)) << which;
    EXPECT_EQ(w.questions, 5) << which;  // every question asked
    EXPECT_TRUE(w.moves.empty()) << which;
    ASSERT_EQ(w.sizes.size(), 1u) << which;
    EXPECT_EQ(w.sizes[0], std::make_pair(580.0, 720.0)) << which;
  }
}

TEST(FitWindow, FailedMoveLeavesSize) {
  FakeWindow w;
  w.move_fails = true;
  auto s = wf::fit_window(w, 400);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Cannot move the window.");
  // The move comes first, and its failure ends the fit before any resize.
  EXPECT_TRUE(w.sizes.empty());
}

TEST(FitWindow, FailedResize) {
  FakeWindow w;
  w.resize_fails = true;
  auto s = wf::fit_window(w, 200);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Cannot resize the window.");
}

}  // namespace
