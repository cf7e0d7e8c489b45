/*
 * Reads and clicks a status icon's menu with blocking D-Bus calls, as a desktop panel would.
 * Panel's requests go through one private helper that turns a missing connection, an error or a
 * timeout into null, which the public methods pass on as an empty string, an empty list or false.
 * menu() first asks property() for the menu's path, and click() reads the menu afresh to find the
 * entry's id. Since the icon changes asynchronously, eventually() can repeat such a check until it
 * holds, while visible() asks the shell on its main thread.
 */
#pragma once
// A panel's side of the status icon for display tests: the icon's properties and menu read
// and clicked over D-Bus on a connection of the panel's own, and the window's visibility as
// the shell reports it.
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace halvenor::test {

using namespace std::chrono_literals;
namespace shell = halvenor::shell;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The defaults stand for properties missing from the reply: an entry that does not say otherwise
// is enabled and no separator.
struct Entry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// A panel's view of the icon: its properties and menu, read on a connection of its own.
class Panel {
 public:
  Panel(const std::string& address, std::string owner, std::string path)
      : owner_(std::move(owner)), path_(std::move(path)) {
    GError* error = nullptr;
    // A failed connection leaves bus_ null and raises nothing; later reads then come back empty.
    // The message bus flag makes the connection register with the bus and get a name of its own.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
  }
  ~Panel() {
    if (bus_) g_object_unref(bus_);
  }

  std::string property(const char* name) {
    GVariant* reply = call(path_, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, name));
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string out;
    // The "Menu" property is an object path and the others read as text are strings, so both types
    // are accepted. Any other type gives an empty string, the same as a failed call.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(inner, nullptr);
    }
    g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
  }

  std::vector<Entry> menu() {
    std::vector<Entry> out;
    const std::string menu_path = property("Menu");
    if (menu_path.empty()) return out;
    const gchar* no_props[] = {nullptr};
    // Asks for the tree from the root, id 0, at unlimited depth, -1; an empty name list means all
    // properties. In the reply, child 0 is the revision and child 1 the root entry, whose child 2
    // holds its entries. Only that top level is returned.
    GVariant* reply = call(menu_path, kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props));
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* text = nullptr;
      // "&s" points into props without copying, so the text must be copied into the entry before
      // props is released.
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      gboolean flag = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
      if (g_variant_lookup(props, "type", "&s", &text)) e.separator = std::string(text) == "separator";
      gboolean visible = TRUE;
      // A failed lookup leaves the value as it was, so an entry without "visible" counts as shown.
      // Hidden entries are left out, as a panel would not draw them.
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // Clicks the first entry with this label, even a disabled one. True means that the event call
  // was answered, not that its effect has happened yet.
  bool click(const std::string& label) {
    for (const Entry& e : menu()) {
      if (e.label != label) continue;
      GVariant* reply = call(property("Menu"), kMenuInterface, "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    GError* error = nullptr;
    // Blocks for up to 5 seconds. An icon served by the calling thread's own loop could not answer
    // meanwhile, and the call would time out. The caller owns the reply and must release it.
    GVariant* reply = g_dbus_connection_call_sync(bus_, owner_.c_str(), path.c_str(), interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  std::string path_;
};

template <class F>
inline bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so f runs at least once even with a limit of zero, and a
  // change during the last sleep still counts.
  return f();
}

// No value means that the main thread gave no answer, that there is no "main" window or that its
// visibility could not be read. A test must not take it for hidden.
inline std::optional<bool> visible(const shell::App& app) {
  auto v = app.run_on_main([app]() -> std::optional<bool> {
    auto w = app.window("main");
    if (!w) return std::nullopt;
    auto shown = w->is_visible();
    return shown ? std::optional<bool>(*shown) : std::nullopt;
  }).recv();
  return v ? *v : std::nullopt;
}

}  // namespace halvenor::test
