#include "shell/gtk/window_ops.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/linux/x11_monitors.h"
#include "shell/gtk/layer_panels.h"

namespace quor::shell::gtk {

namespace {

using json::Json;

GdkDevice* pointer_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

Json rect_json(const GdkRectangle& r) {
  return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

std::optional<double> number(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The RandR 1.5 monitors, output-less ones included (GDK leaves those out),
// with the scale of GDK's first monitor.
std::optional<Json> randr_monitors(GtkWidget* widget) {
  GdkDisplay* gd = gtk_widget_get_display(widget);
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::nullopt;
  GdkMonitor* first = gdk_display_get_n_monitors(gd) > 0 ? gdk_display_get_monitor(gd, 0) : nullptr;
  // A panel's window may go while its reserved space is read: GDK would end
  // the process on that error unless it is trapped.
  gdk_x11_display_error_trap_push(gd);
  auto monitors = platform::x11::randr_monitors(GDK_DISPLAY_XDISPLAY(gd), first ? gdk_monitor_get_scale_factor(first) : 1);
  gdk_x11_display_error_trap_pop_ignored(gd);
  if (!monitors) return std::nullopt;
  Json out = Json::array();
  for (const auto& m : *monitors)
    out.push_back(Json{{"name", m.name ? Json(*m.name) : Json()},
                       {"x", m.frame.x},
                       {"y", m.frame.y},
                       {"width", m.frame.width},
                       {"height", m.frame.height},
                       {"work_x", m.work_area.x},
                       {"work_y", m.work_area.y},
                       {"work_width", m.work_area.width},
                       {"work_height", m.work_area.height},
                       {"scale_factor", m.scale_factor}});
  return out;
}

constexpr const char* kMappedBefore = "quor-mapped-before";

}  // namespace

void watch_first_map(GtkWindow* window) {
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     g_object_set_data(G_OBJECT(w), kMappedBefore, GINT_TO_POINTER(1));
                   }),
                   nullptr);
}

std::optional<Result<Json>> desktop_window_op(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                              const Json& args) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (op == "monitors") {
    if (auto randr = randr_monitors(widget)) return Result<Json>(std::move(*randr));
    // Without RandR 1.5: GDK's monitors, in application pixels already.
    GdkDisplay* display = gtk_widget_get_display(widget);
    Json out = Json::array();
    int n = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle geo{}, work{};
      gdk_monitor_get_geometry(m, &geo);
      gdk_monitor_get_workarea(m, &work);
      Json j{{"x", geo.x},           {"y", geo.y},         {"width", geo.width},
             {"height", geo.height}, {"work_x", work.x},   {"work_y", work.y},
             {"work_width", work.width}, {"work_height", work.height},
             {"scale_factor", gdk_monitor_get_scale_factor(m)}};
      // On X11 the model is the RandR output (or monitor) name, e.g. "DP-1".
      const char* model = gdk_monitor_get_model(m);
      j["name"] = model ? Json(model) : Json();
      out.push_back(std::move(j));
    }
    if (out.empty()) return Result<Json>(err("no monitors"));
    return Result<Json>(std::move(out));
  }
  if (op == "cursor_position") {
    GdkDevice* pointer = pointer_of(window);
    if (!pointer) return Result<Json>(err("no pointer"));
    if (GdkDisplay* display = gtk_widget_get_display(widget); display && !GDK_IS_X11_DISPLAY(display)) {
      if (auto at = pointer_over_layer_panel(pointer)) return Result<Json>(Json{{"x", at->first}, {"y", at->second}});
      // Elsewhere Wayland does not say where the pointer is: the placement
      // takes the first output for the pointer's.
      GdkMonitor* first = gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
      if (!first) return Result<Json>(err("no pointer"));
      GdkRectangle geo{};
      gdk_monitor_get_geometry(first, &geo);
      return Result<Json>(Json{{"x", geo.x}, {"y", geo.y}});
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Result<Json>(Json{{"x", x}, {"y", y}});
  }
  if (op == "x11_window") {
    // For readers on a connection of their own (the overlay's loops).
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return Result<Json>(err("the window has no X11 window"));
    return Result<Json>(Json(static_cast<std::uint64_t>(GDK_WINDOW_XID(gw))));
  }
  if (op == "primary_button_down") {
    GdkDevice* pointer = pointer_of(window);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
    if (!pointer || !root) return Result<Json>(Json(false));
    GdkModifierType mask{};
    gdk_device_get_state(pointer, root, nullptr, &mask);
    return Result<Json>(Json((mask & GDK_BUTTON1_MASK) != 0));
  }
  if (op == "frame") {
    GdkRectangle r{};
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (is_layer_panel(window)) {
      r = layer_panel_frame(window);
    } else if (gw && gtk_widget_get_mapped(widget)) {
      gdk_window_get_frame_extents(gw, &r);
    } else if (gw && g_object_get_data(G_OBJECT(window), kMappedBefore)) {
      // Hidden after it was shown: the window manager left its X window at
      // the place of its frame, where it comes up again. GTK's own answer
      // can be the place it would pick for a new window (the centre).
      gdk_window_get_origin(gw, &r.x, &r.y);
      gtk_window_get_size(window, &r.width, &r.height);
    } else {
      gtk_window_get_position(window, &r.x, &r.y);
      gtk_window_get_size(window, &r.width, &r.height);
    }
    return Result<Json>(rect_json(r));
  }
  if (op == "set_frame") {
    auto x = number(args, "x"), y = number(args, "y"), w = number(args, "width"), h = number(args, "height");
    if (!x || !y || !w || !h || *w < 1 || *h < 1) return Result<Json>(err("set_frame needs x, y, width and height"));
    int width = static_cast<int>(std::lround(*w)), height = static_cast<int>(std::lround(*h));
    // Move and resize in the same main-loop turn: GTK sends them to the
    // window manager as one configure request.
    if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(widget, width, height);
    gtk_window_resize(window, width, height);
    if (is_layer_panel(window))
      place_layer_panel(window, static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)), width, height);
    else
      gtk_window_move(window, static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
    return Result<Json>(Json());
  }
  if (op == "set_ignore_cursor_events") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) return Result<Json>(err("set_ignore_cursor_events needs a value"));
    if (!gtk_widget_get_realized(widget)) return Result<Json>(err("the window is not realized"));
    // An empty input shape lets clicks fall through to the window below.
    if (it->get<bool>()) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(widget, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(widget, nullptr);
    }
    return Result<Json>(Json());
  }
  if (op == "set_clear_background") {
    // Transparent where a compositor blends the window with what is below;
    // without one, transparent pixels would show as black, so the page is
    // drawn on a plain background instead.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    bool composited = screen && gdk_screen_is_composited(screen);
    GdkRGBA colour = composited ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{0.16, 0.16, 0.17, 1};
    webkit_web_view_set_background_color(view, &colour);
    return Result<Json>(Json{{"composited", composited}});
  }
  return std::nullopt;
}

}  // namespace quor::shell::gtk
