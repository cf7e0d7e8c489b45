/*
 * Sends notices to the session bus's notification service and turns its signals back into click
 * and close events. The first show starts an asynchronous bus connection and queues its notice;
 * on_bus then stores the connection, subscribes to both signals and sends the queue, and later
 * notices go straight to send. Each answer arrives in on_notified, which hands the new id or an
 * error to the caller's callback. The GLib callbacks reach the shared Impl through weak pointers,
 * so destroying the notifier does not wait for answers still under way.
 */
#include "notifications/desktop_notifier.hpp"

#include <gio/gio.h>

#include <vector>

namespace halvenor::notifications {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a click on the notice's body invokes.
constexpr const char* kDefaultActionLabel = "Open";

// GVariant strings must be valid UTF-8, so bad bytes are replaced before text reaches
// g_variant_new; valid text comes back unchanged.
std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

std::optional<NotifierSignal> read_signal(std::string_view name, GVariant* parameters) {
  if (!parameters) return std::nullopt;
  // The shape is checked first because g_variant_get requires a value that matches its format
  // string.
  if (name == kActionInvoked && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // &s borrows the text from parameters, so action must not be freed and is valid only while
    // parameters lives.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (g_strcmp0(action, kDefaultAction) != 0) return std::nullopt;
    return NotifierSignal{NotifierSignal::Kind::clicked, id};
  }
  if (name == kNotificationClosed && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    return NotifierSignal{NotifierSignal::Kind::closed, id};
  }
  return std::nullopt;
}

struct DbusNotifier::Impl : std::enable_shared_from_this<Impl> {
  struct Pending {
    std::string title;
    std::string body;
    std::function<void(util::Result<std::uint32_t>)> done;
  };

  NotifierEvents events;
  NotifierOptions options;
  GDBusConnection* bus = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  bool connecting = false;
  // Notices shown before the connection exists, in call order; on_bus either sends them or fails
  // them all.
  std::vector<Pending> waiting;

  ~Impl() {
    if (bus) {
      if (action_subscription) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
      if (closed_subscription) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
      g_object_unref(bus);
    }
  }

  // GLib callbacks hold a weak reference so that a late answer after the notifier is gone
  // does nothing.
  using Weak = std::weak_ptr<Impl>;
  static void free_weak(gpointer p) { delete static_cast<Weak*>(p); }

  void connect() {
    if (connecting) return;
    connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Impl::on_bus, new Weak(weak_from_this()));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    // This callback runs once per request, so it takes over the Weak made in connect and frees it
    // on every return.
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    auto self = weak->lock();
    if (!self) {
      if (connection) g_object_unref(connection);
      if (error) g_error_free(error);
      return;
    }
    self->connecting = false;
    // The queue is detached before any callback runs, since a done callback may call show again,
    // which appends to waiting and may start another connect.
    auto waiting = std::move(self->waiting);
    self->waiting.clear();
    // On failure bus stays null and connecting is already false, so the next show tries again.
    if (!connection) {
      g_error_free(error);
      for (auto& p : waiting) p.done(util::fail(kCannotNotify));
      return;
    }
    // The bus connection is shared with the rest of the process; its closing must never
    // end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    self->bus = connection;
    // Both subscriptions come before the queued notices are sent, so that a click on the first of
    // them is not missed. Each has its own Weak, kept for repeated signals and freed with the
    // subscription.
    self->action_subscription = g_dbus_connection_signal_subscribe(
        connection, kService, kInterface, kActionInvoked, kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, new Weak(self), &Impl::free_weak);
    self->closed_subscription = g_dbus_connection_signal_subscribe(
        connection, kService, kInterface, kNotificationClosed, kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, new Weak(self), &Impl::free_weak);
    for (auto& p : waiting) self->send(std::move(p));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    // The locked pointer keeps Impl alive while the event callback runs, even if that callback
    // destroys the notifier.
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    const std::optional<NotifierSignal> said = read_signal(signal ? signal : "", parameters);
    if (!said) return;
    const auto& event = said->kind == NotifierSignal::Kind::clicked ? self->events.clicked : self->events.closed;
    if (event) event(said->id);
  }

  struct CallData {
    Weak weak;
    std::function<void(util::Result<std::uint32_t>)> done;
  };

  void send(Pending p) {
    if (g_dbus_connection_is_closed(bus)) {
      p.done(util::fail(kCannotNotify));
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kDefaultActionLabel);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string app = valid_utf8(options.app_name);
    const std::string icon = valid_utf8(options.app_icon);
    const std::string title = valid_utf8(p.title);
    const std::string body = valid_utf8(p.body);
    // The 0 asks for a new notice rather than replacing one, and -1 leaves the expiry to the
    // service. g_variant_new consumes both builders, and the call takes over the floating args.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, icon.c_str(), title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(options.call_timeout.count()),
                           nullptr, &Impl::on_notified,
                           new CallData{weak_from_this(), std::move(p.done)});
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallData> call(static_cast<CallData*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Once the notifier is gone, the answer is discarded and done is not called.
    if (call->weak.expired()) {
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
      return;
    }
    if (!reply) {
      g_error_free(error);
      call->done(util::fail(kCannotNotify));
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    call->done(id);
  }
};

DbusNotifier::DbusNotifier(NotifierEvents events, NotifierOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->events = std::move(events);
  impl_->options = std::move(options);
}

DbusNotifier::~DbusNotifier() = default;

void DbusNotifier::show(const std::string& title, const std::string& body,
                        std::function<void(util::Result<std::uint32_t>)> done) {
  Impl::Pending p{title, body, std::move(done)};
  if (impl_->bus) {
    impl_->send(std::move(p));
    return;
  }
  impl_->waiting.push_back(std::move(p));
  impl_->connect();
}

}  // namespace halvenor::notifications
