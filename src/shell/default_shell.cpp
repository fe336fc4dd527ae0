/*
 * Chooses the shell at compile time: GTK under QUOR_WITH_GUI, otherwise null, with the reason in
 * why_not when given.
 */
#include "shell/shell.h"

#ifdef QUOR_WITH_GUI
#include "shell/gtk/gtk_shell.h"
#endif

namespace quor::shell {

std::unique_ptr<Shell> make_default_shell(std::string* why_not) {
#ifdef QUOR_WITH_GUI
  return gtk::make_gtk_shell();
#else
  if (why_not) *why_not = "this build has no desktop shell (configured without QUOR_WITH_GUI)";
  return nullptr;
#endif
}

}  // namespace quor::shell
