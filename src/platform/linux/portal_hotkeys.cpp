/*
 * Turns the desktop's global shortcuts into key events for the key monitor. open connects to the
 * portal and routes its press and release reports to edge; bind then asks for one shortcut per
 * entry, with preferred_trigger spelling the wanted keys. edge looks the reported id up in the
 * entries and marks that binding's keys down or up. The entries are shared between bind and edge
 * under mu_.
 */
#include "platform/linux/portal_hotkeys.h"

#include <spdlog/spdlog.h>

#include "core/util/clock.h"

namespace quor::platform::portal {

std::string preferred_trigger(const hotkey::HotkeyBinding& binding) {
  const auto& keys = binding.keys();
  if (keys.size() == 1 && binding.is_single_modifier()) {
    static const std::vector<std::pair<std::string, std::string>> kSyms = {
        {"MetaLeft", "Super_L"},    {"MetaRight", "Super_R"}, {"ControlLeft", "Control_L"},
        {"ControlRight", "Control_R"}, {"AltLeft", "Alt_L"},   {"AltRight", "Alt_R"},
        {"ShiftLeft", "Shift_L"},   {"ShiftRight", "Shift_R"}};
    for (const auto& [token, sym] : kSyms)
      if (keys[0] == token) return sym;
  }
  std::string out;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += '+';
    out += part;
  };
  // Left and right variants give the same word here, so the side is lost: MetaRight with Digit5
  // becomes LOGO+5, and KeyD in its place gives LOGO+d.
  for (const auto& k : keys) {
    if (k.rfind("Meta", 0) == 0) add("LOGO");
    else if (k.rfind("Control", 0) == 0) add("CTRL");
    else if (k.rfind("Alt", 0) == 0) add("ALT");
    else if (k.rfind("Shift", 0) == 0) add("SHIFT");
  }
  // Keys come sorted by rank: modifiers first, then the one other key.
  for (const auto& k : keys) {
    if (k.rfind("Key", 0) == 0 && k.size() == 4) add(std::string(1, static_cast<char>(k[3] - 'A' + 'a')));
    else if (k.rfind("Digit", 0) == 0) add(k.substr(5));
    else if (k.size() >= 2 && k[0] == 'F' && std::isdigit(static_cast<unsigned char>(k[1]))) add(k);
  }
  return out;
}

std::unique_ptr<PortalHotkeys> PortalHotkeys::open(std::shared_ptr<DesktopPortal> portal, hotkey::KeyMonitor& monitor,
                                                   std::chrono::milliseconds dialog_timeout,
                                                   GlobalShortcuts::ChangeHandler on_change) {
  // The callback's raw pointer stays good when the unique_ptr is returned, as the object itself
  // does not move. Until bind fills entries_, edge finds no id and drops the report.
  std::unique_ptr<PortalHotkeys> self(new PortalHotkeys(monitor));
  auto* raw = self.get();
  auto shortcuts = GlobalShortcuts::open(
      std::move(portal), [raw](const std::string& id, bool pressed) { raw->edge(id, pressed); },
      [on_change = std::move(on_change)](const std::vector<BoundShortcut>& changed) {
        for (const auto& b : changed)
          spdlog::info("[hotkey-portal] the desktop now triggers {} with {}", b.id, b.trigger_description);
        if (on_change) on_change(changed);
      },
      dialog_timeout);
  if (!shortcuts.ok()) {
    spdlog::info("[hotkey-portal] no global shortcuts: {}", shortcuts.error());
    return nullptr;
  }
  self->shortcuts_ = std::move(shortcuts.value());
  return self;
}

Result<std::vector<BoundShortcut>> PortalHotkeys::bind(std::vector<HotkeyEntry> entries) {
  {
    std::lock_guard lock(mu_);
    // bound_ is false after a failed bind, so the same list is then tried again. Descriptions are
    // not compared: a change in the text alone does not bind anew.
    bool same = bound_ && entries.size() == entries_.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i)
      same = entries[i].id == entries_[i].id && entries[i].binding == entries_[i].binding;
    if (same) return shortcuts_->bound();
  }
  std::vector<ShortcutRequest> requests;
  for (const auto& e : entries) requests.push_back({e.id, e.description, preferred_trigger(e.binding)});
  // Keys held under the old list would never see their release.
  monitor_.clear_pressed();
  {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    bound_ = false;
  }
  // Called without mu_, which edge also takes, so reports can still be handled while the desktop
  // is asked. They are already matched against the new entries.
  auto bound = shortcuts_->bind(requests);
  if (!bound.ok()) return bound;
  std::lock_guard lock(mu_);
  bound_ = true;
  monitor_.set_active(true);
  return bound;
}

std::vector<BoundShortcut> PortalHotkeys::bound() const { return shortcuts_->bound(); }

void PortalHotkeys::edge(const std::string& id, bool pressed) {
  std::vector<std::uint16_t> codes;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.id == id) codes = e.binding.key_codes();
  }
  if (codes.empty()) return;
  // Kept for the poller with the time the desktop reported it, so that a
  // press and release between two polls still reach it.
  const Clock::TimePoint at = default_clock().now();
  if (pressed) {
    for (auto c : codes) monitor_.key_down(c, at);
  } else {
    // Released in reverse, so that codes pressed as 1, 2, 3 go up as 3, 2, 1, all with the same
    // time.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) monitor_.key_up(*it, at);
  }
}

}  // namespace quor::platform::portal
