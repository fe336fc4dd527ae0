#pragma once
// The GTK shell's tray: a StatusNotifierItem (libayatana-appindicator3)
// whose GtkMenu is exported over dbusmenu. Names no toolkit type.
#include <functional>
#include <memory>
#include <string>

#include "shell/tray.h"

namespace quor::shell::gtk {

struct IndicatorTrayPorts {
  // Queues a job on the main loop (never runs it inline).
  std::function<void(std::function<void()>)> post_to_main;
  std::function<bool()> on_main_thread;
  // A private folder for the icon files the panel reads.
  std::string icon_dir;
};

class IndicatorTray : public TrayFacility {
 public:
  // Refuses every later call (the loop that would run it has ended).
  virtual void close() = 0;
};

std::unique_ptr<IndicatorTray> make_indicator_tray(IndicatorTrayPorts ports);

}  // namespace quor::shell::gtk
