#pragma once
// The console's window as assistive technology sees it, through the desktop's accessibility
// bus: the page's headings and buttons by their names, and pressing a button the way a
// screen reader does, without pointer or keyboard focus (the test display has no window
// manager and its windows overlap).
#include <sys/types.h>

#include <string>

namespace halvenor::testing {

class AccessibleWindow {
 public:
  // `pid`: the console process whose accessible application is wanted.
  explicit AccessibleWindow(pid_t pid);

  // Whether an object with the role (as AT-SPI names it: "push button", "heading", …) and
  // exactly this name is shown now.
  bool shows(const std::string& role, const std::string& name);
  // Presses the button with exactly this name; false when there is none or it refused.
  bool press(const std::string& name);

 private:
  pid_t pid_;
};

}  // namespace halvenor::testing
