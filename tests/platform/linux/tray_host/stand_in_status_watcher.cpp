// A stand-in StatusNotifier watcher for tests: owns org.kde.StatusNotifierWatcher on the
// session bus and prints "ready" once it does. With "--host" a host is registered from the
// start. Lines on standard input:
//   host-on / host-off       change the host and announce it by signal only (as many
//                            desktop watchers do, without a property change)
//   props-on / props-off     change the host and announce it by PropertiesChanged only
//   quiet-on / quiet-off     change the host and tell nobody: only a read of the property
//                            shows it (the watcher Debian ships does this when its host
//                            goes away)
//   quit                     exit (the name goes away with the process)
// Each RegisterStatusNotifierItem call prints "item SENDER ARGUMENT".
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "<signal name='StatusNotifierHostUnregistered'/>"
    "</interface></node>";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

GDBusConnection* g_bus = nullptr;
GMainLoop* g_loop = nullptr;
// The one source of truth for the host: every input command sets it first, then announces it or
// not, and property reads answer from it.
bool g_host = false;
std::vector<std::string> g_items;

// Flushes after each line because standard output to a pipe is block-buffered; without it a test
// waiting for "ready" or "done" would hang.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Broadcasts to the whole bus, as no destination is given. The flush returns once the signal has
// been written out, so a "done" line printed afterwards cannot overtake it.
void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(g_bus, nullptr, kPath, kInterface, signal, args, nullptr);
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

// Sends the new value inside the signal and leaves the list of invalidated properties empty, so a
// listener can learn the state without reading it back.
void emit_host_property() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                        g_variant_new_boolean(g_host));
  g_dbus_connection_emit_signal(g_bus, nullptr, kPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* arg = nullptr;
  // Both declared methods take a single string, so one unpacking serves either branch. The pointer
  // borrows from params and must not be freed.
  g_variant_get(params, "(&s)", &arg);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    // An argument that is an object path is joined to the sender, anything else is dropped: ":1.7"
    // with "/Item" is kept as ":1.7/Item", but ":1.7" with "org.example.Item" as just ":1.7".
    const std::string item = std::string(sender) + (arg[0] == '/' ? arg : "");
    g_items.push_back(item);
    // The reply ends the caller's wait and uses up the invocation, so it is sent exactly once on
    // each branch.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit("StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
    say(std::string("item ") + sender + " " + arg);
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The interface declares three properties and two were answered above, so what is left is the
  // item list.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& i : g_items) g_variant_builder_add(&items, "s", i.c_str());
  return g_variant_builder_end(&items);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* raw = nullptr;
  // End of input or a read error ends the loop, so the process does not outlive a test that closes
  // its pipe without sending "quit".
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  // g_strstrip trims in place and returns the same pointer, so the copy must be made before raw is
  // freed.
  const std::string line = g_strstrip(raw);
  g_free(raw);
  if (line == "host-on" || line == "host-off") {
    g_host = line == "host-on";
    emit(g_host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
  } else if (line == "props-on" || line == "props-off") {
    g_host = line == "props-on";
    emit_host_property();
  } else if (line == "quiet-on" || line == "quiet-off") {
    g_host = line == "quiet-on";
  } else if (line == "quit") {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  // Acknowledges every line except "quit", unknown ones included, and only after the change and
  // its signal are out.
  say("done " + line);
  return G_SOURCE_CONTINUE;
}

void on_name(GDBusConnection*, const gchar*, gpointer) { say("ready"); }
// Also runs when the name cannot be had in the first place, for example because another watcher
// owns it; the test then reads "name-lost" where it expects "ready".
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  say("name-lost");
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0) g_host = true;
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
  // The object is registered before the name is requested, so whoever sees the name appear can
  // already call it.
  g_dbus_connection_register_object(g_bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_name, on_name_lost, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // The hang-up condition is watched too, so that a closed pipe wakes on_input and not only new
  // data.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_main_loop_run(g_loop);
  return 0;
}
