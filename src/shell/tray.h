#pragma once
// The shell's tray: one status icon per id with a menu of items that the
// core builds and then changes in place (texts, check marks, the items of a
// submenu). The GTK backend exports it as a StatusNotifierItem with its menu
// over dbusmenu; tests use a recording fake.
//
// Every operation may be called from any thread: the backend runs it on the
// main thread and the caller waits for it (at once on the main thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace quor::shell {

// 8-bit RGBA, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// A template image is drawn by the desktop in the panel's own foreground
// colour. Status panels here have no such rendering, and a dark glyph on a
// dark panel would vanish: the glyph keeps its alpha in black and gains a
// one-pixel light outline, so it reads on light and dark panels alike.
Image panel_variant_of_template(const Image& image);

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(std::string_view text) = 0;
  // Check items only; an error for the others.
  virtual Result<void> set_checked(bool checked) = 0;
};

class Submenu : public virtual MenuItem {
 public:
  virtual Result<std::vector<std::shared_ptr<MenuItem>>> items() = 0;
  virtual Result<void> remove(const std::shared_ptr<MenuItem>& item) = 0;
  virtual Result<void> append(const std::shared_ptr<MenuItem>& item) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Down;
};

struct TrayIconSpec {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::string tooltip;
  // All three run on the main thread.
  std::function<void(const TrayEvent&)> on_tray_event;
  std::function<void(const std::string& item_id)> on_menu_event;
  // Whether a status-icon host shows the icon: true once one took it, false
  // when there is none (or the one there went away).
  std::function<void(bool shown)> on_panel_change;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_icon(const Image& image) = 0;
  virtual Result<void> set_icon_as_template(bool as_template) = 0;
  virtual Result<void> set_tooltip(std::string_view text) = 0;
  // The image and its template rendering in one change, so that the panel is
  // handed one picture instead of one for each half. Kept after the others,
  // so that their slots stay where code built before it looks for them.
  virtual Result<void> set_icon_with_as_template(const Image& image, bool as_template) = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // `accelerator` in the "CmdOrCtrl+Q" form.
  virtual Result<std::shared_ptr<MenuItem>> new_item(std::string id, std::string text, bool enabled,
                                                     std::optional<std::string> accelerator = std::nullopt) = 0;
  virtual Result<std::shared_ptr<MenuItem>> new_check_item(std::string id, std::string text, bool enabled,
                                                           bool checked) = 0;
  virtual Result<std::shared_ptr<MenuItem>> new_separator() = 0;
  virtual Result<std::shared_ptr<Submenu>> new_submenu(std::string id, std::string text, bool enabled,
                                                       std::vector<std::shared_ptr<MenuItem>> items) = 0;
  virtual Result<std::shared_ptr<Menu>> new_menu(std::vector<std::shared_ptr<MenuItem>> items) = 0;
  // Creates and registers the icon; a second icon with the same id is refused.
  virtual Result<std::shared_ptr<TrayIcon>> new_tray(TrayIconSpec spec) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
};

}  // namespace quor::shell
