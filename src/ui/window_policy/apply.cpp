/*
 * Turns what the shell or a desktop reader reports into the plain values of the placement policy,
 * and sends the policy's answer back as a move. Through the shell, a window's monitors and pointer
 * become an Environment, place chooses a rectangle and move_to sends its corner; the desktop
 * reader path ends at the Environment. A read that fails or is incomplete yields nothing, and the
 * steps that depend on it are skipped, so a window is not moved on partial data.
 */
#include "ui/window_policy/apply.h"

#include <cmath>

namespace quor::window_policy {

namespace {

// Accepts integers and fractions alike. A value that is not an object, a missing key, another type
// and a non-finite number all give nothing, so callers need only one test.
std::optional<double> number(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<platform::MonitorArea> area_from_monitor(const json::Json& m) {
  auto x = number(m, "x"), y = number(m, "y"), w = number(m, "width"), h = number(m, "height");
  auto wx = number(m, "work_x"), wy = number(m, "work_y"), ww = number(m, "work_width"),
       wh = number(m, "work_height");
  // Frame and work area must be complete. Only the scale, taken as 1.0 when absent, and the name
  // may be missing.
  if (!x || !y || !w || !h || !wx || !wy || !ww || !wh) return std::nullopt;
  platform::MonitorArea a;
  a.frame = platform::ScreenRect{*x, *y, *w, *h};
  a.work_area = platform::ScreenRect{*wx, *wy, *ww, *wh};
  a.scale_factor = number(m, "scale_factor").value_or(1.0);
  // Calling find is fine here: the numbers above could not have been read unless m is an object.
  if (auto it = m.find("name"); it != m.end() && it->is_string()) a.name = it->get<std::string>();
  return a;
}

std::vector<Display> displays_of(const std::vector<platform::MonitorArea>& areas) {
  std::vector<Display> out;
  for (const auto& a : areas) out.push_back(display_from_area(a));
  return out;
}

}  // namespace

// The work area becomes the visible frame, which is what windows are kept inside. Only the name is
// filled in as identity, so two displays made here compare as the same one when their names are
// equal.
Display display_from_area(const platform::MonitorArea& a) {
  Display d;
  d.frame = Rect{a.frame.x, a.frame.y, a.frame.width, a.frame.height};
  d.visible_frame = Rect{a.work_area.x, a.work_area.y, a.work_area.width, a.work_area.height};
  d.scale_factor = a.scale_factor;
  d.identity.name = a.name;
  return d;
}

std::optional<std::vector<Display>> displays(platform::DesktopReader& reader) {
  auto areas = reader.monitors();
  // An empty list counts as a failed read, so a caller that gets a list can rely on at least one
  // display.
  if (!areas || areas->empty()) return std::nullopt;
  return displays_of(*areas);
}

std::optional<Environment> environment(platform::DesktopReader& reader) {
  auto ds = displays(reader);
  if (!ds) return std::nullopt;
  auto cursor = reader.pointer();
  if (!cursor) return std::nullopt;
  return Environment{std::move(*ds), Point{cursor->x, cursor->y}};
}

std::optional<std::vector<platform::MonitorArea>> monitor_areas(shell::AppHandle& app, std::string_view label) {
  auto r = app.window_command(label, "monitors", json::Json::object());
  if (!r || !r.value().is_array() || r.value().empty()) return std::nullopt;
  std::vector<platform::MonitorArea> out;
  for (const auto& m : r.value()) {
    auto a = area_from_monitor(m);
    // One bad record rejects the whole list. If the second of three monitors lacks "work_width"
    // the answer is nothing, not two monitors, since a shortened list could send a window to the
    // wrong display.
    if (!a) return std::nullopt;
    out.push_back(std::move(*a));
  }
  return out;
}

std::optional<std::vector<Display>> displays(shell::AppHandle& app, std::string_view label) {
  auto areas = monitor_areas(app, label);
  if (!areas) return std::nullopt;
  return displays_of(*areas);
}

std::optional<Point> cursor_point(shell::AppHandle& app, std::string_view label) {
  auto r = app.window_command(label, "cursor_position", json::Json::object());
  if (!r) return std::nullopt;
  // A reply that is not an object needs no test of its own, because number answers nothing for it.
  auto x = number(r.value(), "x"), y = number(r.value(), "y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

std::optional<Rect> window_frame(shell::AppHandle& app, std::string_view label) {
  auto r = app.window_command(label, "frame", json::Json::object());
  if (!r) return std::nullopt;
  const auto& v = r.value();
  auto x = number(v, "x"), y = number(v, "y"), w = number(v, "width"), h = number(v, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::optional<Environment> environment(shell::AppHandle& app, std::string_view label) {
  auto ds = displays(app, label);
  if (!ds) return std::nullopt;
  auto cursor = cursor_point(app, label);
  if (!cursor) return std::nullopt;
  return Environment{std::move(*ds), *cursor};
}

namespace {
// Sends only the corner. The rectangle's width and height are not applied, so the window keeps its
// size.
bool move_to(shell::AppHandle& app, std::string_view label, const Rect& r) {
  return app.window_command(label, "set_position", json::Json{{"x", r.x}, {"y", r.y}}).ok();
}
}  // namespace

std::optional<Rect> place_and_apply(shell::AppHandle& app, std::string_view label, const PlacementIntent& intent) {
  auto env = environment(app, label);
  if (!env) return std::nullopt;
  auto placed = place(*env, intent);
  // The rectangle returned is the one asked for; the frame is not read again after the move.
  if (!placed || !move_to(app, label, *placed)) return std::nullopt;
  return placed;
}

bool place_regular_window(shell::AppHandle& app, std::string_view label, bool beside_privacy_list) {
  auto frame = window_frame(app, label);
  if (!frame) return false;
  // The current frame serves twice: its size is kept, and its corner is the position the policy
  // tries to preserve.
  const Size size{frame->width, frame->height};
  // A label other than "onboarding" is placed as the main window, and beside_privacy_list then has
  // no effect.
  const PlacementIntent intent = label == "onboarding" ? PlacementIntent(intent::Onboarding{frame, size, beside_privacy_list})
                                                       : PlacementIntent(intent::Main{frame, size});
  return place_and_apply(app, label, intent).has_value();
}

bool pointer_on_window(shell::AppHandle& app, std::string_view label) {
  auto frame = window_frame(app, label);
  // The pointer is read only once the frame is known. A cursor value therefore implies a frame,
  // which makes the dereference below valid.
  auto cursor = frame ? cursor_point(app, label) : std::nullopt;
  return cursor && frame->encloses(*cursor);
}

bool place_overlay_in(shell::AppHandle& app, const Environment& env, const std::optional<OverlayOffset>& saved) {
  // The frame is read here even though the environment is passed in, because the policy needs the
  // overlay's present size.
  auto frame = window_frame(app, kOverlayLabel);
  if (!frame) return false;
  auto placed = place(env, intent::Overlay{Size{frame->width, frame->height}, saved});
  return placed && move_to(app, kOverlayLabel, *placed);
}

void place_overlay(shell::AppHandle& app, const std::optional<OverlayOffset>& saved) {
  if (auto env = environment(app, kOverlayLabel)) place_overlay_in(app, *env, saved);
}

std::optional<OverlayOffset> overlay_offset_for_drop(shell::AppHandle& app) {
  // Without an overlay window there is nothing to measure, so no shell command is sent.
  if (!app.has_window(kOverlayLabel)) return std::nullopt;
  auto frame = window_frame(app, kOverlayLabel);
  if (!frame) return std::nullopt;
  auto ds = displays(app, kOverlayLabel);
  if (!ds) return std::nullopt;
  return window_policy::overlay_offset_for_drop(*ds, *frame);
}

}  // namespace quor::window_policy
