/*
 * Finds objects of one process by walking the AT-SPI tree down from the desktop, and can trigger
 * the action of a button found that way. Each query starts afresh: the application is picked by
 * process id, its cache is cleared, and a depth-first search compares role and name. Only the
 * process id is kept between calls. Functions that return an object hand over a reference, which
 * the caller puts in a Ref to have it dropped.
 */
#include "e2e/accessible_window.hpp"

#include <atspi/atspi.h>

namespace halvenor::testing {
namespace {

// Bounds the recursion in find: an object at depth 64 is still compared, but its children are not
// visited.
constexpr int kDepthLimit = 64;

// Frees what the library hands out, whatever the path out.
struct Ref {
  AtspiAccessible* p = nullptr;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  AtspiAccessible* release() {
    AtspiAccessible* a = p;
    p = nullptr;
    return a;
  }
};

// Copies the library's string and frees it; null becomes an empty string, so an object without a
// name matches an empty one.
std::string take(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The accessible application of process `pid`, with a reference, or null.
AtspiAccessible* application_of(pid_t pid) {
  Ref desktop(atspi_get_desktop(0));
  if (desktop.p == nullptr) return nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.p, nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.p, i, nullptr));
    if (app.p == nullptr) continue;
    GError* error = nullptr;
    const guint owner = atspi_accessible_get_process_id(app.p, &error);
    // An application that cannot report its process id is skipped, so it does not end the search
    // for the others.
    if (error != nullptr) {
      g_error_free(error);
      continue;
    }
    if (owner == static_cast<guint>(pid)) {
      // The page redraws parts of itself all the time: forget what was read before.
      atspi_accessible_clear_cache(app.p);
      return app.release();
    }
  }
  return nullptr;
}

// The first object below `node` with the role and name, with a reference, or null.
AtspiAccessible* find(AtspiAccessible* node, const std::string& role, const std::string& name, int depth) {
  if (take(atspi_accessible_get_role_name(node, nullptr)) == role &&
      take(atspi_accessible_get_name(node, nullptr)) == name) {
    // Takes a reference of its own, because the Ref holding this node in the calling frame drops
    // the other one on return.
    return static_cast<AtspiAccessible*>(g_object_ref(node));
  }
  if (depth >= kDepthLimit) return nullptr;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (child.p == nullptr) continue;
    if (AtspiAccessible* found = find(child.p, role, name, depth + 1)) return found;
  }
  return nullptr;
}

AtspiAccessible* find_in(pid_t pid, const std::string& role, const std::string& name) {
  Ref app(application_of(pid));
  return app.p != nullptr ? find(app.p, role, name, 0) : nullptr;
}

}  // namespace

AccessibleWindow::AccessibleWindow(pid_t pid) : pid_(pid) { atspi_init(); }

bool AccessibleWindow::shows(const std::string& role, const std::string& name) {
  Ref found(find_in(pid_, role, name));
  return found.p != nullptr;
}

bool AccessibleWindow::press(const std::string& name) {
  Ref button(find_in(pid_, "push button", name));
  if (button.p == nullptr) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(button.p);
  if (action == nullptr) return false;
  GError* error = nullptr;
  const gboolean done = atspi_action_do_action(action, 0, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(action);
  return done != FALSE;
}

}  // namespace halvenor::testing
