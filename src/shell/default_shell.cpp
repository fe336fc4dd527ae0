#include "shell/shell.h"

namespace quor::shell {

std::unique_ptr<Shell> make_default_shell(std::string* why_not) {
  if (why_not) *why_not = "this build has no desktop shell yet; start-up stops before the event loop";
  return nullptr;
}

}  // namespace quor::shell
