/*
 * Lists the PulseAudio server's sources and sinks, picks the default ones, and records float
 * samples from a chosen source. The host asks the server over a short-lived connection and copies
 * the replies into device objects; a device then opens a stream with a second connection of its
 * own. Server replies, samples and errors arrive in callbacks on the library's loop thread, while
 * the calling thread starts requests under the loop lock and polls atomics without it. A stream
 * has to be opened before it is played, and it is torn down with its callbacks removed first.
 */
#include "speech/audio_pulse/pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/timing/poll_until.h"

namespace quor::audio_pulse {

namespace {

using platform::StreamError;
using platform::StreamErrorKind;

// Applies to each wait on its own, not to a whole call: opening a stream waits for the connection,
// the stream and the subscription, so it can take close to 15 seconds before it fails.
constexpr auto kServerWait = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr const char* kClientName = "Vantor Vuzoz";

Clock& clock_of(const std::shared_ptr<Clock>& c) { return c ? *c : default_clock(); }

// Returns false only when the time runs out. Call it without holding the loop lock, because the
// callbacks that make done() true need that lock to run.
bool wait_for(Clock& clock, const std::function<bool()>& done) {
  return timing::poll_until(clock, kServerWait, kPollInterval, [&]() -> std::optional<bool> {
    if (done()) return true;
    return std::nullopt;
  }).has_value();
}

// One threaded main loop and one context connected to the server.
class Connection {
 public:
  explicit Connection(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // A failed step returns at once and leaves loop_ and ctx_ as they are; close(), run by the
  // destructor, releases whatever was created.
  Result<void> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return err("could not create the sound server main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!ctx_) return err("could not create a sound server context");
    // Must come before the connect call, which already moves the context to its connecting state.
    // Otherwise state_ would still read unconnected, which does not count as good, and the wait
    // below would end at once.
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    // The null server name selects the user's default server. NOAUTOSPAWN makes the call fail when
    // no server is running instead of launching one.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return errf("could not connect to the sound server: {}", pa_strerror(pa_context_errno(ctx_)));
    if (pa_threaded_mainloop_start(loop_) < 0) return err("could not start the sound server main loop");
    started_ = true;
    // Stops on success and on failure alike, so a refused connection is noticed at the next poll
    // and not after the full wait. The check after it tells the two apart.
    if (!wait_for(clock_of(clock_), [&] {
          const int s = state_.load();
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(static_cast<pa_context_state_t>(s));
        }))
      return err("timed out connecting to the sound server");
    if (state_.load() != PA_CONTEXT_READY) return errf("could not connect to the sound server: {}", last_error());
    return ok();
  }

  std::string last_error() {
    Lock lk(*this);
    return pa_strerror(pa_context_errno(ctx_));
  }

  // Runs an operation started under the loop lock and waits for its callback
  // to set done.
  template <typename Start>
  Result<void> run(Start&& start, const std::atomic<bool>& done) {
    pa_operation* op;
    {
      Lock lk(*this);
      op = start(ctx_);
    }
    if (!op) return errf("sound server request failed: {}", last_error());
    // The lock is released here so that the loop thread can deliver the reply. Watching state_ as
    // well ends the wait early when the connection drops, since no reply would follow.
    const bool finished = wait_for(clock_of(clock_), [&] {
      return done.load(std::memory_order_acquire) || state_.load() != PA_CONTEXT_READY;
    });
    {
      Lock lk(*this);
      // After a timeout the callback must not fire any more, because the caller's flag and result
      // go out of scope once this returns.
      if (!finished) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    // Read again after the cancel, so a reply that slipped in between the last poll and the lock
    // still counts as success.
    if (!done.load(std::memory_order_acquire)) {
      return finished ? errf("sound server connection lost: {}", last_error())
                      : err("timed out waiting for the sound server");
    }
    return ok();
  }

  // Does nothing on a second call, since loop_ is null by then. The destructor relies on this
  // after PulseStream has closed the connection itself.
  void close() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (ctx_) {
      // Callbacks go first, so that the disconnect below does not report its own state change to
      // an owner that is being destroyed.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (started_) {
      // The loop must be unlocked before it is stopped: stopping waits for the loop thread to
      // finish, and that thread may need the lock to get there.
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  // Holds the loop lock for a scope. Before the loop thread is started there is nothing to
  // exclude, so it does nothing then.
  struct Lock {
    explicit Lock(Connection& c) : c(c) {
      if (c.started_) pa_threaded_mainloop_lock(c.loop_);
    }
    ~Lock() {
      if (c.started_) pa_threaded_mainloop_unlock(c.loop_);
    }
    Connection& c;
  };

  pa_context* ctx() { return ctx_; }
  pa_context_state_t state() const { return static_cast<pa_context_state_t>(state_.load()); }
  // Called on the loop thread after every state change once ready.
  std::function<void(pa_context_state_t)> on_state_change;

 private:
  // The new state is stored before the handler runs, so a thread polling state_ never lags behind
  // what the handler was told.
  static void on_state(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    const pa_context_state_t s = pa_context_get_state(c);
    me->state_.store(s);
    if (me->on_state_change) me->on_state_change(s);
  }

  std::shared_ptr<Clock> clock_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  // Atomic because open() and run() poll it without the loop lock while the loop thread writes it.
  std::atomic<int> state_{PA_CONTEXT_UNCONNECTED};
};

// An owned copy of what the server said about a source or sink. The library's own structs are
// valid only during the callback, so nothing here may point into them.
struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  pa_channel_map map{};
  bool input = true;
  bool monitor = false;
  // Of the active port: whether something is plugged in, and how the server ranks it.
  bool unplugged = false;
  std::uint32_t priority = 0;
};

// Serves both sources and sinks. Only the source struct has monitor_of_sink, so that field is read
// under a compile-time check and a sink keeps monitor at false.
template <typename Info>
SourceInfo describe(const Info* i, bool input) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  if (i->description && *i->description) s.description = std::string(i->description);
  s.index = i->index;
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  s.map = i->channel_map;
  s.input = input;
  if constexpr (std::is_same_v<Info, pa_source_info>) s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  // Without an active port the source counts as plugged in with priority 0. A port of unknown
  // availability also counts as plugged in, since only a definite "no" sets unplugged.
  if (i->active_port) {
    s.unplugged = i->active_port->available == PA_PORT_AVAILABLE_NO;
    s.priority = i->active_port->priority;
  }
  return s;
}

// The microphone to use when the server's default source is no microphone:
// a plugged-in source before an unplugged one, then the server's own port
// ranking, then the server's order.
std::optional<SourceInfo> best_real_input(std::vector<SourceInfo> sources) {
  std::optional<SourceInfo> best;
  for (auto& s : sources) {
    if (s.monitor) continue;
    // The comparison is strict, so the earlier source wins a tie. With A unplugged at 900, then B
    // and C plugged in at 100, A is taken first, B replaces it despite the lower priority, and C
    // does not replace B.
    if (!best || (best->unplugged && !s.unplugged) ||
        (best->unplugged == s.unplugged && s.priority > best->priority))
      best = std::move(s);
  }
  return best;
}

// Result slot shared with the loop thread. Callbacks fill the plain fields and then set done with
// release order; the caller reads them only after run() has seen done with acquire order.
struct Query {
  std::atomic<bool> done{false};
  std::vector<SourceInfo> found;
  std::string default_source, default_sink;
};

void on_source(pa_context*, const pa_source_info* i, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  // The list ends with one extra call that carries no entry. A negative eol reports a server error
  // and ends it too, so a failed lookup shows up as an empty list and not as a failed run().
  if (eol) {
    q->done.store(true, std::memory_order_release);
    return;
  }
  // Monitors of outputs are not microphones.
  if (i && i->monitor_of_sink == PA_INVALID_INDEX) q->found.push_back(describe(i, true));
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol) {
    q->done.store(true, std::memory_order_release);
    return;
  }
  if (i) q->found.push_back(describe(i, false));
}

// Called a single time, with no end marker. A null reply still sets done and leaves both names
// empty, which default_device() treats as no default.
void on_server(pa_context*, const pa_server_info* i, void* data) {
  auto* q = static_cast<Query*>(data);
  if (i) {
    q->default_source = i->default_source_name ? i->default_source_name : "";
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
  }
  q->done.store(true, std::memory_order_release);
}

// A record stream with its own connection; destroying it closes both.
class PulseStream : public platform::AudioInputStream {
 public:
  PulseStream(std::shared_ptr<Clock> clock, platform::InputDataCallback on_data,
              platform::StreamErrorCallback on_error)
      : clock_(clock), conn_(std::move(clock)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    // Set before the lock is taken, so a callback already running on the loop thread stops passing
    // errors on. The stream must not be destroyed from inside its own data or error callback,
    // because the loop thread cannot stop itself.
    closing_.store(true);
    {
      Connection::Lock lk(conn_);
      if (stream_) {
        // The callbacks hold a raw pointer to this object, so they are removed before the
        // disconnect can trigger them. The stream goes before the context it belongs to.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      conn_.on_state_change = nullptr;
    }
    conn_.close();
  }

  // Connects, creates a corked stream, waits until it is ready and then subscribes to device
  // removals. After an error the object can only be destroyed, which cleans up whatever step was
  // reached.
  Result<void> open(const SourceInfo& source, const platform::InputConfig& config) {
    QUOR_TRY(conn_.open());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return errf("unsupported format: {} Hz, {} channels", config.sample_rate, config.channels);
    pa_channel_map map = source.map;
    // The map must have as many channels as the sample spec or the stream cannot be created.
    // Opening a stereo source with one channel, for example, swaps its map for the default mono
    // one.
    if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    std::atomic<bool> subscribed{false};
    {
      // The loop thread is running by now, so creating the stream and setting its callbacks has to
      // happen under the lock. An early return releases it.
      Connection::Lock lk(conn_);
      stream_ = pa_stream_new(conn_.ctx(), "Dictation", &spec, &map);
      if (!stream_) return errf("could not create the stream: {}", pa_strerror(pa_context_errno(conn_.ctx())));
      pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
      // About 30 ms per buffer: the meter draws a new level every other frame
      // and the capture wakes about 33 times a second instead of 100.
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(-1);
      // These three fields matter only for playback; the value -1 leaves them to the server.
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      // At 48000 Hz and one channel, 30 ms are 1440 samples of 4 bytes, so the fragment size is
      // 5760 bytes.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(30 * PA_USEC_PER_MSEC, &spec));
      // Corked until play(); never moved to another source, so a microphone
      // that goes away ends the stream instead of silently switching devices.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                        PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0)
        return errf("could not connect the stream: {}", pa_strerror(pa_context_errno(conn_.ctx())));
    }
    if (!wait_for(clock_of(clock_), [&] {
          const int s = stream_state_.load();
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(static_cast<pa_stream_state_t>(s));
        }))
      return err("timed out opening the stream");
    if (stream_state_.load() != PA_STREAM_READY) return errf("stream failed to open: {}", conn_.last_error());
    {
      Connection::Lock lk(conn_);
      // Known only once the stream is ready. on_event() compares removals with it, so it is set
      // before the subscription starts.
      device_index_ = pa_stream_get_device_index(stream_);
      // Installed only now, because a connection lost earlier is already returned as an error by
      // this method and would otherwise be reported twice.
      conn_.on_state_change = [this](pa_context_state_t s) {
        if (!PA_CONTEXT_IS_GOOD(s))
          report({StreamErrorKind::DeviceNotAvailable, "connection to the sound server lost"});
      };
      pa_context_set_subscribe_callback(conn_.ctx(), &PulseStream::on_event, this);
    }
    // The event callback is in place before the server is asked for events, so none that follows
    // the subscription goes unheard.
    auto sub = conn_.run(
        [&](pa_context* c) {
          return pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, &PulseStream::on_success, &subscribed);
        },
        subscribed);
    if (!sub.ok()) return sub;
    return ok();
  }

  // Needs a successful open(), since stream_ is null before that. Samples start to flow once the
  // stream is uncorked, possibly before this returns.
  Result<void> play() override {
    std::atomic<bool> done{false};
    auto r = conn_.run(
        [&](pa_context*) { return pa_stream_cork(stream_, 0, &PulseStream::on_stream_success, &done); }, done);
    if (!r.ok()) return r;
    return ok();
  }

 private:
  // Runs on the loop thread. One unplugged device can lead to several reports, such as the removal
  // event and the end of the stream, so the handler has to cope with repeats.
  void report(StreamError e) {
    if (closing_.load()) return;
    // An exception must not travel through the C library's frames that called us.
    try {
      on_error_(e);
    } catch (const std::exception& ex) {
      spdlog::error("[audio] stream error handler failed: {}", ex.what());
    }
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // The exchange yields the previous state, so only a stream that had been ready reports its
    // end. A failure while opening is left to open(), which polls the same field.
    const bool was_ready = me->stream_state_.exchange(st) == PA_STREAM_READY;
    if (was_ready && !PA_STREAM_IS_GOOD(st)) {
      me->report({StreamErrorKind::StreamInvalidated,
                  st == PA_STREAM_FAILED ? fmt::format("stream failed: {}",
                                                       pa_strerror(pa_context_errno(pa_stream_get_context(s))))
                                         : std::string("stream ended by the sound server")});
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // Empties the buffer and does not rely on the size argument. On an error the size reads as a
    // huge value, and the failing peek then ends the loop.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means nothing was peeked, so there is no fragment to drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (data == nullptr) carries no samples.
      if (data && !me->data_failed_) {
        try {
          // The count is in samples over all channels, not frames: 5760 bytes give 1440 values,
          // which in stereo are 720 frames.
          me->on_data_(static_cast<const float*>(data), bytes / sizeof(float));
        } catch (const std::exception& ex) {
          // The capture state is unusable; stop delivering rather than
          // unwinding through the sound library.
          me->data_failed_ = true;
          spdlog::error("[audio] input callback failed: {}", ex.what());
        }
      }
      // Also needed for holes and after a failed callback: without the drop, the next peek would
      // return the same fragment and the loop would not end.
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* self) {
    static_cast<PulseStream*>(self)->report({StreamErrorKind::BufferOverrun, "input overrun"});
  }

  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // The event value packs the kind of object and the kind of change into separate bits, so each
    // is masked out before comparing. Removals of other sources are ignored by index.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && idx == me->device_index_)
      me->report({StreamErrorKind::DeviceNotAvailable, "input device removed"});
  }

  static void on_success(pa_context*, int, void* done) {
    static_cast<std::atomic<bool>*>(done)->store(true, std::memory_order_release);
  }
  static void on_stream_success(pa_stream*, int, void* done) {
    static_cast<std::atomic<bool>*>(done)->store(true, std::memory_order_release);
  }

  // Declared before conn_, so the constructor copies the pointer here before moving it into the
  // connection.
  std::shared_ptr<Clock> clock_;
  Connection conn_;
  platform::InputDataCallback on_data_;
  platform::StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  std::atomic<int> stream_state_{PA_STREAM_UNCONNECTED};
  std::uint32_t device_index_ = PA_INVALID_INDEX;
  std::atomic<bool> closing_{false};
  // Touched only on the loop thread, so it needs no atomic.
  bool data_failed_ = false;
};

// A snapshot taken when the device was looked up; it holds no connection. The stream is opened by
// source name, so it fails if that source has gone since.
class PulseDevice : public platform::AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Clock> clock, SourceInfo info) : clock_(std::move(clock)), info_(std::move(info)) {}

  std::optional<std::string> name() override { return info_.description; }
  bool supports_input() override { return info_.input; }

  Result<platform::InputConfig> default_input_config() override {
    if (!info_.input) return err("the device has no input");
    return platform::InputConfig{info_.rate, info_.channels};
  }

  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const platform::InputConfig& config, platform::InputDataCallback on_data,
      platform::StreamErrorCallback on_error) override {
    if (!info_.input) return err("the device has no input");
    // If open() fails, the stream is destroyed on return and its connection goes with it.
    auto s = std::make_unique<PulseStream>(clock_, std::move(on_data), std::move(on_error));
    auto r = s->open(info_, config);
    if (!r.ok()) return std::move(r).take_error();
    return std::unique_ptr<platform::AudioInputStream>(std::move(s));
  }

 private:
  std::shared_ptr<Clock> clock_;
  SourceInfo info_;
};

class PulseHost : public platform::AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::shared_ptr<platform::AudioDevice> default_input_device() override { return default_device(true); }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return default_device(false); }

  // Uses one connection for both lists and returns sources before sinks. A failure in either list
  // fails the whole call.
  Result<std::vector<std::shared_ptr<platform::AudioDevice>>> devices() override {
    Connection conn(clock_);
    QUOR_TRY(conn.open());
    Query sources, sinks;
    QUOR_TRY(conn.run([&](pa_context* c) { return pa_context_get_source_info_list(c, on_source, &sources); },
                      sources.done));
    QUOR_TRY(conn.run([&](pa_context* c) { return pa_context_get_sink_info_list(c, on_sink, &sinks); }, sinks.done));
    std::vector<std::shared_ptr<platform::AudioDevice>> out;
    for (auto& s : sources.found) out.push_back(std::make_shared<PulseDevice>(clock_, std::move(s)));
    for (auto& s : sinks.found) out.push_back(std::make_shared<PulseDevice>(clock_, std::move(s)));
    return out;
  }

 private:
  // Every failure becomes a null device. For input, a missing, unknown or monitor default falls
  // back to best_input(); for output there is no fallback.
  std::shared_ptr<platform::AudioDevice> default_device(bool input) {
    Connection conn(clock_);
    if (auto r = conn.open(); !r.ok()) {
      spdlog::debug("[audio] sound server unavailable: {}", r.error());
      return nullptr;
    }
    Query server;
    if (!conn.run([&](pa_context* c) { return pa_context_get_server_info(c, on_server, &server); }, server.done).ok())
      return nullptr;
    const std::string& name = input ? server.default_source : server.default_sink;
    Query dev;
    if (name.empty()) return input ? best_input(conn) : nullptr;
    auto r = input ? conn.run([&](pa_context* c) {
      // Keeps monitors, unlike on_source(), and lets describe() mark them, so the check after the
      // lookup can reject them.
      return pa_context_get_source_info_by_name(c, name.c_str(), [](pa_context*, const pa_source_info* i, int eol, void* d) {
        auto* q = static_cast<Query*>(d);
        if (!eol && i) q->found.push_back(describe(i, true));
        if (eol) q->done.store(true, std::memory_order_release);
      }, &dev);
    }, dev.done)
                   : conn.run([&](pa_context* c) { return pa_context_get_sink_info_by_name(c, name.c_str(), on_sink, &dev); },
                              dev.done);
    if (!r.ok()) return nullptr;
    // A monitor of an output records whatever is playing, never the user.
    if (input && (dev.found.empty() || dev.found.front().monitor)) return best_input(conn);
    if (dev.found.empty()) return nullptr;
    return std::make_shared<PulseDevice>(clock_, std::move(dev.found.front()));
  }

  // Reuses the caller's open connection, which must not have a request still running on the same
  // Query.
  std::shared_ptr<platform::AudioDevice> best_input(Connection& conn) {
    Query sources;
    if (!conn.run([&](pa_context* c) { return pa_context_get_source_info_list(c, on_source, &sources); },
                  sources.done)
             .ok())
      return nullptr;
    auto best = best_real_input(std::move(sources.found));
    if (!best) return nullptr;
    spdlog::info("[audio] the default source is no microphone; using {}", best->name);
    return std::make_shared<PulseDevice>(clock_, std::move(*best));
  }

  std::shared_ptr<Clock> clock_;
};

}  // namespace

// Contacts no server, so it succeeds even when none is running; the first query connects.
std::shared_ptr<platform::AudioHost> make_pulse_host(std::shared_ptr<Clock> clock) {
  return std::make_shared<PulseHost>(std::move(clock));
}

}  // namespace quor::audio_pulse
