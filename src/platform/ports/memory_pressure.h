#pragma once
// The system's memory-pressure notifications as a level: normal, warning or
// critical. The source calls the handler on a thread of its own whenever the
// level changes.
#include <functional>

#include "core/util/result.h"

namespace quor::platform {

class MemoryPressureSource {
 public:
  enum class Level { Normal, Warning, Critical };
  virtual ~MemoryPressureSource() = default;
  // Starts delivering levels; an error when the system offers no such source.
  virtual Result<void> start(std::function<void(Level)> handler) = 0;
};

}  // namespace quor::platform
