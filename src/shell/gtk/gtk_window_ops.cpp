// The window layer's native operations on GTK/X11: showing without taking
// the focus, activation with a fresh server timestamp, all-workspace panels,
// the main window's chrome, the application icon and the app-drag source.
#include <gdk/gdkx.h>

#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/layer_panels.h"

namespace quor::shell::gtk {

namespace {

const json::Json kNull;

bool flag(const json::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Maps the window without letting the window manager give it the focus
// (_NET_WM_USER_TIME 0 on map), then restores the configured behaviour.
void show_inactive(Window& w) {
  if (gtk_widget_get_visible(GTK_WIDGET(w.window))) return;
  gboolean focus_on_map = gtk_window_get_focus_on_map(w.window);
  gtk_window_set_focus_on_map(w.window, FALSE);
  gtk_widget_show(GTK_WIDGET(w.window));
  gtk_window_set_focus_on_map(w.window, focus_on_map);
}

// Activation with a timestamp no window manager can consider stale: the
// server's current time, so focus-stealing prevention lets it through.
void present(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w.window, t);
}

Result<json::Json> adopt_panel(Window& w, const json::Json& args) {
  bool key = flag(args, "key");
  GtkWindow* win = w.window;
  w.config.always_on_top = true;
  w.config.visible_on_all_workspaces = true;
  w.config.focus = false;
  w.config.can_become_key = key;
  // A layer panel is above every window on every workspace already; it only
  // learns whether it may take the keyboard.
  if (is_layer_panel(win)) {
    set_layer_panel_key(win, key);
    return kNull;
  }
  bool visible = gtk_widget_get_visible(GTK_WIDGET(win));
  // The window manager reads the type when the window maps: re-map a
  // visible window so that it comes back as a panel.
  if (visible) gtk_widget_hide(GTK_WIDGET(win));
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, key);
  gtk_window_set_focus_on_map(win, FALSE);
  if (visible) show_inactive(w);
  return kNull;
}

// dark, transparent_titlebar, opaque, background [r, g, b, a]: every property
// is assigned on every call, so the result depends only on this call.
Result<json::Json> set_chrome(Window& w, const json::Json& args) {
  auto bg = args.find("background");
  if (bg == args.end() || !bg->is_array() || bg->size() != 4) return err("set_chrome needs a background colour");
  double c[4];
  for (int i = 0; i < 4; ++i) {
    if (!(*bg)[i].is_number_unsigned() || (*bg)[i].get<unsigned>() > 255) return err("invalid chrome colour");
    c[i] = (*bg)[i].get<unsigned>() / 255.0;
  }
  bool dark = flag(args, "dark");
  bool opaque = flag(args, "opaque");
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw) return err("the window has no native window yet");
  // The window manager paints its title bar from the theme variant; the
  // title bar itself is the window manager's and cannot be made transparent
  // from here.
  if (GDK_IS_X11_WINDOW(gw)) gdk_x11_window_set_theme_variant(gw, dark ? const_cast<char*>("dark") : nullptr);
  GdkRGBA rgba{c[0], c[1], c[2], opaque ? 1.0 : c[3]};
  webkit_web_view_set_background_color(w.view, &rgba);
  w.chrome = args;
  return kNull;
}

Result<json::Json> read_chrome(Window& w) {
  GdkRGBA rgba{};
  webkit_web_view_get_background_color(w.view, &rgba);
  auto byte = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
  json::Json out = w.chrome.is_object() ? w.chrome : json::Json::object();
  out["view_background"] = {byte(rgba.red), byte(rgba.green), byte(rgba.blue), byte(rgba.alpha)};
  return out;
}

Result<json::Json> set_application_icon(ShellCore& core) {
  const auto& pages = core.context().pages;
  auto png = pages ? pages->read("/icon.png") : std::nullopt;
  if (!png) return err("no application icon in this build");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return err("no PNG loader");
  bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  fed = gdk_pixbuf_loader_close(loader, nullptr) && fed;
  GdkPixbuf* pixbuf = fed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    // The default covers windows made later; the ones that exist take it now.
    gtk_window_set_default_icon(pixbuf);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) gtk_window_set_icon(GTK_WINDOW(l->data), pixbuf);
    g_list_free(all);
  }
  g_object_unref(loader);
  if (!pixbuf) return err("the application icon does not decode");
  return kNull;
}

// ---- app drag ---------------------------------------------------------------

struct DragContext {
  ShellCore* core;
  Window* window;
};

void report_drag_end(DragContext& ctx, bool accepted) {
  DragTarget& d = ctx.window->drag;
  if (!d.armed || d.end_event.empty()) return;
  auto r = ctx.core->emit(d.end_event, json::Json(accepted));
  if (!r) spdlog::warn("[onboarding] failed to report the app drop result: {}", r.error());
}

void pointer_root(GtkWidget* widget, int* x, int* y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, x, y);
}

void create_drag_box(ShellCore& core, Window& w) {
  GtkWidget* box = gtk_event_box_new();
  // An input-only window: it takes the pointer over its rectangle and draws nothing.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  auto* ctx = new DragContext{&core, &w};
  g_object_set_data_full(G_OBJECT(box), "quor-drag", ctx, [](gpointer p) { delete static_cast<DragContext*>(p); });
  g_signal_connect(box, "drag-begin", G_CALLBACK((+[](GtkWidget* widget, GdkDragContext* dc, gpointer p) {
                     auto* ctx = static_cast<DragContext*>(p);
                     DragTarget& d = ctx->window->drag;
                     d.failed = false;
                     int x = 0, y = 0;
                     pointer_root(widget, &x, &y);
                     d.begin = std::make_pair(x, y);
                     GdkPixbuf* icon = gtk_window_get_default_icon_list()
                                           ? GDK_PIXBUF(gtk_window_get_default_icon_list()->data)
                                           : nullptr;
                     if (icon) {
                       GdkPixbuf* small = gdk_pixbuf_scale_simple(icon, 64, 64, GDK_INTERP_BILINEAR);
                       gtk_drag_set_icon_pixbuf(dc, small, 32, 32);
                       g_object_unref(small);
                     } else {
                       gtk_drag_set_icon_name(dc, "application-x-executable", 32, 32);
                     }
                   })),
                   ctx);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* ctx = static_cast<DragContext*>(p);
                     gchar* uris[] = {const_cast<gchar*>(ctx->window->drag.uri.c_str()), nullptr};
                     gtk_selection_data_set_uris(data, uris);
                   })),
                   ctx);
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) -> gboolean {
                     static_cast<DragContext*>(p)->window->drag.failed = true;
                     // Handled here: no animation of the icon flying back.
                     return TRUE;
                   })),
                   ctx);
  g_signal_connect(box, "drag-end", G_CALLBACK((+[](GtkWidget* widget, GdkDragContext*, gpointer p) {
                     auto* ctx = static_cast<DragContext*>(p);
                     DragTarget& d = ctx->window->drag;
                     auto begin = d.begin;
                     d.begin.reset();
                     if (!d.failed) return report_drag_end(*ctx, true);
                     if (!begin) return;
                     int x = 0, y = 0;
                     pointer_root(widget, &x, &y);
                     // Let go next to where it began: the user changed their mind.
                     if (std::abs(x - begin->first) > 4 || std::abs(y - begin->second) > 4) report_drag_end(*ctx, false);
                   })),
                   ctx);
  gtk_overlay_add_overlay(GTK_OVERLAY(w.stack), box);
  w.drag.box = box;
}

// {"region": {x, y, width, height} | null, "uri": ..., "end_event": ...}
Result<json::Json> set_app_drag_region(ShellCore& core, Window& w, const json::Json& args) {
  auto region = args.find("region");
  DragTarget& d = w.drag;
  if (region == args.end() || region->is_null()) {
    d.armed = false;
    if (d.box) gtk_widget_hide(d.box);
    return kNull;
  }
  auto num = [&](const char* k) -> double {
    auto it = region->find(k);
    return it != region->end() && it->is_number() ? it->get<double>() : -1;
  };
  double x = num("x"), y = num("y"), width = num("width"), height = num("height");
  if (!(x >= 0 && y >= 0 && width > 0 && height > 0) || !std::isfinite(x + y + width + height))
    return err("invalid app drag region");
  if (!d.box) create_drag_box(core, w);
  d.uri = args.value("uri", std::string());
  d.end_event = args.value("end_event", std::string());
  // CSS pixels of the page are the view's logical pixels at zoom 1.
  double zoom = webkit_web_view_get_zoom_level(w.view);
  gtk_widget_set_margin_start(d.box, static_cast<int>(std::lround(x * zoom)));
  gtk_widget_set_margin_top(d.box, static_cast<int>(std::lround(y * zoom)));
  gtk_widget_set_size_request(d.box, static_cast<int>(std::lround(width * zoom)),
                              static_cast<int>(std::lround(height * zoom)));
  gtk_widget_show(d.box);
  // In front of the view, also when it was laid over it before.
  if (GdkWindow* gw = gtk_widget_get_window(d.box); gw && gtk_widget_get_realized(d.box)) gdk_window_raise(gw);
  d.armed = true;
  return kNull;
}

}  // namespace

std::optional<Result<json::Json>> window_layer_op(ShellCore& core, Window& w, std::string_view op,
                                                  const json::Json& args) {
  if (op == "show_inactive") {
    show_inactive(w);
    return Result<json::Json>(kNull);
  }
  if (op == "set_focus") {
    present(w);
    return Result<json::Json>(kNull);
  }
  if (op == "adopt_panel") return adopt_panel(w, args);
  if (op == "set_chrome") return set_chrome(w, args);
  if (op == "chrome") return read_chrome(w);
  if (op == "set_application_icon") return set_application_icon(core);
  if (op == "set_app_drag_region") return set_app_drag_region(core, w, args);
  return std::nullopt;
}

}  // namespace quor::shell::gtk
