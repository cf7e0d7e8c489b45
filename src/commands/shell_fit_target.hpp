/*
 * Lets window fitting read and change a shell window through the FitTarget interface. The adapter
 * keeps no measurements of its own, so each answer comes from the window at the time of the call.
 */
#pragma once
// A shell window seen as what window fitting needs of it.
#include "shell/window.hpp"
#include "window_fit/fit_window.hpp"

namespace halvenor::commands {

class ShellFitTarget : public window_fit::FitTarget {
 public:
  explicit ShellFitTarget(shell::Window& window) : window_(window) {}

  std::string label() const override;
  util::Result<double> scale_factor() override;
  util::Result<std::optional<window_fit::Rect>> monitor_work_area() override;
  util::Result<window_fit::Point> outer_position() override;
  util::Result<window_fit::Size> outer_size() override;
  util::Result<window_fit::Size> inner_size() override;
  util::Status move_to(window_fit::Point physical) override;
  util::Status set_inner_size_logical(double width, double height) override;

 private:
  // Held by reference, not owned: the window must outlive this adapter.
  shell::Window& window_;
};

}  // namespace halvenor::commands
