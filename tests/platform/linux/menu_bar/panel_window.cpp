/*
 * Walks the direct children of the root window in the order XQueryTree lists them and returns the
 * first that is viewable, wider than high and marked with the wanted process id. Each call opens
 * and closes a display connection of its own.
 */
#include "panel_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>

namespace halvenor::test {

namespace {

// A window that ends between two calls raises an X error; the default handler would end
// the test process, while the calls' own results already say enough.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool owned_by(Display* display, Window window, Atom pid_atom, pid_t host) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) !=
          Success ||
      data == nullptr) {
    return false;
  }
  // Xlib hands out 32-bit property items as unsigned longs, 8 bytes each on 64-bit Linux, so the
  // value is read as a long and then narrowed to pid_t.
  const bool ours = format == 32 && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == host;
  XFree(data);
  return ours;
}

}  // namespace

std::string panel_window(pid_t host) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  std::string found;
  // With only_if_exists set to True this gives None until some client has created the atom, and
  // then no window can carry the property.
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (pid_atom != None && XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found.empty(); ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.width <= a.height) continue;
      if (!owned_by(display, children[i], pid_atom, host)) continue;
      char id[32];
      std::snprintf(id, sizeof id, "0x%lx", children[i]);
      found = id;
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return found;
}

}  // namespace halvenor::test
