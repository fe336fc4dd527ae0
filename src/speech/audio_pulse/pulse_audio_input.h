#pragma once
// Audio input on PulseAudio (or PipeWire's PulseAudio server). Every query
// and every stream uses its own short-lived connection, so an idle
// application holds neither a connection nor an input stream, and a server
// restarted in between is found again.
#include <memory>

#include "core/util/clock.h"
#include "platform/ports/audio_input.h"

namespace quor::audio_pulse {

// A null clock means the process clock; it bounds every wait for the server.
std::shared_ptr<platform::AudioHost> make_pulse_host(std::shared_ptr<Clock> clock = nullptr);

}  // namespace quor::audio_pulse
