#include "shell/context.h"

namespace quor::shell {

ApplicationContext generate_context() { return ApplicationContext{}; }

}  // namespace quor::shell
