#pragma once
// Fitting a window of the shell: the shell's window seen as a FitTarget.
#include "shell/window.hpp"
#include "util/result.hpp"
#include "window_fit/fit_window.hpp"

namespace halvenor::window_fit {

class ShellFitTarget final : public FitTarget {
 public:
  explicit ShellFitTarget(shell::Window& window) : window_(window) {}

  std::string label() const override;
  util::Result<double> scale_factor() override;
  util::Result<std::optional<Rect>> monitor_work_area() override;
  util::Result<Point> outer_position() override;
  util::Result<Size> outer_size() override;
  util::Result<Size> inner_size() override;
  util::Status move_to(Point physical) override;
  util::Status set_inner_size_logical(double width, double height) override;

 private:
  shell::Window& window_;
};

// `fit_window` for the page command on the main thread, with the calling window.
util::Status fit_shell_window(shell::Window& window, double height);

}  // namespace halvenor::window_fit
