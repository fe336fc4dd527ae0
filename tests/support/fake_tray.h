#pragma once
// A tray facility without a display: keeps the menu as a tree of items and
// records every icon change, so tests read the menu the user would see and
// click its items by id.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace quor::test {

// One visible row of a menu, flattened: submenu rows carry their children.
struct FakeMenuRow {
  std::string kind;  // "item", "check", "separator", "submenu"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::vector<FakeMenuRow> children;
};

class FakeTray : public shell::TrayFacility {
 public:
  Result<std::shared_ptr<shell::MenuItem>> new_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator) override;
  Result<std::shared_ptr<shell::MenuItem>> new_check_item(std::string id, std::string text, bool enabled,
                                                          bool checked) override;
  Result<std::shared_ptr<shell::MenuItem>> new_separator() override;
  Result<std::shared_ptr<shell::Submenu>> new_submenu(std::string id, std::string text, bool enabled,
                                                      std::vector<std::shared_ptr<shell::MenuItem>> items) override;
  Result<std::shared_ptr<shell::Menu>> new_menu(std::vector<std::shared_ptr<shell::MenuItem>> items) override;
  Result<std::shared_ptr<shell::TrayIcon>> new_tray(shell::TrayIconSpec spec) override;
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override;

  // The menu of the icon "main" as it stands.
  std::vector<FakeMenuRow> menu();
  // The row with this id anywhere in the menu.
  std::optional<FakeMenuRow> row(const std::string& id);
  // A click on a menu item, as the shell delivers it (call on the main thread).
  void click(const std::string& id);
  void tray_event(const shell::TrayEvent& e);
  // A status-icon host took the icon (true) or there is none (false).
  void panel(bool shown);

  struct IconState {
    shell::Image image;
    bool as_template = false;
    std::string tooltip;
  };
  IconState icon();
  // Every image set after creation, in order.
  std::vector<shell::Image> images();
  // Every picture the icon showed after creation, one per call that set its
  // image or its rendering: the image and whether it was drawn as a template.
  std::vector<std::pair<shell::Image, bool>> pictures() {
    std::lock_guard lk(mu);
    return pictures_;
  }
  const shell::TrayIconSpec& spec() const { return spec_; }

  // The next menu operation of this kind fails ("new_item", "append", ...).
  void fail_next(std::string op);
  Result<void> maybe_fail(const std::string& op);

  // Called after each tooltip change, outside the lock (tests that act mid-presentation).
  std::function<void(const std::string&)> on_tooltip;

  std::recursive_mutex mu;
  std::vector<shell::Image> images_;
  std::vector<std::pair<shell::Image, bool>> pictures_;
  IconState icon_;

 private:
  std::shared_ptr<shell::Menu> root_;
  shell::TrayIconSpec spec_;
  bool created_ = false;
  std::shared_ptr<shell::TrayIcon> icon_handle_;
  std::vector<std::string> failing_;
};

}  // namespace quor::test
