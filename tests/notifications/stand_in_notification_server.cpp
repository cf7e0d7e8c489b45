// A stand-in desktop notification server for tests: owns org.freedesktop.Notifications on
// the session bus, prints "ready" once it owns the name and one line
// "notify {json}" per notice it is sent, and obeys lines on standard input:
//   click ID   emit ActionInvoked(ID, "default") then NotificationClosed(ID, 2)
//   close ID   emit NotificationClosed(ID, 3)
//   quit       exit
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls against this description before on_method runs, so the formats used
// to unpack arguments there must match the types declared here. Change both together.
const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// Set in main before the loop runs. The callbacks are registered without user data and reach the
// connection and the loop through these globals.
GDBusConnection* g_bus = nullptr;
GMainLoop* g_loop = nullptr;
// Starts at 1 because 0 in replaces_id means that no earlier notice is replaced.
guint32 g_next_id = 1;

// Broadcasts to whoever subscribed, since no destination is given, and takes over the floating
// args. The flush sends the signal out before the caller prints its confirmation, so a test that
// reads "clicked" knows the signal has left.
void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", signal, args, nullptr);
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

// Each branch answers its invocation exactly once; a caller left without a reply would wait until
// its timeout.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings point into params and must not be freed. The actions iterator and the hints
    // value belong to this function and are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    nlohmann::json record{{"app_name", app}, {"replaces_id", replaces}, {"app_icon", icon},
                          {"summary", summary}, {"body", body}, {"expire_timeout", timeout}};
    // Set explicitly so that a notice without actions prints an empty list.
    record["actions"] = nlohmann::json::array();
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) record["actions"].push_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    const guint32 id = g_next_id++;
    record["id"] = id;
    // dump() without an indent escapes line breaks inside strings, so a body of several lines
    // still gives one output line, which the reading side relies on.
    std::printf("notify %s\n", record.dump().c_str());
    // Output to a pipe is buffered in blocks. Without the flush the line could stay here while the
    // test waits for it.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (std::strcmp(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(params, "(u)", &id);
    // The method has no result, so the reply is empty. It goes out before the closing signal.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    // "^as" reads a C array up to its null entry, so the list must end with one.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // Of the four declared methods only GetServerInformation gets here. The strings are name,
    // vendor, version and protocol version.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  // End of input or an error stops the loop, so the server ends when the test closes the pipe,
  // even without "quit".
  if (g_io_channel_read_line(channel, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  guint32 id = 0;
  // The result is 1 only when both the word and a number were read: "click 7" gives id 7, a bare
  // "click" matches no branch and is ignored.
  if (std::sscanf(line, "click %u", &id) == 1) {
    // The click goes out before the close, because a client that forgets a notice once it is
    // closed could no longer match the click to it.
    emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    std::printf("clicked %u\n", id);
  } else if (std::sscanf(line, "close %u", &id) == 1) {
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    std::printf("closed %u\n", id);
  } else if (std::strncmp(line, "quit", 4) == 0) {
    g_main_loop_quit(g_loop);
  }
  std::fflush(stdout);
  // The line was allocated by the read and belongs to this function.
  g_free(line);
  return G_SOURCE_CONTINUE;
}

// Runs when the bus grants the name, not when it is asked for, so "ready" means that notices can
// be sent.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when the name cannot be had at all. Ending here lets the test read a reason instead
// of waiting for "ready".
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::printf("name-lost\n");
  std::fflush(stdout);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so the first call made after "ready"
  // already finds its handler.
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(g_bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_name, on_name_lost, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Hang-up is watched as well as data, so a closed input still wakes on_input and ends the loop.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_main_loop_run(g_loop);
  return 0;
}
