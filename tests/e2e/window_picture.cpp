#include "e2e/window_picture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

namespace halvenor::testing {

namespace {

// A window that ends between two calls raises an X error; the default handler would end
// the test process, while the calls' own results already say enough.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
  return shift;
}

}  // namespace

WindowCapture::WindowCapture(const std::string& window) {
  char* end = nullptr;
  window_ = std::strtoul(window.c_str(), &end, 16);
  if (end == window.c_str() || *end != '\0') return;
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  int event_base = 0;
  int error_base = 0;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return;
  }
  // Automatic redirection keeps the window on screen as before while its content is kept
  // whole in a pixmap of its own; it lasts as long as this connection.
  XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
  XSync(display, False);
  display_ = display;
}

WindowCapture::~WindowCapture() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<WindowPicture> WindowCapture::take() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window_, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  // Named afresh each time: a resize gives the window a new pixmap.
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, window_);
  XImage* image = XGetImage(display, pixmap, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  XFreePixmap(display, pixmap);
  XSync(display, False);
  if (image == nullptr) return std::nullopt;
  WindowPicture picture;
  picture.width = attributes.width;
  picture.height = attributes.height;
  picture.rgb.reserve(static_cast<std::size_t>(picture.width) * picture.height * 3);
  // An image of a pixmap carries no colour masks: they are the window's visual's.
  const unsigned long red_mask = attributes.visual->red_mask;
  const unsigned long green_mask = attributes.visual->green_mask;
  const unsigned long blue_mask = attributes.visual->blue_mask;
  const int red = shift_of(red_mask);
  const int green = shift_of(green_mask);
  const int blue = shift_of(blue_mask);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      picture.rgb.push_back(static_cast<char>((pixel & red_mask) >> red));
      picture.rgb.push_back(static_cast<char>((pixel & green_mask) >> green));
      picture.rgb.push_back(static_cast<char>((pixel & blue_mask) >> blue));
    }
  }
  XDestroyImage(image);
  return picture;
}

bool save_png(const WindowPicture& picture, const std::filesystem::path& path) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(picture.rgb.data()), GDK_COLORSPACE_RGB,
                                               FALSE, 8, picture.width, picture.height, picture.width * 3, nullptr,
                                               nullptr);
  if (pixbuf == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace halvenor::testing
