#include "shell/gtk/window_ops.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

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

// The current desktop's work area from the window manager, in device pixels.
std::optional<GdkRectangle> net_workarea(::Display* dpy, ::Window root) {
  Atom workarea = XInternAtom(dpy, "_NET_WORKAREA", True);
  if (workarea == None) return std::nullopt;
  long desktop = 0;
  Atom current = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (current != None && XGetWindowProperty(dpy, root, current, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                            &after, &data) == Success && data) {
    if (type == XA_CARDINAL && format == 32 && count == 1) desktop = reinterpret_cast<long*>(data)[0];
    XFree(data);
    data = nullptr;
  }
  std::optional<GdkRectangle> out;
  if (XGetWindowProperty(dpy, root, workarea, desktop * 4, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success && data) {
    if (type == XA_CARDINAL && format == 32 && count == 4) {
      long* v = reinterpret_cast<long*>(data);
      out = GdkRectangle{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                         static_cast<int>(v[3])};
    }
    XFree(data);
  }
  return out;
}

// The RandR 1.5 monitors, output-less ones included (GDK leaves those out):
// geometry and work area divided by the scale, the monitor's name (for a
// real screen the connector's, e.g. "DP-1").
std::optional<Json> randr_monitors(GtkWidget* widget) {
  GdkDisplay* gd = gtk_widget_get_display(widget);
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::nullopt;
  ::Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    return std::nullopt;
  ::Window root = DefaultRootWindow(dpy);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  if (!monitors) return std::nullopt;
  GdkMonitor* first = gdk_display_get_n_monitors(gd) > 0 ? gdk_display_get_monitor(gd, 0) : nullptr;
  int scale = std::max(1, first ? gdk_monitor_get_scale_factor(first) : 1);
  auto work = net_workarea(dpy, root);
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    GdkRectangle geo{m.x, m.y, m.width, m.height}, area = geo;
    if (work && !gdk_rectangle_intersect(&geo, &*work, &area)) area = geo;
    char* name = m.name != None ? XGetAtomName(dpy, m.name) : nullptr;
    double s = scale;
    out.push_back(Json{{"name", name ? Json(name) : Json()},
                       {"x", geo.x / s},
                       {"y", geo.y / s},
                       {"width", geo.width / s},
                       {"height", geo.height / s},
                       {"work_x", area.x / s},
                       {"work_y", area.y / s},
                       {"work_width", area.width / s},
                       {"work_height", area.height / s},
                       {"scale_factor", scale}});
    if (name) XFree(name);
  }
  XRRFreeMonitors(monitors);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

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
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Result<Json>(Json{{"x", x}, {"y", y}});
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
    if (gw && gtk_widget_get_mapped(widget)) {
      gdk_window_get_frame_extents(gw, &r);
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
