/*
 * Keeps a status icon in step with a stored choice and with the health lines passed to it.
 * initialize registers one shared State, builds the icon if the stored choice asks for it and
 * starts a detached thread that posts periodic work to the main thread. configure creates or
 * removes the icon, health and refresh change its status line, and menu choices come back through
 * on_menu_event. open_window lets go of the State mutex before it waits for the main thread,
 * because work running there takes the same mutex.
 */
#include "platform/linux/menu_bar/menu_bar.hpp"

#include <system_error>
#include <thread>

#include "platform/linux/menu_bar/indicator_icon.hpp"
#include "platform/linux/menu_bar/preferences.hpp"
#include "util/os_error.hpp"

namespace halvenor::platform::menu_bar {

using nlohmann::json;

namespace {

constexpr const char* kMainLabel = "main";
// The status line comes first because set_status_text changes the first entry. It and the quit
// note are disabled, so they only show text.
IconSpec icon_spec() {
  return IconSpec{
      kIconId,
      kTooltip,
      {
          MenuEntry{kStatusEntry, kCheckingSensor, false, false},
          MenuEntry{kOpenEntry, kOpenText, true, false},
          MenuEntry{"", "", false, true},
          MenuEntry{kQuitNoteEntry, kQuitNoteText, false, false},
          MenuEntry{kQuitEntry, kQuitText, true, false},
      },
  };
}

bool fresh(const State& state) {
  return state.options.now() - state.label_time < state.options.label_lifetime;
}

// Sets the status line when the icon is shown; nothing to do otherwise.
util::Status display(State& state, const std::string& text) {
  if (!state.icon) return {};
  return state.icon->set_status_text(text);
}

// The main-thread part of open_window: find or re-create the window and bring it forward.
util::Status bring_forward(const shell::App& app, const shell::WindowConfig& config) {
  shell::WindowPtr window = app.window(config.label);
  if (!window) {
    auto created = app.create_window(config);
    if (!created) return created.failure();
    window = *created;
  }
  // Each step must succeed before the next, so the page hears that it is visible only once the
  // window is restored, shown and focused.
  if (auto s = window->unminimize(); !s) return s;
  if (auto s = window->show(); !s) return s;
  if (auto s = window->set_focus(); !s) return s;
  return window->eval(kWindowShownScript);
}

void refresh_loop(shell::App app, std::chrono::milliseconds period) {
  // Sleeping first puts the first refresh one full period after the start. A refused post is the
  // loop's way out, since the thread is detached and nobody joins it.
  for (;;) {
    std::this_thread::sleep_for(period);
    if (!app.post([app] {
          refresh(app);
          tray_host::recheck(app);
        })) {
      return;
    }
  }
}

}  // namespace

bool valid_label(const std::string& label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(label.data());
  const std::size_t n = label.size();
  // Decodes one code point per round. For "…" (E2 80 A6) the lead byte gives 0x02, the next byte
  // makes it 0x80 and the last 0x2026, and i moves on by 3.
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are refused as lead bytes because they could only start overlong forms, so
      // two-byte sequences need no overlong check below.
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Comes before the continuation bytes are read, so a sequence cut off at the end of the label
    // is refused without reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Tests the decoded value, so a control character written in two bytes, such as C2 85
    // (U+0085), is caught too.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

util::Status initialize(const shell::App& app, const shell::WindowConfig& main_window) {
  return initialize(app, main_window, Options{});
}

util::Status initialize(const shell::App& app, const shell::WindowConfig& main_window, Options options) {
  // A repeated call succeeds without a second icon, host watch or thread.
  if (app.state<State>()) return {};
  auto dir = app.paths().config_dir();
  if (!dir) return dir.failure();

  auto state = std::make_shared<State>();
  state->window = main_window;
  state->preferences_path = *dir / kPreferencesFile;
  const bool show = read_show_preference(state->preferences_path);
  if (!options.make_icon) {
    options.make_icon = [](const IconSpec& wanted, MenuActivated on_activate) {
      return make_indicator_icon(wanted, std::move(on_activate));
    };
  }
  // The period and the host factory are taken out, and the clock is called, before options is
  // moved into the state.
  const auto period = options.refresh_period;
  auto watch_host = std::move(options.watch_host);
  state->label_time = options.now();
  state->options = std::move(options);
  if (!app.manage(state)) return {};

  tray_host::initialize(app, std::move(watch_host));
  // An icon that cannot be built leaves the console running without it; the stored
  // choice is kept for the next start.
  if (show) (void)configure(app, true, false);

  try {
    std::thread(refresh_loop, app, period).detach();
  } catch (const std::system_error& e) {
    return util::fail(util::thread_spawn_failed_text(e.code().value()));
  }
  return {};
}

util::Status configure(const shell::App& app, bool show, bool persist) {
  auto state = app.state<State>();
  if (!state) return util::fail(kCannotReadSetting);
  auto guard = state->mutex.lock();
  if (guard.poisoned()) return util::fail(kCannotReadSetting);

  // The new icon stays outside the state until the choice is saved. If saving fails it is taken
  // off the desktop again, and the state is left as it was.
  std::unique_ptr<StatusIcon> built;
  if (show && !state->icon) {
    auto made = state->options.make_icon(icon_spec(), [app](const std::string& id) { on_menu_event(app, id); });
    if (!made) return made.failure();
    built = std::move(*made);
  }
  if (persist) {
    if (!write_show_preference(state->preferences_path, show)) {
      if (built) built->remove();
      return util::fail(kCannotSaveSetting);
    }
  }
  if (built) {
    state->icon = std::move(built);
  } else if (!show && state->icon) {
    state->icon->remove();
    state->icon.reset();
  }
  // A new icon shows the page's last word at once rather than "Checking sensor…".
  if (fresh(*state)) {
    if (auto shown = display(*state, state->label); !shown) return shown;
  }
  return {};
}

util::Status open_window(const shell::App& app) {
  auto state = app.state<State>();
  if (!state) return util::fail(kNotInitialized);
  shell::WindowConfig config;
  {
    auto guard = state->mutex.lock();
    if (guard.poisoned()) return util::fail(kCannotReadWindowConfig);
    // Copied so that the mutex is free before the wait below. The main thread may itself want it
    // in refresh or enabled, and then neither side would move on.
    config = state->window;
  }
  // On the main thread this runs inline; elsewhere it waits for the main thread, which
  // never waits for this caller.
  auto done = app.run_on_main([app, config] { return bring_forward(app, config); }).recv();
  // The outer result tells whether the main thread answered at all, the inner one whether the
  // window came forward.
  if (!done) return util::fail(kLoopEnded);
  return *done;
}

void on_menu_event(const shell::App& app, const std::string& entry_id) {
  if (entry_id == kOpenEntry) {
    (void)open_window(app);
  } else if (entry_id == kQuitEntry) {
    app.exit(0);
  }
}

void on_window_event(const shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kMainLabel) return;
  // Without an icon the user would have no menu to bring a hidden window back, so the close goes
  // ahead.
  if (!enabled(app)) return;
  // The kind is looked at before the host because asking the watcher is a bus round trip,
  // and only a close request is worth one.
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (!tray_host::confirmed(app)) return;
  // The close is prevented only after a successful hide; otherwise the window would stay open and
  // the user's request would seem ignored.
  if (!window.hide()) return;
  event.prevent_close = true;
  if (auto main = app.window(kMainLabel)) (void)main->eval(kWindowHiddenScript);
}

util::Status health(const shell::App& app, const std::string& label, bool /*attention*/) {
  if (!valid_label(label)) return util::fail(kInvalidStatus);
  auto state = app.state<State>();
  if (!state) return util::fail(kCannotUpdateStatus);
  auto guard = state->mutex.lock();
  if (guard.poisoned()) return util::fail(kCannotUpdateStatus);
  // Shown first, so a line the icon refuses is not remembered. Without an icon display succeeds
  // and the line is still stored, ready for configure to show on a new icon while it is fresh.
  if (auto shown = display(*state, label); !shown) return shown;
  state->label = label;
  state->label_time = state->options.now();
  return {};
}

void refresh(const shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  auto guard = state->mutex.lock();
  if (guard.poisoned() || !state->icon) return;
  // The stored label is left alone; the next successful health call replaces it and renews its
  // time.
  if (!fresh(*state)) (void)display(*state, kStatusUnavailable);
  if (auto window = app.window(state->window.label)) (void)window->eval(kBackgroundStatusScript);
}

util::Result<json> settings(const shell::App& app, std::optional<bool> enabled_now) {
  if (enabled_now) {
    // The change comes first so that the answer below reports the state after it. A failed change
    // gives its error instead of the settings.
    if (auto changed = configure(app, *enabled_now, true); !changed) return changed.failure();
  }
  return json{{"available", tray_host::available(app)},
              {"enabled", enabled(app)},
              {"label", kSettingsLabel},
              {"supported", true}};
}

bool enabled(const shell::App& app) {
  auto state = app.state<State>();
  if (!state) return false;
  auto guard = state->mutex.lock();
  // A poisoned mutex counts as no icon, which makes on_window_event let the window close.
  return !guard.poisoned() && state->icon != nullptr;
}

}  // namespace halvenor::platform::menu_bar
