#pragma once
// Pictures of one X window's own content. The test display is shared by tests that run side
// by side and their windows lie on top of each other, so reading the screen would show
// whichever window is uppermost: the window is redirected off screen instead, and its own
// pixmap is read.
#include <filesystem>
#include <optional>
#include <string>

namespace halvenor::testing {

struct WindowPicture {
  int width = 0;
  int height = 0;
  std::string rgb;  // 8-bit red, green, blue triples, row by row
};

class WindowCapture {
 public:
  // `window`: the X id ("0x…").
  explicit WindowCapture(const std::string& window);
  ~WindowCapture();
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // The window as it is now; none when the display or the window is gone.
  std::optional<WindowPicture> take();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// Writes `picture` as a PNG file; false on failure.
bool save_png(const WindowPicture& picture, const std::filesystem::path& path);

}  // namespace halvenor::testing
