/*
 * Answers whether the D-Bus status-icon watcher currently has a host registered, and runs a
 * callback when that may have changed. Creating a Watch starts an asynchronous proxy creation;
 * until it finishes, `available` is false. From then on, owner changes, property changes, signals
 * and the connection's closing all lead to `notify`, while `available` reads just the proxy's
 * cached property. `confirm` and `recheck` ask the watcher itself, blocking and non-blocking, and
 * store its answer in that cache. GLib callbacks hold weak pointers to the shared Impl, so one
 * that arrives after the Watch is gone does nothing to it.
 */
#include "platform/linux/tray_host/watch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

namespace halvenor::platform::menu_bar::tray_host {

// Unpacks a Properties.Get reply, which wraps the value in a variant: `(<true>,)` gives true,
// while a null reply, another reply type or a non-boolean such as `(<'x'>,)` gives no value. The
// caller keeps its reference to `reply`.
std::optional<bool> host_registered(GVariant* reply) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  std::optional<bool> out;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != FALSE;
  g_variant_unref(inner);
  return out;
}

struct Watch::Impl : std::enable_shared_from_this<Impl> {
  using Weak = std::weak_ptr<Impl>;

  std::function<void()> changed;
  std::chrono::milliseconds confirm_limit{kConfirmLimit};
  mutable std::mutex mutex;  // guards proxy; held only for short reads and the store
  GDBusProxy* proxy = nullptr;

  // Zero means not connected, which the destructor skips.
  gulong proxy_handlers[3] = {0, 0, 0};
  gulong closed_handler = 0;

  // The bus connection is shared and can outlive this object, so its "closed" handler has to be
  // removed explicitly, and before the unref, because the connection is reached through the proxy.
  // Each disconnect also frees that handler's Weak through `free_weak`.
  ~Impl() {
    if (proxy) {
      for (gulong h : proxy_handlers) {
        if (h) g_signal_handler_disconnect(proxy, h);
      }
      if (closed_handler) g_signal_handler_disconnect(g_dbus_proxy_get_connection(proxy), closed_handler);
      g_object_unref(proxy);
    }
  }

  static void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

  // Call it without holding `mutex`: the callback may well call `available`, which locks the same
  // non-recursive mutex.
  void notify() {
    if (changed) changed();
  }

  static void changed_for(gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->notify();
  }
  // The watcher's owner came or went.
  static void on_owner(GObject*, GParamSpec*, gpointer data) { changed_for(data); }
  static void on_properties(GDBusProxy*, GVariant*, GStrv, gpointer data) { changed_for(data); }
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { changed_for(data); }

  // The cache is updated before `notify`, so a callback that reads `available` already sees the
  // new state. Other signals leave without notifying.
  static void on_signal(GDBusProxy* proxy, gchar*, gchar* signal, GVariant*, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    // Watchers often announce a host only by signal; keep the cached property in step.
    if (g_strcmp0(signal, kHostRegistered) == 0) {
      g_dbus_proxy_set_cached_property(proxy, kHostProperty, g_variant_new_boolean(TRUE));
    } else if (g_strcmp0(signal, kHostUnregistered) == 0) {
      g_dbus_proxy_set_cached_property(proxy, kHostProperty, g_variant_new_boolean(FALSE));
    } else {
      return;
    }
    self->notify();
  }

  // Owns the Weak allocated by the constructor and frees it on every path. When the Watch died in
  // the meantime, the finished proxy is released here, as nobody else holds it.
  static void on_created(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
    auto self = weak->lock();
    if (!proxy) {
      g_error_free(error);
      if (self) self->notify();  // no retry: the answer stays false for this run
      return;
    }
    if (!self) {
      g_object_unref(proxy);
      return;
    }
    // Every connection gets a Weak of its own, because `free_weak` deletes it once per closure.
    gulong handlers[3] = {
        g_signal_connect_data(proxy, "notify::g-name-owner", G_CALLBACK(&Impl::on_owner),
                              new Weak(self), &Impl::free_weak, G_CONNECT_DEFAULT),
        g_signal_connect_data(proxy, "g-properties-changed", G_CALLBACK(&Impl::on_properties),
                              new Weak(self), &Impl::free_weak, G_CONNECT_DEFAULT),
        g_signal_connect_data(proxy, "g-signal", G_CALLBACK(&Impl::on_signal), new Weak(self),
                              &Impl::free_weak, G_CONNECT_DEFAULT),
    };
    // The connection is the process's shared session bus: its closing must not end us.
    GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    const gulong closed = g_signal_connect_data(connection, "closed", G_CALLBACK(&Impl::on_closed),
                                                new Weak(self), &Impl::free_weak, G_CONNECT_DEFAULT);
    {
      std::lock_guard lock(self->mutex);
      if (self->proxy) g_object_unref(self->proxy);
      self->proxy = proxy;
      std::copy(std::begin(handlers), std::end(handlers), self->proxy_handlers);
      self->closed_handler = closed;
    }
    self->notify();
  }

  // The proxy, with a reference of the caller's own, while it can reach a watcher.
  GDBusProxy* reachable_proxy() const {
    std::lock_guard lock(mutex);
    if (!proxy || g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy))) return nullptr;
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    if (!owner) return nullptr;
    g_free(owner);
    // The extra reference keeps the proxy alive after the mutex is released, so a D-Bus call never
    // runs under the lock. The caller must unref it.
    return G_DBUS_PROXY(g_object_ref(proxy));
  }

  static void ask(GDBusProxy* p, int timeout_ms, GAsyncReadyCallback done, gpointer data) {
    g_dbus_proxy_call(p, "org.freedesktop.DBus.Properties.Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty),
                      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, done, data);
  }

  // The answer of a Get reply, which this consumes.
  static std::optional<bool> answer_of(GVariant* reply) {
    if (!reply) return std::nullopt;
    const std::optional<bool> out = host_registered(reply);
    g_variant_unref(reply);
    return out;
  }

  // Keeps the watcher's answer in the cache; true when that moves `available`.
  bool keep(GDBusProxy* p, bool registered) {
    // `available` locks `mutex`, so this must run without it. Setting the cached property emits no
    // change signal, which is why callers notify themselves when this returns true.
    const bool before = available();
    g_dbus_proxy_set_cached_property(p, kHostProperty, g_variant_new_boolean(registered));
    return available() != before;
  }

  // Blocks the calling thread for up to `confirm_limit`. A failed or timed-out call returns false
  // but leaves the cache alone, so `available` may still say true afterwards.
  bool confirm() {
    GDBusProxy* p = reachable_proxy();
    if (!p) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        p, "org.freedesktop.DBus.Properties.Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(confirm_limit.count()), nullptr, &error);
    if (error) g_error_free(error);
    const auto registered = answer_of(reply);
    const bool moved = registered && keep(p, *registered);
    g_object_unref(p);
    if (moved) notify();
    return registered.value_or(false);
  }

  static void on_rechecked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (error) g_error_free(error);
    // Consumes the reply before the early return below, so it is released even when the Watch is
    // gone.
    const auto registered = answer_of(reply);
    auto self = weak->lock();
    if (!self || !registered) return;
    if (self->keep(G_DBUS_PROXY(source), *registered)) self->notify();
  }

  void recheck() {
    GDBusProxy* p = reachable_proxy();
    if (!p) return;
    // The pending call holds its own reference to the proxy, so ours can be dropped right away;
    // `on_rechecked` frees the Weak.
    ask(p, static_cast<int>(confirm_limit.count()), &Impl::on_rechecked, new Weak(weak_from_this()));
    g_object_unref(p);
  }

  bool available() const {
    std::lock_guard lock(mutex);
    if (!proxy) return false;
    if (g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy))) return false;
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    if (!owner) return false;
    g_free(owner);
    // Returns a new reference, or null while the property is not cached, which counts as no host.
    GVariant* value = g_dbus_proxy_get_cached_property(proxy, kHostProperty);
    if (!value) return false;
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return registered;
  }
};

Watch::Watch(std::function<void()> changed, std::chrono::milliseconds confirm_limit)
    : impl_(std::make_shared<Impl>()) {
  // Both fields are set before the creation starts, since `on_created` leads to `changed`.
  impl_->changed = std::move(changed);
  impl_->confirm_limit = confirm_limit;
  // Never start a watcher on the user's behalf; properties and signals are wanted.
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                           kWatcherName, kWatcherPath, kWatcherInterface, nullptr,
                           &Impl::on_created, new Impl::Weak(impl_));
}

Watch::~Watch() = default;

bool Watch::available() const { return impl_->available(); }

bool Watch::confirm() { return impl_->confirm(); }

void Watch::recheck() { impl_->recheck(); }

}  // namespace halvenor::platform::menu_bar::tray_host
