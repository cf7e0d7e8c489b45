/*
 * Keeps GTK's dark-theme preference in step with the desktop portal's colour-scheme setting.
 * Starting returns at once; when the session bus arrives, the watch subscribes to changes and asks
 * for the current value, and both answers end in the same apply step. The callbacks hold a plain
 * pointer to the watch, so its destructor cancels pending steps and unsubscribes.
 */
#include "shell/gtk/colour_scheme.hpp"

#include <gtk/gtk.h>

namespace halvenor::shell::gtk {

namespace {
constexpr std::uint32_t kPrefersDark = 1;
constexpr std::uint32_t kPrefersLight = 2;
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";
constexpr int kReadTimeoutMs = 5000;
}  // namespace

// The loop owns one reference to v at a time, and a value it cannot unwrap leaves inner null and
// ends it. Four rounds just fit a reply holding 1 inside two variants: tuple, variant, variant,
// then the number.
std::optional<std::uint32_t> colour_scheme_value(GVariant* value) {
  GVariant* v = value ? g_variant_ref(value) : nullptr;
  // A tuple of one (a method reply), then variants inside variants.
  for (int depth = 0; v && depth < 4; ++depth) {
    GVariant* inner = nullptr;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      std::uint32_t scheme = g_variant_get_uint32(v);
      g_variant_unref(v);
      return scheme;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      inner = g_variant_get_variant(v);
    } else if (g_variant_is_container(v) && g_variant_n_children(v) == 1) {
      inner = g_variant_get_child_value(v, 0);
    }
    g_variant_unref(v);
    v = inner;
  }
  if (v) g_variant_unref(v);
  return std::nullopt;
}

std::optional<std::uint32_t> colour_scheme_change(GVariant* parameters) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return std::nullopt;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" lends strings that belong to parameters and must not be freed, while "v" hands over a
  // reference that is released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  std::optional<std::uint32_t> scheme;
  if (g_strcmp0(ns, kAppearanceNamespace) == 0 && g_strcmp0(key, kColourSchemeKey) == 0) {
    scheme = colour_scheme_value(value);
  }
  g_variant_unref(value);
  return scheme;
}

ColourSchemeWatch::ColourSchemeWatch() : cancellable_(g_cancellable_new()) {
  // Read before apply can overwrite the property, so the toolkit's own choice can be restored
  // later.
  g_object_get(gtk_settings_get_default(), kPreferDarkProperty, &initial_dark_, nullptr);
}

std::unique_ptr<ColourSchemeWatch> ColourSchemeWatch::start() {
  std::unique_ptr<ColourSchemeWatch> watch(new ColourSchemeWatch());
  g_bus_get(G_BUS_TYPE_SESSION, watch->cancellable_, on_bus, watch.get());
  return watch;
}

ColourSchemeWatch::~ColourSchemeWatch() {
  // Cancelled steps still call back, with an error, and touch nothing of this object.
  g_cancellable_cancel(cancellable_);
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  g_object_unref(cancellable_);
}

void ColourSchemeWatch::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // The error path leaves data alone, since a cancelled step may report here after the watch is
    // gone.
    g_error_free(error);
    return;  // no session bus (or cancelled): the toolkit's own choice stays
  }
  auto* self = static_cast<ColourSchemeWatch*>(data);
  self->bus_ = bus;
  // Subscribing before reading means a change made between the two is still seen. The namespace
  // argument filters on the signal's first string; the key is checked in colour_scheme_change.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_changed, self, nullptr);
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearanceNamespace, kColourSchemeKey), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, self->cancellable_, on_read, self);
}

void ColourSchemeWatch::on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    g_error_free(error);
    return;  // no portal, or it does not know the setting
  }
  auto scheme = colour_scheme_value(reply);
  g_variant_unref(reply);
  if (scheme) static_cast<ColourSchemeWatch*>(data)->apply(*scheme);
}

void ColourSchemeWatch::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
  if (auto scheme = colour_scheme_change(parameters)) static_cast<ColourSchemeWatch*>(data)->apply(*scheme);
}

void ColourSchemeWatch::apply(std::uint32_t scheme) {
  // 1 gives dark and 2 gives light; other values, such as 0, bring back the preference found at
  // construction.
  gboolean dark = scheme == kPrefersDark ? TRUE : scheme == kPrefersLight ? FALSE : initial_dark_;
  g_object_set(gtk_settings_get_default(), kPreferDarkProperty, dark, nullptr);
}

}  // namespace halvenor::shell::gtk
