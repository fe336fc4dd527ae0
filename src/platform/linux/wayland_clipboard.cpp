#include "platform/linux/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "platform/linux/wayland_display.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quor::platform::wayland {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Text types offered for our own text, the most specific first; the
// X11-style names are what X11 programs under Xwayland ask for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// Read in this order; "text/plain" without a charset is taken as UTF-8, as
// every Wayland toolkit writes it.
constexpr const char* kReadTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
constexpr std::size_t kPiece = 64 * 1024;
// A job the owner thread has not finished by then (it is stuck or gone)
// answers with the caller's fallback.
constexpr std::chrono::seconds kJobTimeout{10};

struct Source {
  std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> types;
};

struct Outgoing {
  int fd;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  Clock::time_point last;
  Clock::time_point asked;
  // Written whole and not yet taken out of the pipe by the reader (-1: not
  // written whole yet).
  int unread = -1;
};

// While a reader drains a pipe that holds all we wrote, how often we look.
constexpr int kDrainPollMs = 2;
// After a reader has taken the last bytes, the end of the pipe reaches it a
// moment later, and must come before a change of the selection does (a
// toolkit cancels a read still open when the selection changes, and pastes
// nothing or the new contents). A reader as slow to take the contents as
// this one is given about as long again, within these bounds. A toolkit
// asks for the end only from its next turn, which a crowded machine delays
// by a good part of a second.
constexpr std::chrono::milliseconds kEndGraceMin{250};
constexpr std::chrono::milliseconds kEndGraceMax{1000};

}  // namespace

struct WaylandClipboard::Impl {
  Options options;
  std::unique_ptr<Connection> conn;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;

  // Owner thread only.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* current = nullptr;
  std::map<zwlr_data_control_source_v1*, Source> sources;
  std::vector<Outgoing> outgoing;
  // When the last reader that took the contents has surely seen their end.
  Clock::time_point change_not_before{};
  bool device_gone = false;

  std::atomic<std::int64_t> count{0};
  std::atomic<std::uint64_t> served{0};
  std::atomic<bool> alive{true};

  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  int wake = -1;
  std::thread thread;

  ~Impl() {
    {
      std::lock_guard lk(jobs_mutex);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    for (auto& o : outgoing) ::close(o.fd);
    for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
    for (auto& [source, s] : sources) zwlr_data_control_source_v1_destroy(source);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (conn) wl_display_flush(conn->display());
    if (wake >= 0) ::close(wake);
  }

  void poke() {
    std::uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }

  // Runs fn on the owner thread and waits for its answer.
  template <typename T>
  T call(std::function<T()> fn, T fallback) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lk(jobs_mutex);
      if (stopping || !alive) return fallback;
      jobs.push_back([task] { (*task)(); });
    }
    poke();
    if (fut.wait_for(kJobTimeout) != std::future_status::ready) return fallback;
    return fut.get();
  }

  // ---- events ----
  static void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->offers.find(offer);
    if (it != self->offers.end() && mime && std::find(it->second.begin(), it->second.end(), mime) == it->second.end())
      it->second.emplace_back(mime);
  }
  static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static const zwlr_data_control_offer_v1_listener listener{offer_type};
    auto* self = static_cast<Impl*>(data);
    self->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
  }
  static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Impl*>(data);
    if (self->current && self->current != offer) self->forget(self->current);
    self->current = offer;
    self->count.fetch_add(1, std::memory_order_acq_rel);
  }
  static void finished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<Impl*>(data);
    self->device_gone = true;
  }
  static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    // Only the clipboard is ours to keep; the primary selection's offer goes.
    if (offer) static_cast<Impl*>(data)->forget(offer);
  }
  static void send(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->sources.find(source);
    std::shared_ptr<const Bytes> bytes;
    if (it != self->sources.end())
      for (const auto& [type, b] : it->second.types)
        if (mime && type == mime) bytes = b;
    if (!bytes) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto now = Clock::now();
    self->outgoing.push_back({fd, std::move(bytes), 0, now, now});
    self->pump();
  }
  static void cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Impl*>(data);
    self->sources.erase(source);
    zwlr_data_control_source_v1_destroy(source);
  }

  void forget(zwlr_data_control_offer_v1* offer) {
    offers.erase(offer);
    if (current == offer) current = nullptr;
    zwlr_data_control_offer_v1_destroy(offer);
  }

  // Writes what each reader takes now; a finished transfer counts as served.
  // A transfer is finished once the reader has taken everything out of the
  // pipe, not when the last byte went in: a toolkit that sees the selection
  // change while it still reads cancels its read and pastes the new
  // contents, which after a paste are the user's old clipboard.
  void pump() {
    const auto now = Clock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      bool done = false, drop = false;
      while (it->unread < 0 && it->offset < it->data->size()) {
        const std::size_t n = std::min(kPiece, it->data->size() - it->offset);
        ssize_t w = ::write(it->fd, it->data->data() + it->offset, n);
        if (w > 0) {
          it->offset += static_cast<std::size_t>(w);
          it->last = now;
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        drop = true;  // the reader went away
        break;
      }
      if (!drop && it->offset >= it->data->size()) {
        int left = 0;
        pollfd gone{it->fd, 0, 0};
        if (::ioctl(it->fd, FIONREAD, &left) != 0 || left <= 0) {
          done = true;  // drained, or not a pipe we can look into
        } else if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLERR | POLLHUP))) {
          drop = true;  // the reader went away before it had everything
        } else if (left != it->unread) {
          it->unread = left;
          it->last = now;
        }
      }
      if (!done && !drop && now - it->last > options.transfer_timeout) drop = true;
      if (done || drop) {
        // Counted before the reader sees the end: it may act on it at once.
        if (done) {
          served.fetch_add(1, std::memory_order_acq_rel);
          const auto grace = std::clamp<Clock::duration>(now - it->asked, kEndGraceMin, kEndGraceMax);
          change_not_before = std::max(change_not_before, now + grace);
        }
        ::close(it->fd);
        it = outgoing.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- owner thread ----
  void run() {
    // A reader that closes its end early must not end the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    wl_display* d = conn->display();
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lk(jobs_mutex);
        if (stopping) return;
        batch.swap(jobs);
      }
      for (auto& job : batch) job();
      while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
      wl_display_flush(d);
      std::vector<pollfd> fds{{wl_display_get_fd(d), POLLIN, 0}, {wake, POLLIN, 0}};
      bool draining = false;
      for (const auto& o : outgoing) {
        // A pipe that holds all we wrote stays writable: looked at by time.
        if (o.unread >= 0)
          draining = true;
        else
          fds.push_back({o.fd, POLLOUT, 0});
      }
      int timeout = draining ? kDrainPollMs : outgoing.empty() ? -1 : 100;
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(d) < 0) break;
      } else {
        wl_display_cancel_read(d);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      if (wl_display_dispatch_pending(d) < 0) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      pump();
    }
    // The compositor is gone: callers get their fallbacks from now on.
    alive = false;
    std::lock_guard lk(jobs_mutex);
    for (auto& job : jobs) job();
    jobs.clear();
  }

  // ---- jobs (owner thread) ----
  // A reader that asked for the contents before they change gets them whole
  // (the change would cancel its read); each transfer ends or times out.
  // Bounded below the callers' wait for this thread; a reader still busy
  // then keeps being served.
  void finish_transfers() {
    if (outgoing.empty()) return;
    const auto until = Clock::now() + kJobTimeout / 2;
    while (!outgoing.empty() && Clock::now() < until) {
      std::vector<pollfd> fds;
      for (const auto& o : outgoing)
        if (o.unread < 0) fds.push_back({o.fd, POLLOUT, 0});
      (void)::poll(fds.data(), fds.size(), kDrainPollMs);
      pump();
    }
  }

  Result<void> offer(std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> types) {
    if (device_gone) return err(kPasteboardUnavailable);
    wl_display* d = conn->display();
    // Requests for the contents the compositor has passed on already are
    // taken in first (this job may run before their events are read).
    if (wl_display_roundtrip(d) < 0) return err(kWriteRefused);
    finish_transfers();
    std::this_thread::sleep_until(change_not_before);
    if (types.empty()) {
      zwlr_data_control_device_v1_set_selection(device, nullptr);
    } else {
      auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
      static const zwlr_data_control_source_v1_listener listener{send, cancelled};
      zwlr_data_control_source_v1_add_listener(source, &listener, this);
      for (const auto& t : types) zwlr_data_control_source_v1_offer(source, t.first.c_str());
      sources[source] = Source{std::move(types)};
      zwlr_data_control_device_v1_set_selection(device, source);
    }
    // Our own selection comes back as an offer: once it is here the change
    // count has risen and a reader sees our contents.
    if (wl_display_roundtrip(d) < 0) return err(kWriteRefused);
    return ok();
  }

  // A pipe whose read end gets the current offer's contents of one type.
  Result<int> receive(std::int64_t generation, const std::string& type) {
    if (!current || count.load() != generation) return err(kPasteboardUnavailable);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return err(kPasteboardUnavailable);
    zwlr_data_control_offer_v1_receive(current, type.c_str(), p[1]);
    wl_display_flush(conn->display());
    ::close(p[1]);
    return p[0];
  }

  struct Offered {
    std::int64_t generation = 0;
    bool any = false;
    std::vector<std::string> types;
  };
  Offered offered() {
    Offered o;
    o.generation = count.load();
    if (current) {
      o.any = true;
      o.types = offers[current];
    }
    return o;
  }

  // ---- callers ----
  // Reads one type of the current offer to its end; nullopt when the owner
  // stopped answering.
  std::optional<Bytes> read_type(std::int64_t generation, const std::string& type) {
    auto fd = call<Result<int>>([this, generation, type] { return receive(generation, type); },
                                err(kPasteboardUnavailable));
    if (!fd) return std::nullopt;
    Bytes out;
    std::uint8_t buf[kPiece];
    for (;;) {
      pollfd p{fd.value(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(options.transfer_timeout.count()));
      if (n == 0) {
        ::close(fd.value());
        return std::nullopt;
      }
      if (n < 0 && errno == EINTR) continue;
      ssize_t r = ::read(fd.value(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    ::close(fd.value());
    return out;
  }
};

WaylandClipboard::WaylandClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandClipboard::~WaylandClipboard() = default;

Result<std::unique_ptr<WaylandClipboard>> WaylandClipboard::open(const char* display_name, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto conn = Connection::open(display_name);
  if (!conn) return std::move(conn).take_error();
  impl->conn = std::move(conn.value());
  if (!impl->conn->seat()) return err("The Wayland compositor has no seat");
  impl->manager = static_cast<zwlr_data_control_manager_v1*>(
      impl->conn->bind(&zwlr_data_control_manager_v1_interface, 1));
  if (!impl->manager) return err("no clipboard control on this compositor");
  impl->device = zwlr_data_control_manager_v1_get_data_device(impl->manager, impl->conn->seat());
  static const zwlr_data_control_device_v1_listener listener{Impl::data_offer, Impl::selection, Impl::finished,
                                                             Impl::primary_selection};
  zwlr_data_control_device_v1_add_listener(impl->device, &listener, impl.get());
  // The current selection arrives with the first answer.
  if (wl_display_roundtrip(impl->conn->display()) < 0) return err(kPasteboardUnavailable);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return err(kPasteboardUnavailable);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { run_thread_entry("quor-wl-clipboard", [raw] { raw->run(); }); });
  return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(impl)));
}

Result<ClipboardSnapshot> WaylandClipboard::snapshot() {
  auto offered = impl_->call<std::optional<Impl::Offered>>([this] { return impl_->offered(); }, std::nullopt);
  if (!offered) return err(kPasteboardUnavailable);
  ClipboardSnapshot snap;
  if (!offered->any) return snap;
  ClipboardItemSnapshot item;
  for (const auto& type : offered->types) {
    auto bytes = impl_->read_type(offered->generation, type);
    if (!bytes) continue;
    item.representations.push_back({type, std::move(*bytes)});
  }
  if (!item.representations.empty()) snap.items.push_back(std::move(item));
  return snap;
}

Result<void> WaylandClipboard::restore(ClipboardSnapshot snapshot) {
  std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> types;
  bool any = false;
  for (auto& item : snapshot.items) {
    for (auto& rep : item.representations) {
      any = true;
      if (rep.pasteboard_type.empty() || rep.pasteboard_type.find('\0') != std::string::npos) continue;
      if (std::any_of(types.begin(), types.end(), [&](const auto& t) { return t.first == rep.pasteboard_type; }))
        continue;
      types.emplace_back(rep.pasteboard_type, std::make_shared<const Bytes>(std::move(rep.data)));
    }
  }
  if (any && types.empty()) {
    (void)impl_->call<Result<void>>([this] { return impl_->offer({}); }, err(kPasteboardUnavailable));
    return err(kNothingRestored);
  }
  auto shared = std::make_shared<decltype(types)>(std::move(types));
  return impl_->call<Result<void>>([this, shared] { return impl_->offer(std::move(*shared)); },
                                   err(kPasteboardUnavailable));
}

Result<std::int64_t> WaylandClipboard::change_count() {
  if (!impl_->alive) return err(kPasteboardUnavailable);
  return impl_->count.load(std::memory_order_acquire);
}

bool WaylandClipboard::stage_text(const std::string& text) {
  if (!utf8::valid(text)) return false;
  auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
  std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> types;
  for (const char* t : kTextTypes) types.emplace_back(t, bytes);
  auto shared = std::make_shared<decltype(types)>(std::move(types));
  return impl_->call<Result<void>>([this, shared] { return impl_->offer(std::move(*shared)); },
                                   err(kPasteboardUnavailable))
      .ok();
}

Result<std::string> WaylandClipboard::read_text() {
  auto offered = impl_->call<std::optional<Impl::Offered>>([this] { return impl_->offered(); }, std::nullopt);
  if (!offered) return err(kPasteboardUnavailable);
  for (const char* want : kReadTextTypes) {
    if (std::find(offered->types.begin(), offered->types.end(), want) == offered->types.end()) continue;
    auto bytes = impl_->read_type(offered->generation, want);
    if (!bytes) return err(kPasteboardUnavailable);
    return utf8::to_valid({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  }
  return err(kNoPlainText);
}

std::optional<std::uint64_t> WaylandClipboard::served_requests(std::optional<std::uint64_t>) {
  return impl_->served.load(std::memory_order_acquire);
}

}  // namespace quor::platform::wayland
