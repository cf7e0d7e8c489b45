// A console window showing the probe page, run as a process of its own by probe_test so that
// a second run is a real relaunch. It writes what the page reported as one JSON file.
//   shell_probe_window <report.json> [--portal | --frames]
// With --portal it first stands in for the desktop portal on the session bus, preferring a
// dark appearance, and switches to light once the page has reported. With --frames it shows
// the frame probe under a policy that lets frames load and run scripts, so that the shell's
// own gate is what stands between the frames and the commands, and records every call that
// reaches the console.
#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "context/context.hpp"
#include "shell/args.hpp"
#include "shell/builder.hpp"

// The two pages this process can show are defined outside this file. main picks one of them by
// whether --frames was given.
extern const halvenor::shell::EmbeddedAssets halvenor_probe_assets_table;
extern const halvenor::shell::EmbeddedAssets halvenor_frame_probe_assets_table;
namespace shell = halvenor::shell;
using nlohmann::json;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// The portal stand-in: its own connection, so the console talks to it over the bus.
struct Portal {
  // Null until start() has connected. switch_to() emits on it, so it may be called only after
  // start() has returned true.
  GDBusConnection* bus = nullptr;
  // What the Read handler answers with at the moment of the call, so a changed value shows in the
  // next answer without registering anything again.
  std::uint32_t scheme = 1;  // prefers dark

  // Registers the object before asking for the bus name, so that a client that finds the name also
  // finds something to answer it. Returns true only once this connection is the name's owner. The
  // method handler runs from the main context of the thread that called start(), so a Read is
  // answered only while that thread's loop turns.
  bool start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(error);
    // Opened by address because g_bus_get_sync would hand back the connection shared by the whole
    // process. The message bus flag makes GDBus register with the bus and receive the unique name
    // that the ownership check below compares.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return fail(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return fail(error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          // The & borrows both strings from params, so they are not freed here and hold only as
          // long as params does.
          g_variant_get(params, "(&s&s)", &ns, &key);
          // Only the colour scheme is known; a Read of any other setting gets the NotFound error.
          // That call completes the invocation, so the handler must return without a second
          // answer.
          if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
          }
          // Wrapped twice, as older portals answer.
          GVariant* inner = g_variant_new_variant(g_variant_new_uint32(static_cast<Portal*>(self)->scheme));
          // With scheme 1 the reply is a tuple holding a variant that holds a variant that holds
          // uint32 1. The new values are floating, so each outer one takes over the one inside it.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
        },
        nullptr, nullptr, {}};
    // This object is passed to the handler as self, so it must stay in place while the
    // registration lasts; main keeps it on its stack. The registration holds its own reference to
    // the interface description, so node can be released before the id is checked, on success and
    // failure alike.
    guint id = g_dbus_connection_register_object(bus, kPortalPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!id) return fail(error);
    // Another stand-in may hold the name for a moment: queue for it, within a bound.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) return fail(error);
    g_variant_unref(owned);
    // Flags of 0 in RequestName mean a taken name puts this connection in the queue, and the call
    // still succeeds. Ownership is therefore polled: 300 tries with 100 ms between them, about 30
    // seconds. A failed query counts as not ours yet.
    for (int i = 0; i < 300; ++i) {
      GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner",
                                                    g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      bool ours = false;
      if (owner) {
        const gchar* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        ours = g_strcmp0(name, g_dbus_connection_get_unique_name(bus)) == 0;
        g_variant_unref(owner);
      }
      if (ours) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The stored value changes first, so a client that reads again on hearing the signal gets the
  // new one. The signal wraps its value once, unlike the answer to Read.
  void switch_to(std::uint32_t value) {
    scheme = value;
    g_dbus_connection_emit_signal(bus, nullptr, kPortalPath, kSettings, "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(value)),
                                  nullptr);
    // Emitting only queues the message; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // Prints and frees the error, and returns false so that start() can end with it in one
  // statement.
  static bool fail(GError* error) {
    std::cerr << "portal stand-in: " << (error ? error->message : "failed") << "\n";
    if (error) g_error_free(error);
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out_path = argv[1];
  const bool with_portal = argc > 2 && std::strcmp(argv[2], "--portal") == 0;
  const bool frames = argc > 2 && std::strcmp(argv[2], "--frames") == 0;
  Portal portal;
  if (with_portal && !portal.start()) return 4;

  // Filled in by the command handler below. The probe entry stays null if the page never reports,
  // which the tests' is_object checks catch.
  json result = {{"probe", nullptr}, {"scheme_changes", json::array()}, {"calls", json::array()}};
  auto context = halvenor::context::inner(
      shell::AssetTable(frames ? &halvenor_frame_probe_assets_table : &halvenor_probe_assets_table));
  if (frames) {
    // Must be set before build() takes the config.
    context.config.content_security_policy =
        "default-src 'self'; script-src 'self' halvenor:; frame-src 'self' halvenor: data: blob:";
  }
  shell::Builder builder;
  // The notification facility's listener commands: a registered listener hears one action.
  builder.plugin(shell::Plugin{"notification", nullptr,
                               [](const shell::App& app, shell::Invoke call) {
                                 // Returning true claims the command, even when it was rejected;
                                 // false leaves it unhandled here.
                                 if (call.command == "plugin:notification|register_listener") {
                                   auto channel = shell::channel_arg(app, call, "handler");
                                   // Two cases are refused: the argument could not be read as a
                                   // channel, or it was absent.
                                   if (!channel || !channel->has_value()) {
                                     call.responder.reject("no channel");
                                   } else {
                                     (*channel)->send(json{{"event", call.args.value("event", "")}, {"id", 7}});
                                     call.responder.resolve(nullptr);
                                   }
                                   return true;
                                 }
                                 if (call.command == "plugin:notification|remove_listener") {
                                   call.responder.resolve(call.args.value("channelId", json()));
                                   return true;
                                 }
                                 return false;
                               },
                               nullptr});
  builder
      .invoke_handler([&](const shell::App& app, shell::Invoke call) {
        if (call.command != "sensor_request") return false;
        const json& request = call.args.at("request");
        const std::string action = request.value("action", "");
        // Every action gets the same null answer, given before the branches that may end the run.
        call.responder.resolve(nullptr);
        if (action == "frame-call") {
          // Recorded without the top: prefix, so a call that got through from a frame would break
          // the exact list the test expects.
          result["calls"].push_back(request.value("from", "?"));
        } else if (action == "top-call") {
          // For example, a when of shadow:before is recorded as top:shadow:before.
          result["calls"].push_back("top:" + request.value("when", "?"));
        } else if (action == "frames-report") {
          result["probe"] = request.at("report");
          app.exit(0);
        } else if (action == "probe") {
          result["probe"] = request.at("report");
          // Without the portal the report ends the run. With it, the switch to 2, light, keeps the
          // run going until the page reports that change.
          if (!with_portal) app.exit(0);
          else portal.switch_to(2);
        } else if (action == "scheme") {
          result["scheme_changes"].push_back(request.at("dark"));
          // A report of dark is recorded but does not end the run; only light does, so light is
          // the last entry when the run ends this way.
          if (with_portal && !request.at("dark").get<bool>()) app.exit(0);
        }
        return true;
      })
      .setup([](const shell::App& app) {
        app.runtime().spawn_blocking([app] {
          // Shorter than the 90 seconds probe_test waits, so a silent page ends in exit code 3
          // with a report written, before the parent kills the process group.
          std::this_thread::sleep_for(std::chrono::seconds(60));
          app.exit(3);
        });
        return halvenor::util::Status();
      });
  auto built = builder.build(std::move(context.config));
  if (!built) {
    std::cerr << built.error() << "\n";
    return 5;
  }
  int code = (*built)->run([](const shell::App&, const shell::RunEvent&) {});
  // Written whatever the exit code, once the loop has ended and the result is complete.
  std::ofstream(out_path) << result.dump();
  return code;
}
