/*
 * Items, submenus and the icon handle hold a reference back to their FakeTray and do their work
 * under its mutex, so the tray must outlive them. Factory calls build the tree bottom up: items,
 * then a menu holding them, then new_tray, which stores menu, spec and icon state. From then on
 * menu() walks the live items and copies them into plain rows, while click, tray_event and panel
 * pass events to the callbacks kept in the spec. Those callbacks, like the tooltip hook, are
 * copied under the lock and run after it is released.
 */
#include "support/fake_tray.h"

#include <algorithm>

namespace quor::test {

namespace {

// MenuItem is a virtual base so that a class built on Item can share it with another base that
// also inherits it virtually. The language allows no static_cast down from a virtual base, which
// is why the row-building code uses dynamic_cast to get back to Item.
class Item : public virtual shell::MenuItem {
 public:
  Item(FakeTray& t, std::string kind, std::string id, std::string text, bool enabled, bool checked,
       std::optional<std::string> accel)
      : t_(t), kind_(std::move(kind)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled),
        checked_(checked), accel_(std::move(accel)) {}
  const std::string& id() const override { return id_; }
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lk(t_.mu);
    // The queued failure is checked first, so it is used up even by a call that the separator test
    // would have refused anyway.
    QUOR_TRY(t_.maybe_fail("set_text"));
    if (kind_ == "separator") return err("a separator has no text");
    text_ = std::string(text);
    return ok();
  }
  Result<void> set_checked(bool checked) override {
    std::lock_guard lk(t_.mu);
    QUOR_TRY(t_.maybe_fail("set_checked"));
    if (kind_ != "check") return errf("menu item {} is not a check item", id_);
    checked_ = checked;
    return ok();
  }
  // Takes no lock: FakeTray::menu already holds the mutex for the whole walk. It is virtual so
  // that Sub can add its children; here they stay empty.
  virtual FakeMenuRow row() const { return {kind_, id_, text_, enabled_, checked_, accel_, {}}; }

 protected:
  FakeTray& t_;
  std::string kind_, id_, text_;
  bool enabled_, checked_;
  std::optional<std::string> accel_;
};

class Sub final : public Item, public shell::Submenu {
 public:
  Sub(FakeTray& t, std::string id, std::string text, bool enabled, std::vector<std::shared_ptr<shell::MenuItem>> items)
      : Item(t, "submenu", std::move(id), std::move(text), enabled, false, std::nullopt), children_(std::move(items)) {}
  // Hands out a copy of the list, but the pointers in it are shared. Erasing from the copy leaves
  // the submenu alone, while set_text on one of its items shows up in the next menu().
  Result<std::vector<std::shared_ptr<shell::MenuItem>>> items() override {
    std::lock_guard lk(t_.mu);
    QUOR_TRY(t_.maybe_fail("items"));
    return children_;
  }
  Result<void> remove(const std::shared_ptr<shell::MenuItem>& item) override {
    std::lock_guard lk(t_.mu);
    QUOR_TRY(t_.maybe_fail("remove"));
    // Matches by pointer, not by id, and looks only at direct children. An item appended twice
    // loses its first entry only.
    auto it = std::find(children_.begin(), children_.end(), item);
    if (it == children_.end()) return err("not in this submenu");
    children_.erase(it);
    return ok();
  }
  Result<void> append(const std::shared_ptr<shell::MenuItem>& item) override {
    std::lock_guard lk(t_.mu);
    QUOR_TRY(t_.maybe_fail("append"));
    children_.push_back(item);
    return ok();
  }
  FakeMenuRow row() const override {
    FakeMenuRow r = Item::row();
    // Recurses through nested submenus by virtual call. The reference cast throws std::bad_cast
    // for an item that is not an Item, so only items made by a FakeTray belong here.
    for (const auto& c : children_) r.children.push_back(dynamic_cast<const Item&>(*c).row());
    return r;
  }

 private:
  std::vector<std::shared_ptr<shell::MenuItem>> children_;
};

// Keeps the top-level items in a public member because FakeTray::menu casts the stored menu to
// this type and reads them directly.
class Root final : public shell::Menu {
 public:
  explicit Root(std::vector<std::shared_ptr<shell::MenuItem>> items) : items_(std::move(items)) {}
  std::vector<std::shared_ptr<shell::MenuItem>> items_;
};

class Icon final : public shell::TrayIcon {
 public:
  explicit Icon(FakeTray& t) : t_(t) {}
  Result<void> set_icon(const shell::Image& image) override {
    std::lock_guard lk(t_.mu);
    t_.icon_.image = image;
    t_.images_.push_back(image);
    // The picture pairs the new image with the template flag already in force, so icon_ must be
    // updated before this line.
    t_.pictures_.push_back({t_.icon_.image, t_.icon_.as_template});
    return ok();
  }
  // Adds a picture but no image. With the flag false, set_icon(A) and then
  // set_icon_as_template(true) leave images [A] and pictures [(A, false), (A, true)].
  Result<void> set_icon_as_template(bool as_template) override {
    std::lock_guard lk(t_.mu);
    t_.icon_.as_template = as_template;
    t_.pictures_.push_back({t_.icon_.image, t_.icon_.as_template});
    return ok();
  }
  // Changes both values before recording, so the test sees one picture instead of an in-between
  // one with the new image and the old flag.
  Result<void> set_icon_with_as_template(const shell::Image& image, bool as_template) override {
    std::lock_guard lk(t_.mu);
    t_.icon_.image = image;
    t_.icon_.as_template = as_template;
    t_.images_.push_back(image);
    t_.pictures_.push_back({t_.icon_.image, t_.icon_.as_template});
    return ok();
  }
  Result<void> set_tooltip(std::string_view text) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(t_.mu);
      t_.icon_.tooltip = std::string(text);
      // Copied so the hook runs without the mutex; a hook that waits for another thread using this
      // tray would otherwise deadlock.
      hook = t_.on_tooltip;
    }
    if (hook) hook(std::string(text));
    return ok();
  }

 private:
  FakeTray& t_;
};

// Searches depth first in menu order and returns a copy of the first match, so a duplicate id
// hides later rows. An empty id finds the first row without one, such as a separator.
std::optional<FakeMenuRow> find_row(const std::vector<FakeMenuRow>& rows, const std::string& id) {
  for (const auto& r : rows) {
    if (r.id == id) return r;
    if (auto c = find_row(r.children, id)) return c;
  }
  return std::nullopt;
}

}  // namespace

// Expects the caller to hold mu. One queued entry fails one call and is then removed: after
// fail_next("append") twice, two appends fail and the third goes through. A name that no operation
// asks for just stays queued.
Result<void> FakeTray::maybe_fail(const std::string& op) {
  auto it = std::find(failing_.begin(), failing_.end(), op);
  if (it == failing_.end()) return ok();
  failing_.erase(it);
  return errf("{} failed", op);
}

void FakeTray::fail_next(std::string op) {
  std::lock_guard lk(mu);
  failing_.push_back(std::move(op));
}

Result<std::shared_ptr<shell::MenuItem>> FakeTray::new_item(std::string id, std::string text, bool enabled,
                                                            std::optional<std::string> accelerator) {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_item"));
  return std::shared_ptr<shell::MenuItem>(
      std::make_shared<Item>(*this, "item", std::move(id), std::move(text), enabled, false, std::move(accelerator)));
}

Result<std::shared_ptr<shell::MenuItem>> FakeTray::new_check_item(std::string id, std::string text, bool enabled,
                                                                  bool checked) {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_check_item"));
  return std::shared_ptr<shell::MenuItem>(
      std::make_shared<Item>(*this, "check", std::move(id), std::move(text), enabled, checked, std::nullopt));
}

Result<std::shared_ptr<shell::MenuItem>> FakeTray::new_separator() {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_separator"));
  return std::shared_ptr<shell::MenuItem>(std::make_shared<Item>(*this, "separator", "", "", true, false, std::nullopt));
}

Result<std::shared_ptr<shell::Submenu>> FakeTray::new_submenu(std::string id, std::string text, bool enabled,
                                                              std::vector<std::shared_ptr<shell::MenuItem>> items) {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_submenu"));
  return std::shared_ptr<shell::Submenu>(
      std::make_shared<Sub>(*this, std::move(id), std::move(text), enabled, std::move(items)));
}

Result<std::shared_ptr<shell::Menu>> FakeTray::new_menu(std::vector<std::shared_ptr<shell::MenuItem>> items) {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_menu"));
  return std::shared_ptr<shell::Menu>(std::make_shared<Root>(std::move(items)));
}

Result<std::shared_ptr<shell::TrayIcon>> FakeTray::new_tray(shell::TrayIconSpec spec) {
  std::lock_guard lk(mu);
  QUOR_TRY(maybe_fail("new_tray"));
  // One icon per FakeTray: after the first success a second call fails whatever its id.
  if (created_) return errf("a tray icon with the id {} exists already", spec.id);
  created_ = true;
  // Menu and icon state are copied out before spec is moved from below. The starting icon goes
  // into icon_ only, which keeps images_ and pictures_ limited to later changes.
  root_ = spec.menu;
  icon_ = {spec.icon, spec.icon_as_template, spec.tooltip};
  spec_ = std::move(spec);
  icon_handle_ = std::make_shared<Icon>(*this);
  return icon_handle_;
}

std::shared_ptr<shell::TrayIcon> FakeTray::tray_by_id(std::string_view id) {
  std::lock_guard lk(mu);
  // Gives null before new_tray has succeeded as well as for a different id.
  return created_ && spec_.id == id ? icon_handle_ : nullptr;
}

std::vector<FakeMenuRow> FakeTray::menu() {
  std::lock_guard lk(mu);
  std::vector<FakeMenuRow> rows;
  // The cast yields null when no menu is set, so the result is then an empty list. Rows are
  // rebuilt on each call and do not follow later changes.
  if (auto* r = dynamic_cast<Root*>(root_.get()))
    for (const auto& i : r->items_) rows.push_back(dynamic_cast<const Item&>(*i).row());
  return rows;
}

std::optional<FakeMenuRow> FakeTray::row(const std::string& id) { return find_row(menu(), id); }

// Passes the id straight to the handler without looking it up: the enabled flag is not consulted
// and a check item's state stays as it was. Before new_tray stores a spec with a handler, nothing
// happens.
void FakeTray::click(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lk(mu);
    handler = spec_.on_menu_event;
  }
  if (handler) handler(id);
}

void FakeTray::tray_event(const shell::TrayEvent& e) {
  std::function<void(const shell::TrayEvent&)> handler;
  {
    std::lock_guard lk(mu);
    handler = spec_.on_tray_event;
  }
  if (handler) handler(e);
}

FakeTray::IconState FakeTray::icon() {
  std::lock_guard lk(mu);
  return icon_;
}

std::vector<shell::Image> FakeTray::images() {
  std::lock_guard lk(mu);
  return images_;
}

}  // namespace quor::test

namespace quor::test {

// Follows click: the callback is copied under the lock and called outside it, and without one the
// call does nothing.
void FakeTray::panel(bool shown) {
  std::function<void(bool)> report;
  {
    std::lock_guard lk(mu);
    report = spec_.on_panel_change;
  }
  if (report) report(shown);
}

}  // namespace quor::test
