// The meter is a drawing area over the page, not the page's own canvas: the
// web process then paints nothing while a dictation records, and the bars
// cost one small cairo repaint in this process per frame.
#include "shell/gtk/level_meter.h"

#include <cmath>
#include <memory>
#include <vector>

namespace quor::shell::gtk {

namespace {

struct NativeMeter {
  LevelMeter spec;
  std::vector<double> heights;
  guint tick = 0;
};

NativeMeter* meter_of(GtkWidget* area) {
  return static_cast<NativeMeter*>(g_object_get_data(G_OBJECT(area), "quor-meter"));
}

void rounded_bar(cairo_t* cr, double x, double y, double w, double h) {
  const double r = std::min(w, h) / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

gboolean draw_meter(GtkWidget* area, cairo_t* cr, gpointer) {
  NativeMeter* m = meter_of(area);
  if (!m || !m->spec.heights) return FALSE;
  const LevelMeter& s = m->spec;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(area);
  const double t_ms = clock ? static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1000.0 : 0;
  const float level = s.level ? s.level->load(std::memory_order_relaxed) : 0.0f;
  m->heights.assign(static_cast<std::size_t>(s.bars), 0.0);
  s.heights(t_ms, level, m->heights);
  // Whole device pixels, as the page's own drawing kept them: a bar that
  // moves by less than a pixel does not blur.
  const double scale = gtk_widget_get_scale_factor(area);
  auto px = [scale](double v) { return std::round(v * scale) / scale; };
  const double box_height = gtk_widget_get_allocated_height(area);
  for (int i = 0; i < s.bars; ++i) {
    const double h = px(m->heights[static_cast<std::size_t>(i)]);
    if (!(h > 0)) continue;
    const double x = i * (s.bar_width + s.bar_gap);
    const double y = px((box_height - h) / 2);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, y, 0, y + h);
    cairo_pattern_add_color_stop_rgb(fill, 0, s.start.r, s.start.g, s.start.b);
    cairo_pattern_add_color_stop_rgb(fill, 1, s.end.r, s.end.g, s.end.b);
    cairo_set_source(cr, fill);
    rounded_bar(cr, x, y, s.bar_width, h);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
  }
  return FALSE;
}

gboolean next_frame(GtkWidget* area, GdkFrameClock*, gpointer) {
  gtk_widget_queue_draw(area);
  return G_SOURCE_CONTINUE;
}

GtkWidget* create_area(Window& w) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  g_object_set_data_full(G_OBJECT(area), "quor-meter", new NativeMeter,
                         [](gpointer p) { delete static_cast<NativeMeter*>(p); });
  g_signal_connect(area, "draw", G_CALLBACK(draw_meter), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(w.stack), area);
  // The page's buttons beside the meter keep the pointer.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(w.stack), area, TRUE);
  w.meter = area;
  return area;
}

}  // namespace

Result<void> set_window_meter(Window& w, std::optional<LevelMeter> meter) {
  if (!meter) {
    if (w.meter) {
      NativeMeter* m = meter_of(w.meter);
      if (m->tick) gtk_widget_remove_tick_callback(w.meter, m->tick);
      m->tick = 0;
      gtk_widget_hide(w.meter);
    }
    return {};
  }
  const LevelMeter& s = *meter;
  if (!(s.x >= 0 && s.y >= 0 && s.width > 0 && s.height > 0) || !std::isfinite(s.x + s.y + s.width + s.height) ||
      s.bars <= 0 || !s.heights)
    return err("invalid level meter");
  GtkWidget* area = w.meter ? w.meter : create_area(w);
  NativeMeter* m = meter_of(area);
  m->spec = *meter;
  // CSS pixels of the page are the view's logical pixels at zoom 1.
  const double zoom = webkit_web_view_get_zoom_level(w.view);
  gtk_widget_set_margin_start(area, static_cast<int>(std::lround(s.x * zoom)));
  gtk_widget_set_margin_top(area, static_cast<int>(std::lround(s.y * zoom)));
  gtk_widget_set_size_request(area, static_cast<int>(std::lround(s.width * zoom)),
                              static_cast<int>(std::lround(s.height * zoom)));
  gtk_widget_show(area);
  if (!m->tick) m->tick = gtk_widget_add_tick_callback(area, next_frame, nullptr, nullptr);
  gtk_widget_queue_draw(area);
  return {};
}

}  // namespace quor::shell::gtk
