#pragma once
// Follows the desktop's light or dark preference as the desktop portal publishes it (the
// "color-scheme" setting of "org.freedesktop.appearance": 1 prefers dark, 2 prefers light,
// 0 no preference) through GTK's prefer-dark setting, from which the web view takes the
// page's prefers-color-scheme. Without a portal on the session bus nothing changes.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace halvenor::shell::gtk {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kColourSchemeKey = "color-scheme";

// The scheme number inside a portal answer (which older portals wrap in one more variant).
std::optional<std::uint32_t> colour_scheme_value(GVariant* value);
// The scheme number of a "SettingChanged" signal ("(ssv)"), when it is the colour scheme
// that changed.
std::optional<std::uint32_t> colour_scheme_change(GVariant* parameters);

class ColourSchemeWatch {
 public:
  // Starts watching; every bus step is asynchronous, so start-up never waits for the portal.
  // Runs on the main thread, whose main context delivers the answers.
  static std::unique_ptr<ColourSchemeWatch> start();
  ~ColourSchemeWatch();
  ColourSchemeWatch(const ColourSchemeWatch&) = delete;
  ColourSchemeWatch& operator=(const ColourSchemeWatch&) = delete;

 private:
  ColourSchemeWatch();
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self);
  void apply(std::uint32_t scheme);

  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  gboolean initial_dark_ = FALSE;  // the toolkit's own choice, kept for "no preference"
};

}  // namespace halvenor::shell::gtk
