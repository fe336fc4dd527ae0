/*
 * Builds tray icons and their menus from GTK menu widgets and an AppIndicator. Facility makes the
 * items, menus and icons, and its main() carries calls from other threads to the main loop and
 * blocks the caller until the job has run or the tray is closed. Menus hold shared handles to
 * their items, and items hold references to their widgets. A click climbs from the activated
 * widget to the root menu, which carries the callback that Icon::create stored there. Once close()
 * has set its flag, work from other threads is refused and item widgets are no longer released.
 */
#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/panic.h"

namespace quor::shell::gtk {

namespace {

class Tray;

// Where an activation goes: the root menu of a tray carries it.
struct MenuRoot {
  // Empty until Icon::create fills it; on_activate drops clicks that find it empty.
  std::function<void(const std::string&)> on_menu_event;
};
constexpr const char* kRootKey = "quor-menu-root";
constexpr const char* kIdKey = "quor-item-id";

class Facility;

// Every GTK object below is touched on the main thread only.
class Item : public virtual MenuItem {
 public:
  Item(Facility& f, std::string id, GtkWidget* widget, bool check) : f_(f), id_(std::move(id)), widget_(widget), check_(check) {
    // Takes over the floating reference of the new widget, so the widget outlives its removal from
    // a menu. release() gives the reference back.
    g_object_ref_sink(widget_);
    // on_activate is static and gets just the widget, so the id travels on it as a copy that
    // GObject frees.
    g_object_set_data_full(G_OBJECT(widget_), kIdKey, g_strdup(id_.c_str()), g_free);
    if (GTK_IS_MENU_ITEM(widget_) && !GTK_IS_SEPARATOR_MENU_ITEM(widget_))
      handler_ = g_signal_connect(widget_, "activate", G_CALLBACK(on_activate), nullptr);
    gtk_widget_show(widget_);
  }
  ~Item() override;

  const std::string& id() const override { return id_; }
  Result<void> set_text(std::string_view text) override;
  Result<void> set_checked(bool checked) override;
  GtkWidget* widget() const { return widget_; }

 protected:
  static void on_activate(GtkMenuItem* item, gpointer) {
    // The root menu of this item tells which tray it belongs to.
    GtkWidget* w = GTK_WIDGET(item);
    MenuRoot* root = nullptr;
    // Goes from an item to the menu holding it, then to the item that menu hangs on. Submenus
    // carry no root key: for an item one level down, the first round finds nothing and moves to
    // the submenu's item, and the second finds the root menu. An item in no menu ends the climb
    // without a root.
    while (w && !root) {
      GtkWidget* parent = gtk_widget_get_parent(w);
      if (!parent) break;
      root = static_cast<MenuRoot*>(g_object_get_data(G_OBJECT(parent), kRootKey));
      w = GTK_IS_MENU(parent) ? gtk_menu_get_attach_widget(GTK_MENU(parent)) : parent;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (root && root->on_menu_event && id) {
      // This copy does not depend on the widget, which the callback may release.
      std::string sid = id;
      run_loop_job("main", [&] { root->on_menu_event(sid); });
    }
  }

  // A plain reference: the facility has to outlive its items, because their destructors call
  // release() on it.
  Facility& f_;
  std::string id_;
  GtkWidget* widget_;
  // Set for items built on a GtkCheckMenuItem; set_checked relies on it before casting the widget.
  bool check_;
  gulong handler_ = 0;
};

class SubmenuItem final : public Item, public Submenu {
 public:
  // Passing false for check makes set_checked on a submenu answer with an error.
  SubmenuItem(Facility& f, std::string id, GtkWidget* widget) : Item(f, std::move(id), widget, false) {
    menu_ = gtk_menu_new();
    // Attaching hands the menu to widget_, so menu_ is borrowed and needs no unref of its own. The
    // same attachment is the link on_activate follows upwards.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), menu_);
  }
  const std::string& id() const override { return Item::id(); }
  Result<void> set_text(std::string_view text) override { return Item::set_text(text); }
  Result<void> set_checked(bool checked) override { return Item::set_checked(checked); }
  Result<std::vector<std::shared_ptr<MenuItem>>> items() override;
  Result<void> remove(const std::shared_ptr<MenuItem>& item) override;
  Result<void> append(const std::shared_ptr<MenuItem>& item) override;
  void append_now(const std::shared_ptr<MenuItem>& item);

 private:
  GtkWidget* menu_;
  // Kept in the same order as the widgets in menu_; append_now and remove change both together.
  std::vector<std::shared_ptr<MenuItem>> children_;
};

class RootMenu final : public Menu {
 public:
  explicit RootMenu(std::vector<std::shared_ptr<MenuItem>> items) : children_(std::move(items)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    // A borrowed pointer into this object, set without a destroy function.
    g_object_set_data(G_OBJECT(menu_), kRootKey, &root_);
    // Item derives virtually from MenuItem, so a static_cast cannot go down to it.
    for (auto& c : children_) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), dynamic_cast<Item&>(*c).widget());
    gtk_widget_show(menu_);
  }
  ~RootMenu() override {
    // root_ goes away with this object while the widget can live on through another reference, so
    // the pointer is cleared first.
    g_object_set_data(G_OBJECT(menu_), kRootKey, nullptr);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkMenu* menu() const { return GTK_MENU(menu_); }
  MenuRoot root_;

 private:
  GtkWidget* menu_;
  std::vector<std::shared_ptr<MenuItem>> children_;
};

class Icon final : public TrayIcon {
 public:
  Icon(Facility& f, std::shared_ptr<RootMenu> menu, std::string id) : f_(f), menu_(std::move(menu)), id_(std::move(id)) {}
  ~Icon() override {
    if (indicator_) g_object_unref(indicator_);
  }
  Result<void> set_icon(const Image& image) override;
  Result<void> set_icon_as_template(bool as_template) override;
  Result<void> set_tooltip(std::string_view text) override;
  Result<void> set_icon_with_as_template(const Image& image, bool as_template) override;
  Result<void> create(const TrayIconSpec& spec);

 private:
  Result<void> show_current();
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    auto* icon = static_cast<Icon*>(self);
    if (connected) {
      spdlog::info("[shell] tray icon {} registered with the status-icon host", icon->id_);
    } else if (!icon->warned_) {
      // One warning per icon, however often a host comes and goes. The callback below still hears
      // of each change.
      icon->warned_ = true;
      spdlog::warn("[shell] no status-icon host on the session bus: the tray icon is not shown");
    }
    if (icon->on_panel_change_) run_thread_entry("main", [&] { icon->on_panel_change_(connected); });
  }

  Facility& f_;
  std::shared_ptr<RootMenu> menu_;
  std::string id_;
  AppIndicator* indicator_ = nullptr;
  // The picture as the caller gave it. show_current derives the displayed one from it each time,
  // so template_ can be switched back and forth without loss.
  Image image_;
  bool template_ = false;
  std::string tooltip_;
  std::string shown_name_;
  bool warned_ = false;
  std::function<void(bool)> on_panel_change_;
};

class Facility final : public IndicatorTray {
 public:
  explicit Facility(IndicatorTrayPorts ports) : ports_(std::move(ports)) {}

  // Runs fn on the main thread and hands back its result. A call already on that thread runs
  // directly, since queueing and waiting there would block the loop that has to run the job. fn
  // must return a Result, because a closed tray is reported through the same type.
  template <typename F>
  auto main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (ports_.on_main_thread()) return fn();
    if (closed_) return R(err("the tray is gone: the event loop has ended"));
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared pointer. The queued copy also keeps the task alive after the caller has given up
    // waiting.
    auto task = std::make_shared<std::packaged_task<R()>>([this, fn = std::move(fn)]() mutable -> R {
      if (closed_) return R(err("the tray is gone: the event loop has ended"));
      return fn();
    });
    auto fut = task->get_future();
    ports_.post_to_main([task] { (*task)(); });
    // Once the exit is under way the loop may never run the task: its main
    // thread can be waiting for a lock this caller holds. The task, if it
    // runs later, finds the tray closed and touches nothing of ours.
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (closed_) return R(err("the tray is gone: the event loop has ended"));
    return fut.get();
  }
  // Widgets are released on the main thread, whichever thread drops the last handle.
  void release(GtkWidget* w) {
    if (closed_) return;  // the process is ending: nothing may run GTK now
    if (ports_.on_main_thread()) {
      // Destroying takes the widget out of its menu; the unref then returns the reference taken in
      // Item's constructor.
      gtk_widget_destroy(w);
      g_object_unref(w);
      return;
    }
    // Captures the widget alone, because the item is already gone when this runs. Nobody waits for
    // it, so dropping a handle does not block on the main loop.
    ports_.post_to_main([w] {
      gtk_widget_destroy(w);
      g_object_unref(w);
    });
  }
  const std::string& icon_dir() const { return ports_.icon_dir; }
  // Made on first use. Its one caller is add_accelerator, which runs inside main(), so accel_
  // needs no lock.
  GtkAccelGroup* accel_group() {
    if (!accel_) accel_ = gtk_accel_group_new();
    return accel_;
  }

  // Waits for nothing itself; callers blocked in main() see the flag at their next 20 ms check.
  void close() override { closed_ = true; }

  Result<std::shared_ptr<MenuItem>> new_item(std::string id, std::string text, bool enabled,
                                             std::optional<std::string> accelerator) override {
    return main([&]() -> Result<std::shared_ptr<MenuItem>> {
      GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(w, enabled);
      auto item = std::make_shared<Item>(*this, std::move(id), w, false);
      // The item already owns the widget here, so a rejected accelerator releases it through the
      // item's destructor.
      if (accelerator) QUOR_TRY(add_accelerator(w, *accelerator));
      return std::shared_ptr<MenuItem>(item);
    });
  }
  Result<std::shared_ptr<MenuItem>> new_check_item(std::string id, std::string text, bool enabled,
                                                   bool checked) override {
    return main([&]() -> Result<std::shared_ptr<MenuItem>> {
      GtkWidget* w = gtk_check_menu_item_new_with_label(text.c_str());
      // Done before Item connects its handler, so the initial state is not reported as a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
      gtk_widget_set_sensitive(w, enabled);
      return std::shared_ptr<MenuItem>(std::make_shared<Item>(*this, std::move(id), w, true));
    });
  }
  Result<std::shared_ptr<MenuItem>> new_separator() override {
    return main([&]() -> Result<std::shared_ptr<MenuItem>> {
      return std::shared_ptr<MenuItem>(std::make_shared<Item>(*this, "", gtk_separator_menu_item_new(), false));
    });
  }
  Result<std::shared_ptr<Submenu>> new_submenu(std::string id, std::string text, bool enabled,
                                               std::vector<std::shared_ptr<MenuItem>> items) override {
    return main([&]() -> Result<std::shared_ptr<Submenu>> {
      GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(w, enabled);
      auto sub = std::make_shared<SubmenuItem>(*this, std::move(id), w);
      for (auto& i : items) {
        if (!dynamic_cast<Item*>(i.get())) return err("menu item of another shell");
        sub->append_now(i);
      }
      return std::shared_ptr<Submenu>(sub);
    });
  }
  Result<std::shared_ptr<Menu>> new_menu(std::vector<std::shared_ptr<MenuItem>> items) override {
    return main([&]() -> Result<std::shared_ptr<Menu>> {
      // Checked before building, since RootMenu's constructor casts by reference and would throw
      // partway through on a foreign item.
      for (auto& i : items)
        if (!dynamic_cast<Item*>(i.get())) return err("menu item of another shell");
      return std::shared_ptr<Menu>(std::make_shared<RootMenu>(std::move(items)));
    });
  }
  Result<std::shared_ptr<TrayIcon>> new_tray(TrayIconSpec spec) override {
    return main([&]() -> Result<std::shared_ptr<TrayIcon>> {
      // Taken inside the job and not around main(): a caller holding it while waiting would block
      // the job it waits for.
      std::lock_guard lk(mu_);
      if (icons_.count(spec.id)) return errf("a tray icon with the id {} exists already", spec.id);
      auto menu = std::dynamic_pointer_cast<RootMenu>(spec.menu);
      if (!menu) return err("a tray icon needs a menu of this shell");
      auto icon = std::make_shared<Icon>(*this, menu, spec.id);
      QUOR_TRY(icon->create(spec));
      // Stored after create has succeeded, so a failed attempt leaves the id free. Nothing removes
      // entries: the icon stays, and its id stays taken, for as long as the facility lives, even
      // when the caller drops its handle.
      icons_[spec.id] = icon;
      return std::shared_ptr<TrayIcon>(icon);
    });
  }
  // Reads the map under the lock and touches no GTK object, so it does not go through main().
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second;
  }

 private:
  Result<void> add_accelerator(GtkWidget* w, const std::string& spec) {
    GdkModifierType mods = GdkModifierType(0);
    std::string rest = spec;
    for (;;) {
      // "Ctrl+Shift+K" gives up "Ctrl", then "Shift", and leaves "K" as the key. "Ctrl++" gives up
      // "Ctrl" and leaves "+". Modifier names are compared with their exact case.
      auto plus = rest.find('+');
      // A "+" as the key itself ("Ctrl++") is the last character.
      if (plus == std::string::npos || plus + 1 == rest.size()) break;
      std::string m = rest.substr(0, plus);
      rest = rest.substr(plus + 1);
      if (m == "CmdOrCtrl" || m == "CommandOrControl" || m == "Ctrl" || m == "Control")
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
      else if (m == "Shift")
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
      else if (m == "Alt" || m == "Option")
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
      else if (m == "Super" || m == "Cmd" || m == "Command")
        mods = GdkModifierType(mods | GDK_SUPER_MASK);
      else
        return errf("unknown accelerator modifier {} in {}", m, spec);
    }
    guint key = 0;
    // Counts characters, not bytes, so a single non-ASCII letter also takes this branch.
    // Lower-casing makes "K" and "k" the same key, leaving Shift to the modifiers; longer text
    // such as "F5" is looked up as a GDK key name.
    if (g_utf8_strlen(rest.c_str(), -1) == 1)
      key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(rest.c_str())));
    else
      key = gdk_keyval_from_name(rest.c_str());
    if (key == 0 || key == GDK_KEY_VoidSymbol) return errf("unknown accelerator key in {}", spec);
    gtk_widget_add_accelerator(w, "activate", accel_group(), key, mods, GTK_ACCEL_VISIBLE);
    return ok();
  }

  IndicatorTrayPorts ports_;
  // Atomic because waiting threads poll it while another sets it; it is never cleared.
  std::atomic<bool> closed_{false};
  GtkAccelGroup* accel_ = nullptr;
  std::mutex mu_;
  // Guarded by mu_. Declared last so that it is destroyed first: dropping an icon can drop its
  // menu and items, whose destructors call release() and still need ports_ and closed_.
  std::map<std::string, std::shared_ptr<Icon>> icons_;
};

Item::~Item() {
  if (handler_) g_signal_handler_disconnect(widget_, handler_);
  f_.release(widget_);
}

Result<void> Item::set_text(std::string_view text) {
  // GTK needs a terminated string, which a string_view does not promise.
  std::string t(text);
  return f_.main([&]() -> Result<void> {
    if (!GTK_IS_MENU_ITEM(widget_) || GTK_IS_SEPARATOR_MENU_ITEM(widget_)) return err("a separator has no text");
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), t.c_str());
    return ok();
  });
}

Result<void> Item::set_checked(bool checked) {
  return f_.main([&]() -> Result<void> {
    if (!check_) return errf("menu item {} is not a check item", id_);
    // Setting the state programmatically would also "activate" the item,
    // which reads as the user's click.
    g_signal_handler_block(widget_, handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    g_signal_handler_unblock(widget_, handler_);
    return ok();
  });
}

Result<std::vector<std::shared_ptr<MenuItem>>> SubmenuItem::items() {
  // The caller gets a copy of the list, made on the main thread; later changes to the submenu do
  // not show in it.
  return f_.main([&]() -> Result<std::vector<std::shared_ptr<MenuItem>>> { return children_; });
}

Result<void> SubmenuItem::remove(const std::shared_ptr<MenuItem>& item) {
  return f_.main([&]() -> Result<void> {
    // Matches the handle, not the id, so another item with an equal id is not taken for it.
    auto it = std::find(children_.begin(), children_.end(), item);
    if (it == children_.end()) return errf("menu item {} is not in the submenu {}", item->id(), id_);
    // Drops the menu's reference to the widget; the item keeps its own and can be appended again.
    gtk_container_remove(GTK_CONTAINER(menu_), dynamic_cast<Item&>(*item).widget());
    children_.erase(it);
    return ok();
  });
}

Result<void> SubmenuItem::append(const std::shared_ptr<MenuItem>& item) {
  return f_.main([&]() -> Result<void> {
    auto* i = dynamic_cast<Item*>(item.get());
    if (!i) return err("menu item of another shell");
    // A widget has one parent at a time, so an item still sitting in a menu is refused.
    if (gtk_widget_get_parent(i->widget())) return errf("menu item {} is in a menu already", item->id());
    append_now(item);
    return ok();
  });
}

// Callers must be on the main thread and have checked that the item is an Item.
void SubmenuItem::append_now(const std::shared_ptr<MenuItem>& item) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), dynamic_cast<Item&>(*item).widget());
  children_.push_back(item);
}

// The result becomes part of the icon's file name, so changing the constants or the byte order
// would give the same picture a new file. Width and height go in first: a 2x1 and a 1x2 image with
// equal bytes differ in what is hashed.
std::uint64_t fnv1a(const Image& image) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(image.width >> s));
  for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(image.height >> s));
  for (auto b : image.rgba) mix(b);
  return h;
}

Result<void> Icon::create(const TrayIconSpec& spec) {
  image_ = spec.icon;
  template_ = spec.icon_as_template;
  tooltip_ = spec.tooltip;
  // The callback lives in the menu, not the icon: a second icon created over the same menu
  // replaces it for both.
  menu_->root_.on_menu_event = spec.on_menu_event;
  on_panel_change_ = spec.on_panel_change;
  // A status-icon host shows the menu on a click of its own choice and
  // reports no clicks on the icon: spec.on_tray_event is never called here.
  QUOR_TRY(fs::create_private_directories(f_.icon_dir()));
  indicator_ = app_indicator_new_with_path(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           f_.icon_dir().c_str());
  if (!indicator_) return err("the status icon could not be created");
  // Connected straight after creation, so an early change of the host connection reaches
  // on_connection.
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  QUOR_TRY(show_current());
  app_indicator_set_menu(indicator_, menu_->menu());
  // Comes last, so the icon turns active with its picture and menu in place, and a failure above
  // leaves it inactive.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

// Each distinct picture is one file, written once: hosts cache icons by name.
Result<void> Icon::show_current() {
  Image shown = template_ ? panel_variant_of_template(image_) : image_;
  // The pixbuf below trusts this length: 22x22 needs 22 * 22 * 4 = 1936 bytes. Widening the first
  // factor keeps the product out of 32-bit arithmetic.
  if (shown.width == 0 || shown.height == 0 || shown.rgba.size() != std::size_t(shown.width) * shown.height * 4)
    return err("invalid tray image");
  std::string name = fmt::format("{}-{:016x}", id_, fnv1a(shown));
  // An unchanged picture needs neither a file nor a message to the host.
  if (name == shown_name_) return ok();
  std::string path = f_.icon_dir() + "/" + name + ".png";
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    // Borrows the pixels of shown without copying, so it has to be released before shown goes out
    // of scope.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(shown.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(shown.width),
                                             int(shown.height), int(shown.width) * 4, nullptr, nullptr);
    gchar* buf = nullptr;
    gsize len = 0;
    GError* e = nullptr;
    bool saved = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &e, nullptr);
    g_object_unref(pb);
    if (!saved) {
      // Copied out before g_clear_error frees the message.
      std::string why = e ? e->message : "unknown error";
      g_clear_error(&e);
      return errf("tray image not encoded: {}", why);
    }
    auto written = fs::write_atomic(path, std::string_view(buf, len));
    // Freed before the result is checked, so a failed write does not leak the buffer.
    g_free(buf);
    QUOR_TRY(written);
  }
  // The host looks for this bare name in the folder given to the indicator in create, hence no
  // path or extension.
  app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
  // Recorded after everything succeeded, so a failed attempt is tried again at the next call.
  shown_name_ = name;
  return ok();
}

Result<void> Icon::set_icon(const Image& image) {
  return f_.main([&]() -> Result<void> {
    image_ = image;
    return show_current();
  });
}

Result<void> Icon::set_icon_as_template(bool as_template) {
  return f_.main([&]() -> Result<void> {
    template_ = as_template;
    return show_current();
  });
}

Result<void> Icon::set_icon_with_as_template(const Image& image, bool as_template) {
  return f_.main([&]() -> Result<void> {
    // Both values change before the single redraw; two separate setters would briefly show the new
    // picture with the old flag.
    image_ = image;
    template_ = as_template;
    return show_current();
  });
}

Result<void> Icon::set_tooltip(std::string_view text) {
  std::string t(text);
  return f_.main([&]() -> Result<void> {
    // An indicator has no tooltip of its own; hosts show its title there.
    tooltip_ = t;
    app_indicator_set_title(indicator_, tooltip_.c_str());
    return ok();
  });
}

}  // namespace

// The caller owns the facility and must keep it as long as any item or icon made by it is in use.
std::unique_ptr<IndicatorTray> make_indicator_tray(IndicatorTrayPorts ports) {
  return std::make_unique<Facility>(std::move(ports));
}

}  // namespace quor::shell::gtk
