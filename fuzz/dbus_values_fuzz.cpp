// Values from the session bus as the console reads them: the portal's colour scheme (a Read
// reply or a SettingChanged signal), the notification service's signals, and the status-icon
// watcher's answer to a property Get. The input is a type string, a line feed, and the value's
// serialised bytes, taken as untrusted. Each reader answers the same for the bytes as for
// their normal form; an answer is always found in the value where the reader's rules look
// for it, and values built the way the services build them read as what they carry.
#include <glib.h>

#include <functional>
#include <optional>
#include <set>

#include "fuzz_support.hpp"
#include "notifications/desktop_notifier.hpp"
#include "platform/linux/tray_host/watch.hpp"
#include "shell/gtk/colour_scheme.hpp"

namespace notifications = halvenor::notifications;
namespace tray_host = halvenor::platform::menu_bar::tray_host;
namespace gtk = halvenor::shell::gtk;
using halvenor::fuzz::require;

namespace {

// Owns the reference it is given, floating or not.
struct Value {
  GVariant* v = nullptr;
  explicit Value(GVariant* taken) : v(taken ? g_variant_take_ref(taken) : nullptr) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (v) g_variant_unref(v);
  }
  bool is(const char* type) const { return g_variant_is_of_type(v, G_VARIANT_TYPE(type)); }
  Value child(gsize i) const { return Value(g_variant_get_child_value(v, i)); }
  Value inner() const { return Value(g_variant_get_variant(v)); }
};

// Every 32-bit unsigned number in the value, down to twice the depth the reader looks.
void numbers_in(GVariant* v, std::set<std::uint32_t>& out, int depth = 0) {
  if (depth > 8) return;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    out.insert(g_variant_get_uint32(v));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    numbers_in(Value(g_variant_get_variant(v)).v, out, depth + 1);
  } else if (g_variant_is_container(v)) {
    const gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n && i < 64; ++i) numbers_in(Value(g_variant_get_child_value(v, i)).v, out, depth + 1);
  }
}

struct Answers {
  std::optional<std::uint32_t> scheme;
  std::optional<std::uint32_t> scheme_change;
  std::optional<notifications::NotifierSignal> action, closed, other;
  std::optional<bool> host;
  bool operator==(const Answers& o) const {
    auto same = [](const auto& a, const auto& b) {
      return a.has_value() == b.has_value() && (!a || (a->kind == b->kind && a->id == b->id));
    };
    return scheme == o.scheme && scheme_change == o.scheme_change && same(action, o.action) &&
           same(closed, o.closed) && same(other, o.other) && host == o.host;
  }
};

Answers read_all(GVariant* v) {
  return {gtk::colour_scheme_value(v),
          gtk::colour_scheme_change(v),
          notifications::read_signal(notifications::kActionInvoked, v),
          notifications::read_signal(notifications::kNotificationClosed, v),
          notifications::read_signal("ActionInvokedX", v),
          tray_host::host_registered(v)};
}

std::optional<std::uint32_t> scheme_of_portal_shape(const Value& value) {
  if (value.is("u")) return g_variant_get_uint32(value.v);
  if (!value.is("(v)")) return std::nullopt;
  const Value inner = value.child(0).inner();
  if (inner.is("u")) return g_variant_get_uint32(inner.v);
  if (!inner.is("v")) return std::nullopt;
  const Value innermost = inner.inner();
  if (innermost.is("u")) return g_variant_get_uint32(innermost.v);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvenor::fuzz::text_of(data, size);
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos || lf > 64) return 0;
  const std::string type_text(text.substr(0, lf));
  if (!g_variant_type_string_is_valid(type_text.c_str())) return 0;
  const GVariantType* type = G_VARIANT_TYPE(type_text.c_str());
  if (!g_variant_type_is_definite(type)) return 0;
  GBytes* bytes = g_bytes_new(data + lf + 1, size - lf - 1);
  const Value raw(g_variant_new_from_bytes(type, bytes, FALSE));
  g_bytes_unref(bytes);
  const Value value(g_variant_get_normal_form(raw.v));
  require(g_variant_is_normal_form(value.v));

  const Answers answers = read_all(value.v);
  require(read_all(raw.v) == answers);

  // Colour scheme: a number of the value, and the one of each shape a portal answers in.
  if (answers.scheme) {
    std::set<std::uint32_t> numbers;
    numbers_in(value.v, numbers);
    require(numbers.contains(*answers.scheme));
  }
  if (const auto shaped = scheme_of_portal_shape(value)) require(answers.scheme == shaped);
  // A change signal carries the scheme of its value, and only for the colour-scheme key.
  if (answers.scheme_change) {
    require(value.is("(ssv)"));
    require(g_strcmp0(g_variant_get_string(value.child(0).v, nullptr), gtk::kAppearanceNamespace) == 0);
    require(g_strcmp0(g_variant_get_string(value.child(1).v, nullptr), gtk::kColourSchemeKey) == 0);
    require(answers.scheme_change == gtk::colour_scheme_value(value.child(2).inner().v));
  }
  const Value change(g_variant_new("(ssv)", gtk::kAppearanceNamespace, gtk::kColourSchemeKey, value.v));
  require(gtk::colour_scheme_change(change.v) == gtk::colour_scheme_value(value.v));
  const Value other_key(g_variant_new("(ssv)", gtk::kAppearanceNamespace, "accent-color", value.v));
  require(!gtk::colour_scheme_change(other_key.v));

  // Notification signals: a click on the default action, or a closed notice, with its id.
  require(!answers.other);
  if (answers.action) {
    require(answers.action->kind == notifications::NotifierSignal::Kind::clicked && value.is("(us)"));
    require(answers.action->id == g_variant_get_uint32(value.child(0).v));
    require(g_strcmp0(g_variant_get_string(value.child(1).v, nullptr), notifications::kDefaultAction) == 0);
  } else if (value.is("(us)")) {
    require(g_strcmp0(g_variant_get_string(value.child(1).v, nullptr), notifications::kDefaultAction) != 0);
  }
  if (answers.closed) {
    require(answers.closed->kind == notifications::NotifierSignal::Kind::closed && value.is("(uu)"));
    require(answers.closed->id == g_variant_get_uint32(value.child(0).v));
  }
  require(answers.closed.has_value() == value.is("(uu)"));

  // The watcher's answer: the boolean inside "(v)", nothing else.
  const bool boolean_reply = value.is("(v)") && value.child(0).inner().is("b");
  require(answers.host.has_value() == boolean_reply);
  if (boolean_reply) require(*answers.host == (g_variant_get_boolean(value.child(0).inner().v) != FALSE));
  return 0;
}
