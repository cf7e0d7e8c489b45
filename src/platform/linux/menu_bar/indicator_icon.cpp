#include "platform/linux/menu_bar/indicator_icon.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

extern const std::uint8_t halvenor_window_icon_rgba[];

namespace halvenor::platform::menu_bar {

namespace {

constexpr int kImageSize = 512;
constexpr const char* kImageDirName = "halvenor-desktop";
constexpr const char* kImageTemp = ".halvenor-menu-bar-XXXXXX";
constexpr const char* kEntryKey = "halvenor-menu-entry";

// The library's C interface, as far as it is used here.
using Indicator = void;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

struct Library {
  Indicator* (*create)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(Indicator*, int) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
  void (*set_title)(Indicator*, const char*) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon, const char* description) = nullptr;
};

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loaded once per process and never unloaded: GObject types cannot be unregistered.
const Library* load_library(const std::vector<std::string>& names) {
  static std::mutex mutex;
  static Library loaded;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return &loaded;
  for (const auto& name : names) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    Library lib;
    if (bind(handle, "app_indicator_new", lib.create) && bind(handle, "app_indicator_set_status", lib.set_status) &&
        bind(handle, "app_indicator_set_menu", lib.set_menu) && bind(handle, "app_indicator_set_title", lib.set_title) &&
        bind(handle, "app_indicator_set_icon_full", lib.set_icon_full)) {
      loaded = lib;
      done = true;
      return &loaded;
    }
    dlclose(handle);
  }
  return nullptr;
}

// What a menu item carries to its activation handler.
struct EntryData {
  std::shared_ptr<MenuActivated> on_activate;
  std::string id;
};

void on_item_activate(GtkMenuItem* item, gpointer) {
  auto* data = static_cast<EntryData*>(g_object_get_data(G_OBJECT(item), kEntryKey));
  if (data && data->on_activate && *data->on_activate) (*data->on_activate)(data->id);
}

void free_entry(gpointer p) { delete static_cast<EntryData*>(p); }

// Items switched off, by id, waiting for the next icon of that id to take them over. Main
// thread only; never destroyed, since the items live as long as the process.
std::map<std::string, Indicator*>& parked_items() {
  static auto* const items = new std::map<std::string, Indicator*>();
  return *items;
}

Indicator* take_parked(const std::string& id) {
  auto& items = parked_items();
  auto found = items.find(id);
  if (found == items.end()) return nullptr;
  Indicator* indicator = found->second;
  items.erase(found);
  return indicator;
}

void park(const std::string& id, Indicator* indicator) {
  Indicator*& slot = parked_items()[id];
  if (slot) g_object_unref(slot);
  slot = indicator;
}

class IndicatorIcon final : public StatusIcon {
 public:
  IndicatorIcon(const Library& lib, std::string id, Indicator* indicator, GtkWidget* menu, GtkWidget* status_item,
                std::filesystem::path hidden_image)
      : lib_(lib),
        id_(std::move(id)),
        indicator_(indicator),
        menu_(menu),
        status_item_(status_item),
        hidden_image_(std::move(hidden_image)) {}
  ~IndicatorIcon() override { remove(); }

  util::Status set_status_text(const std::string& text) override {
    if (!status_item_) return util::fail(kCannotCreateIcon);
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
    return {};
  }

  // As far as the icon can leave the desktop. The library has no call that unregisters an
  // item, and a watcher forgets one only when the bus name that registered it leaves the
  // bus, which ours (the process's shared connection) never does. A host keeps drawing the
  // last picture of an item that has gone from the bus, so the item stays and says so
  // itself: Passive, which hosts that follow the status hide; a blank picture for hosts
  // that draw every item whatever its status; and an empty menu. The next icon of this id
  // takes the item over.
  void remove() override {
    if (indicator_) {
      lib_.set_status(indicator_, kStatusPassive);
      lib_.set_icon_full(indicator_, hidden_image_.c_str(), "");
      park(id_, indicator_);
      indicator_ = nullptr;
    }
    if (menu_) {
      // Emptied at once; the library lets go of it when the item gets its next menu.
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
      status_item_ = nullptr;
    }
  }

 private:
  const Library& lib_;
  std::string id_;
  Indicator* indicator_;
  GtkWidget* menu_;
  GtkWidget* status_item_;
  std::filesystem::path hidden_image_;
};

std::filesystem::path default_image_dir() { return std::filesystem::path(g_get_user_runtime_dir()) / kImageDirName; }

// The directory must be ours alone: the desktop reads the image from it by name.
util::Status private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(kCannotStoreIconImage);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return util::fail(kCannotStoreIconImage);
  }
  return {};
}

// Writes `pixbuf` (taken over) as the PNG file `name` in the private directory `dir`.
util::Result<std::filesystem::path> write_png(const std::filesystem::path& dir, const char* name, GdkPixbuf* pixbuf) {
  if (auto ok = private_dir(dir); !ok) {
    g_object_unref(pixbuf);
    return ok.failure();
  }
  gchar* png = nullptr;
  gsize size = 0;
  const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return util::fail(kCannotStoreIconImage);

  std::string temp_name = (dir / kImageTemp).string();
  const std::filesystem::path path = dir / name;
  // A private file of a unique name, so two console processes never write into one.
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  const std::filesystem::path temp = temp_name;
  bool ok = fd >= 0;
  gsize done = 0;
  while (ok && done < size) {
    const ssize_t n = ::write(fd, png + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<gsize>(n);
  }
  g_free(png);
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    if (fd >= 0) ::unlink(temp.c_str());
    return util::fail(kCannotStoreIconImage);
  }
  return path;
}

// The picture of an item switched off: the mark's size, every pixel transparent.
util::Result<std::filesystem::path> write_hidden_image(const std::filesystem::path& dir) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kImageSize, kImageSize);
  if (!pixbuf) return util::fail(kCannotStoreIconImage);
  gdk_pixbuf_fill(pixbuf, 0);
  return write_png(dir, kHiddenImageFile, pixbuf);
}

}  // namespace

util::Result<std::filesystem::path> write_icon_image(const std::filesystem::path& dir) {
  return write_png(dir, kIconImageFile,
                   gdk_pixbuf_new_from_data(halvenor_window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, kImageSize,
                                            kImageSize, kImageSize * 4, nullptr, nullptr));
}

util::Result<std::unique_ptr<StatusIcon>> make_indicator_icon(const IconSpec& wanted, MenuActivated on_activate) {
  return make_indicator_icon(wanted, std::move(on_activate), IndicatorOptions{});
}

util::Result<std::unique_ptr<StatusIcon>> make_indicator_icon(const IconSpec& wanted, MenuActivated on_activate,
                                                              const IndicatorOptions& options) {
  const Library* lib = load_library(options.libraries);
  if (!lib) return util::fail(kNoIconLibrary);

  auto activate = std::make_shared<MenuActivated>(std::move(on_activate));
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* status_item = nullptr;
  for (const MenuEntry& entry : wanted.entries) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(item), kEntryKey, new EntryData{activate, entry.id}, free_entry);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
      if (!status_item) status_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  const std::filesystem::path dir = options.image_dir.empty() ? default_image_dir() : options.image_dir;
  auto image = write_icon_image(dir);
  auto hidden = image ? write_hidden_image(dir) : image;
  if (!image || !hidden) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return (image ? hidden : image).failure();
  }
  // An item switched off earlier is still on the bus: it comes back rather than a second
  // item of the same id.
  Indicator* indicator = take_parked(wanted.id);
  if (!indicator) indicator = lib->create(wanted.id.c_str(), image->c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return util::fail(kCannotCreateIcon);
  }
  // The library has no tooltip; its title and the icon's description are the nearest
  // things a panel shows on hover.
  lib->set_icon_full(indicator, image->c_str(), wanted.tooltip.c_str());
  lib->set_title(indicator, wanted.tooltip.c_str());
  lib->set_menu(indicator, GTK_MENU(menu));
  lib->set_status(indicator, kStatusActive);
  return std::unique_ptr<StatusIcon>(
      std::make_unique<IndicatorIcon>(*lib, wanted.id, indicator, menu, status_item, std::move(*hidden)));
}

}  // namespace halvenor::platform::menu_bar
