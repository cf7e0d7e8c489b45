#pragma once
// The definition of one window the shell creates: what the application context configures
// and what the status icon keeps to create the "main" window again.
#include <string>

namespace halvenor::shell {

struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // path under the asset scheme's origin
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool focus = true;
  bool create_at_start = true;
  bool drag_drop = true;  // the shell swallows file drops instead of navigating to them
};

}  // namespace halvenor::shell
