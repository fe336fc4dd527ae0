/*
 * Serves and reads the X11 clipboard from one background thread that owns the display connection's
 * event stream. Public methods queue a job through call(), wake the thread over a pipe and block
 * on a future; the thread alternates between jobs and X events. A job that needs an answer from
 * the server or another client waits in wait_for(), which keeps serving other clients in the
 * meantime. While we own a selection, its bytes stay in `owned` or `primary`, and large answers
 * live on in `outgoing` until the reader has taken the last piece. Ownership changes of the
 * clipboard raise `count`, and completed answers raise `served`.
 */
#include "platform/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "platform/linux/x11_display.h"

namespace quor::platform::x11 {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Targets that describe the selection or act on it instead of holding data.
constexpr const char* kMetaTargets[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                                        "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};

// The match is exact and case-sensitive. Both snapshots and restores filter with it, since storing
// a reply to TARGETS or offering DELETE as data would make no sense to a later reader.
bool is_meta_target(const std::string& name) {
  return std::any_of(std::begin(kMetaTargets), std::end(kMetaTargets),
                     [&](const char* m) { return name == m; });
}

}  // namespace

// Latin-1 bytes equal the code points U+0000 to U+00FF, so each byte becomes one or two UTF-8
// bytes. 0xE9 (é) becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Writes one byte per code point, with '?' for anything above U+00FF. C3 A9 decodes to (3 << 6) |
// 0x29 = 0xE9 and is kept, while E2 82 AC decodes to 0x20AC and becomes '?'.
std::string utf8_to_latin1(std::string_view text) {
  // The decoder below takes the sequence length from the lead byte and reads that far without a
  // bounds check, so it depends on the input having been made valid first.
  std::string valid = utf8::to_valid(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3f);
    out += cp <= 0xff ? static_cast<char>(cp) : '?';
    i += n;
  }
  return out;
}

// ---------------------------------------------------------------------------

struct X11Clipboard::Impl {
  // `atom` is the target a requestor asks for and `type` is the property type it gets back. They
  // differ for TEXT, which is answered as UTF8_STRING. The bytes are shared, so several targets,
  // both selections and a running transfer can use one buffer.
  struct Target {
    Atom atom;
    Atom type;
    SharedBytes data;
  };
  struct Owned {
    std::vector<Target> targets;
    // Server time at which we took the selection. It answers TIMESTAMP requests, and serve()
    // refuses requests dated before it.
    Time since = CurrentTime;
  };
  // A transfer in pieces to a requestor that reads our data incrementally.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    SharedBytes data;
    std::size_t offset = 0;
    // When the latest piece, or the announcement, was written. expire_transfers() measures the
    // requestor's silence from here.
    Clock::TimePoint last;
  };

  Options options;
  Clock& clock;
  Display* dpy = nullptr;
  Window win = None;
  int xfixes_event = 0;
  Atom a_clipboard, a_targets, a_timestamp, a_multiple, a_incr, a_utf8, a_text_plain, a_text, a_atom_pair,
      a_stamp;
  // Each request gets the next of these properties, so a late answer to an
  // earlier request that timed out cannot pass for the current one.
  std::array<Atom, 8> transfer_atoms{};
  // Grows without reset and is taken modulo 8, so a property name comes round again after eight
  // requests.
  std::size_t next_transfer = 0;

  // Changes of the CLIPBOARD owner seen so far, our own included. Changes of the primary selection
  // are left out.
  std::atomic<std::int64_t> count{0};
  // Requests for our data answered in full; `answered` collects those of the
  // request being served until its reply has gone out.
  std::atomic<std::uint64_t> served{0};
  std::uint64_t answered = 0;
  // The same, per client that asked (client_of_window of the requestor).
  std::mutex served_mutex;
  // Guarded by served_mutex, because served_requests() reads it on the caller's thread while the
  // clipboard thread adds to it.
  std::map<unsigned long, std::uint64_t> served_by;
  // What we offer on the clipboard, empty when we are not its owner. It is touched on the
  // clipboard thread alone, so it has no lock.
  std::optional<Owned> owned;
  // The primary selection while it is lent for a paste, and what it held
  // before.
  std::optional<Owned> primary;
  // Has a value from a successful lend until the return, and its presence is what marks the
  // primary selection as lent.
  std::optional<ClipboardSnapshot> primary_before;
  // At most one entry per requestor and property, because serve_one() drops an older one before
  // adding.
  std::vector<Outgoing> outgoing;

  // Guards `jobs` and `stopping` together, so a job is either refused or sure to be run or dropped
  // by the loop.
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  // A pipe whose read end the loop polls beside the X socket, so that a queued job or a shutdown
  // can interrupt its sleep.
  int wake[2] = {-1, -1};
  std::thread thread;

  std::mutex observer_mutex;
  std::function<void(const std::string&)> observer;

  Impl(Options o, Clock& c) : options(o), clock(c) {}

  // The thread has to be joined before the window, the display and the pipe go, since it uses all
  // three. After an init() that failed half way, the checks skip whatever was not created.
  ~Impl() {
    {
      std::lock_guard lock(jobs_mutex);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
    if (dpy) {
      if (win != None && !display_dead(dpy)) XDestroyWindow(dpy, win);
      close_display(dpy);
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // The pipe does not block. If it is full the write fails, which does no harm: the unread bytes
  // already in it will wake the loop.
  void poke() {
    if (wake[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
  }

  // Returns early on failure without cleaning up; the destructor releases what exists by then. The
  // thread starts last, because it relies on the display, the atoms and the pipe being ready.
  Result<void> init(const char* name) {
    dpy = open_display(name);
    if (!dpy) return err(kPasteboardUnavailable);
    int xfixes_error = 0;
    if (!XFixesQueryExtension(dpy, &xfixes_event, &xfixes_error)) return err(kPasteboardUnavailable);
    Window root = DefaultRootWindow(dpy);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    // An unmapped 1x1 window that owns our selections and receives other owners' data.
    // PropertyChangeMask is essential: server_time() and incremental reads both wait for
    // PropertyNotify on it.
    win = XCreateWindow(dpy, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                        &attrs);
    auto atom = [&](const char* n) { return XInternAtom(dpy, n, False); };
    a_clipboard = atom("CLIPBOARD");
    a_targets = atom("TARGETS");
    a_timestamp = atom("TIMESTAMP");
    a_multiple = atom("MULTIPLE");
    a_incr = atom("INCR");
    a_utf8 = atom("UTF8_STRING");
    a_text_plain = atom("text/plain;charset=utf-8");
    a_text = atom("TEXT");
    a_atom_pair = atom("ATOM_PAIR");
    for (std::size_t i = 0; i < transfer_atoms.size(); ++i) {
      transfer_atoms[i] = atom(("_QUOR_CLIPBOARD_TRANSFER_" + std::to_string(i)).c_str());
    }
    a_stamp = atom("_QUOR_TIMESTAMP");
    // Besides a new owner, this reports an owner whose window was destroyed or whose client
    // disconnected, so a clipboard that empties that way is counted as a change too.
    XFixesSelectSelectionInput(dpy, root, a_clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(dpy, False);
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return err(kPasteboardUnavailable);
    thread = spawn_named("quor-clipboard", [this] { loop(); });
    return ok();
  }

  // ---- jobs from other threads ----

  template <typename R>
  R call(std::function<R()> job, R when_unavailable) {
    // std::function needs a copyable callable and a packaged_task can only be moved, hence the
    // shared pointer. The caller blocks until the job has run or been dropped, so call() must not
    // be used on the clipboard thread itself, which would wait for its own next round.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(jobs_mutex);
      // Checked under the same lock that the loop holds when it ends and clears the queue. No job
      // can slip in afterwards and leave its caller waiting forever.
      if (stopping || display_dead(dpy)) return when_unavailable;
      jobs.emplace_back([task] { (*task)(); });
    }
    poke();
    try {
      return future.get();
    } catch (...) {
      return when_unavailable;  // the thread ended without running the job
    }
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(jobs_mutex);
        if (stopping) break;
        // Jobs are swapped out and run without the lock, so other threads can queue more while one
        // of them waits for a slow clipboard owner.
        todo.swap(jobs);
      }
      for (auto& job : todo) job();
      if (display_dead(dpy)) break;
      // Comes after the jobs and before the poll: Xlib may already have read events from the
      // socket into its own queue, where poll() would not see them.
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        dispatch(ev);
      }
      expire_transfers();
      if (display_dead(dpy)) break;
      {
        std::lock_guard lock(jobs_mutex);
        // Jobs may have arrived while events were being served; they are taken at once instead of
        // after a sleep.
        if (!jobs.empty() || stopping) continue;
      }
      // Only a running transfer needs the clock (to expire); otherwise the
      // thread sleeps until the server or a job wakes it.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, outgoing.empty() ? -1 : 100) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Empties the pipe, however many pokes have piled up. Otherwise the next poll would return
        // immediately again.
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // Jobs left behind answer as unavailable through their broken promises.
    std::lock_guard lock(jobs_mutex);
    // Also set when the loop ends because of a dead display or a poll error, so that later calls
    // are refused instead of queued for a thread that is gone.
    stopping = true;
    jobs.clear();
  }

  // Waits for an event that the predicate takes, serving everything else
  // meanwhile. False at the deadline.
  template <typename Pred>
  bool wait_for(Pred pred, Clock::TimePoint deadline, XEvent& out) {
    // The event that matches is handed to the caller and not dispatched; a caller that needs its
    // usual effect has to dispatch it. Queued jobs do not run here, so one job finishes before the
    // next begins. A SelectionClear served during the wait can empty `owned` or `primary`.
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
      while (XPending(dpy)) {
        XNextEvent(dpy, &out);
        if (pred(out)) return true;
        dispatch(out);
      }
      if (display_dead(dpy)) return false;
      // Whole milliseconds, rounded down: with 0.4 ms left this is 0 and the wait ends. Longer
      // waits are cut into slices of at most 100 ms, after which the clock and the display are
      // checked again.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
      if (left <= 0) return false;
      pollfd fd{xfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  Clock::TimePoint deadline() { return clock.now() + options.answer_timeout; }

  // A server timestamp for ownership changes (ICCCM forbids CurrentTime).
  std::optional<Time> server_time() {
    // Appending zero bytes leaves the property as it is but still makes the server send a
    // PropertyNotify, and that event carries the server's time.
    XChangeProperty(dpy, win, a_stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    if (!wait_for([&](XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == a_stamp;
        }, deadline(), ev)) {
      return std::nullopt;
    }
    return ev.xproperty.time;
  }

  // ---- serving ----

  void dispatch(XEvent& ev) {
    // The XFixes event number is an offset from a base learned at run time, so it cannot be a case
    // label below.
    if (ev.type == xfixes_event + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (n->selection == a_clipboard) count.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.window != win) break;
        // Another client has taken the selection, so our data for it is dropped. Transfers already
        // running hold their own reference to the bytes and carry on.
        if (ev.xselectionclear.selection == a_clipboard) owned.reset();
        if (ev.xselectionclear.selection == XA_PRIMARY) primary.reset();
        break;
      case PropertyNotify:
        // The requestor's deletion is the signal for the next piece. Our own writes to the same
        // property arrive here as new values and are ignored.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      case DestroyNotify:
        std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == ev.xdestroywindow.window; });
        break;
      default:
        break;
    }
  }

  void notify_fetch(Atom target) {
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard lock(observer_mutex);
      // Copied under the lock and called outside it, so the callback may replace the observer
      // without a deadlock.
      cb = observer;
    }
    if (cb) cb(atom_name(dpy, target));
  }

  void count_served(Window requestor) {
    served.fetch_add(1);
    std::lock_guard lock(served_mutex);
    // Counted per client and not per window, so a program that asks from one window and is looked
    // up by another still matches.
    ++served_by[client_of_window(dpy, requestor)];
  }

  // Puts one target into the requestor's property; false when we cannot.
  bool serve_one(const Owned& o, Window requestor, Atom target, Atom property) {
    if (target == a_targets) {
      // After do_write_text() this list has seven entries: these three and the four text targets.
      // Xlib expects format 32 data as an array of long, even where long has 64 bits.
      std::vector<long> list{static_cast<long>(a_targets), static_cast<long>(a_timestamp),
                             static_cast<long>(a_multiple)};
      for (const auto& t : o.targets) list.push_back(static_cast<long>(t.atom));
      XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == a_timestamp) {
      long t = static_cast<long>(o.since);
      XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    auto it = std::find_if(o.targets.begin(), o.targets.end(), [&](const Target& t) { return t.atom == target; });
    if (it == o.targets.end()) return false;
    // Runs before any data is written. TARGETS and TIMESTAMP returned earlier, so the observer
    // hears of requests for data alone.
    notify_fetch(target);
    const Bytes& data = *it->data;
    // Data of exactly chunk_bytes still goes out in one property; one byte more makes it
    // incremental.
    if (data.size() > options.chunk_bytes) {
      // Announce the size, then hand out one piece each time the requestor
      // deletes the property.
      XSelectInput(dpy, requestor, PropertyChangeMask | StructureNotifyMask);
      long size = static_cast<long>(data.size());
      XChangeProperty(dpy, requestor, property, a_incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      // A new request on the same property replaces an unfinished one; continue_transfer() looks
      // up by this pair and would otherwise continue the old data.
      std::erase_if(outgoing, [&](const Outgoing& g) { return g.requestor == requestor && g.property == property; });
      outgoing.push_back(Outgoing{requestor, property, it->type, it->data, 0, clock.now()});
      return true;
    }
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace, data.data(),
                    static_cast<int>(data.size()));
    // The incremental branch does not come here: such an answer is counted in continue_transfer(),
    // once its last piece is written.
    ++answered;
    return true;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None means refusal. It stays that way unless a branch below succeeds, and the reply goes out
    // in either case so the requestor need not run into its timeout.
    reply.property = None;
    Atom property = req.property == None ? req.target : req.property;  // obsolete clients
    const Owned* selection = req.selection == a_clipboard && owned  ? &*owned
                             : req.selection == XA_PRIMARY && primary ? &*primary
                                                                      : nullptr;
    // A request dated before we took the selection was meant for the previous owner and is
    // refused. CurrentTime carries no date and is accepted.
    bool ours = selection && req.owner == win && (req.time == CurrentTime || req.time >= selection->since);
    if (ours) {
      if (req.target == a_multiple) {
        if (req.property != None) {
          auto pairs = read_property(dpy, req.requestor, req.property, false);
          if (pairs && pairs->format == 32) {
            std::size_t n = pairs->bytes.size() / 4;
            std::vector<long> out(n);
            // The property holds (target, property) pairs as 4-byte values. With n = 5, the pairs
            // at 0 and 2 are served and the unpaired fifth value is not.
            for (std::size_t i = 0; i + 1 < n; i += 2) {
              std::uint32_t t, p;
              std::memcpy(&t, pairs->bytes.data() + i * 4, 4);
              std::memcpy(&p, pairs->bytes.data() + (i + 1) * 4, 4);
              bool done = t != a_multiple && p != None && serve_one(*selection, req.requestor, t, p);
              out[i] = static_cast<long>(t);
              // None in place of the property tells the requestor which pairs failed; the rest of
              // the request still succeeds.
              out[i + 1] = done ? static_cast<long>(p) : static_cast<long>(None);
            }
            XChangeProperty(dpy, req.requestor, req.property, a_atom_pair, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
            reply.property = req.property;
          }
        }
      } else if (serve_one(*selection, req.requestor, req.target, property)) {
        reply.property = property;
      }
    }
    // Sent after the properties are written, since the requestor reads them as soon as this event
    // arrives.
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
    // A MULTIPLE request may have answered several targets but counts as one served request.
    if (answered) count_served(req.requestor);
    answered = 0;
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(),
                           [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    // Deletions of properties that belong to no running transfer end here.
    if (it == outgoing.end()) return;
    const Bytes& data = *it->data;
    // With chunk_bytes 4 and 10 bytes of data, successive deletions are answered with 4, 4, 2 and
    // then 0 bytes.
    std::size_t n = std::min(options.chunk_bytes, data.size() - it->offset);
    // A zero-length piece ends the transfer.
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace, data.data() + it->offset,
                    static_cast<int>(n));
    XFlush(dpy);
    it->offset += n;
    it->last = clock.now();
    if (n == 0) {
      // The transfer counts as served only now, after the requestor has deleted the last piece
      // that held data and so has taken it.
      count_served(requestor);
      outgoing.erase(it);
      // Other transfers to the same window still need its events.
      if (std::none_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == requestor; })) {
        XSelectInput(dpy, requestor, NoEventMask);
      }
    }
  }

  void expire_transfers() {
    auto now = clock.now();
    // The limit applies to silence and not to the whole transfer: with an answer_timeout of 1 s, a
    // requestor that takes a piece every 4 s is kept, and one that pauses for more than 5 s is
    // dropped.
    std::erase_if(outgoing, [&](const Outgoing& o) { return now - o.last > options.answer_timeout * 5; });
  }

  // ---- reading another owner's data ----

  struct Fetched {
    Atom type;
    Bytes data;
  };

  // Converts one target of a selection. nullopt: the owner refused it;
  // error: no answer.
  Result<std::optional<Fetched>> fetch(Atom selection, Atom target) {
    const Atom a_transfer = transfer_atoms[next_transfer++ % transfer_atoms.size()];
    // Removes what an earlier use of this property may have left, so old data cannot be read as
    // the new answer.
    XDeleteProperty(dpy, win, a_transfer);
    XConvertSelection(dpy, selection, target, a_transfer, win, CurrentTime);
    XFlush(dpy);
    XEvent ev;
    if (!wait_for([&](XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == selection &&
                 e.xselection.target == target &&
                 (e.xselection.property == a_transfer || e.xselection.property == None);
        }, deadline(), ev)) {
      return err("Clipboard owner did not answer");
    }
    // The owner refused the target. Callers treat this as "skip it", unlike the error above, which
    // makes them give up.
    if (ev.xselection.property == None) return std::optional<Fetched>{};
    auto prop = read_property(dpy, win, a_transfer, true);
    if (!prop) return std::optional<Fetched>{};
    // Any type but INCR means that the property held the complete data.
    if (prop->type != a_incr) return std::optional<Fetched>{Fetched{prop->type, std::move(prop->bytes)}};

    // Incremental: our delete above asked for the first piece.
    Fetched out{None, {}};
    if (prop->bytes.size() >= 4) {
      std::uint32_t announced;
      std::memcpy(&announced, prop->bytes.data(), 4);
      // The announced size is merely a hint from another program, so the reservation is capped at
      // 256 MiB. Larger data still fits, as the vector grows with the pieces.
      out.data.reserve(std::min<std::uint32_t>(announced, 256u << 20));
    }
    for (;;) {
      // Each piece gets a fresh deadline, so a large transfer may take long as long as it keeps
      // moving. Our own deletions also raise PropertyNotify; asking for PropertyNewValue passes
      // over them.
      if (!wait_for([&](XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == a_transfer &&
                   e.xproperty.state == PropertyNewValue;
          }, deadline(), ev)) {
        XDeleteProperty(dpy, win, a_transfer);
        return err("Clipboard owner stopped sending data");
      }
      // Reading deletes the property, which asks the owner for the next piece. An empty piece ends
      // the data, and the type comes from the first piece because the announcement's type was
      // INCR.
      auto piece = read_property(dpy, win, a_transfer, true);
      if (!piece) continue;
      if (out.type == None) out.type = piece->type;
      if (piece->bytes.empty()) break;
      out.data.insert(out.data.end(), piece->bytes.begin(), piece->bytes.end());
    }
    return std::optional<Fetched>{std::move(out)};
  }

  std::vector<Atom> other_owner_targets(Atom selection, bool& refused) {
    refused = false;
    std::vector<Atom> atoms;
    auto r = fetch(selection, a_targets);
    // No answer, a refusal and a length that is not a multiple of 4 all set `refused`. An empty
    // but well-formed list does not, so callers can tell "offers nothing" from "cannot say".
    if (!r.ok() || !r.value() || r.value()->data.size() % 4) {
      refused = true;
      return atoms;
    }
    const Bytes& b = r.value()->data;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      std::uint32_t a;
      std::memcpy(&a, b.data() + i, 4);
      // Drops None and repeated atoms and keeps the owner's order, so no target is fetched twice.
      if (a != None && std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
    }
    return atoms;
  }

  // ---- the port's operations, on the owner thread ----

  // What a selection holds now; `mine` is what we offer there.
  Result<ClipboardSnapshot> snapshot_of(Atom selection, const std::optional<Owned>& mine) {
    ClipboardSnapshot snap;
    ClipboardItemSnapshot item;
    if (mine) {
      // Our own data is copied from memory, with no conversion through the server.
      for (const auto& t : mine->targets) item.representations.push_back({atom_name(dpy, t.atom), *t.data});
    } else if (XGetSelectionOwner(dpy, selection) != None) {
      bool refused = false;
      auto targets = other_owner_targets(selection, refused);
      if (refused) targets = {a_utf8, a_text_plain, XA_STRING};  // owners without TARGETS: text at least
      for (Atom t : targets) {
        std::string name = atom_name(dpy, t);
        if (name.empty() || is_meta_target(name)) continue;
        auto r = fetch(selection, t);
        // An owner that stops answering fails the whole snapshot. Keeping half of it would let a
        // later restore replace the clipboard with less than it held.
        if (!r.ok()) return std::move(r).take_error();
        if (!r.value()) continue;  // offered but not delivered: nothing to keep
        item.representations.push_back({std::move(name), std::move(r.value()->data)});
      }
    }
    // Without representations the snapshot has no items, which do_restore() takes as "leave the
    // clipboard empty".
    if (!item.representations.empty()) snap.items.push_back(std::move(item));
    return snap;
  }

  Result<ClipboardSnapshot> do_snapshot() { return snapshot_of(a_clipboard, owned); }

  // Takes a selection with these targets (none: leaves it without owner);
  // for the clipboard, waits until the ownership change has been counted.
  Result<void> take_ownership(Atom selection, std::vector<Target> targets) {
    // The old data stays in place and is still served during this wait. If no timestamp arrives,
    // nothing has changed yet.
    auto t = server_time();
    if (!t) return err(kWriteRefused);
    const std::int64_t before = count.load();
    std::optional<Owned>& mine = selection == a_clipboard ? owned : primary;
    XSetSelectionOwner(dpy, selection, targets.empty() ? None : win, *t);
    // XSetSelectionOwner reports no failure, and the server ignores a time older than the current
    // owner's, so asking who owns the selection now is the way to find out. `mine` is set only
    // after that check.
    Window now = XGetSelectionOwner(dpy, selection);
    if (targets.empty()) {
      mine.reset();
      if (now != None) return err(kWriteRefused);
    } else {
      if (now != win) return err(kWriteRefused);
      mine = Owned{std::move(targets), *t};
    }
    if (selection != a_clipboard) return ok();
    // The server reports our own change like anyone else's; callers compare
    // counts right after writing, so it must already be in.
    XEvent ev;
    const auto until = deadline();
    while (wait_for([&](XEvent& e) { return e.type == xfixes_event + XFixesSelectionNotify; }, until, ev)) {
      dispatch(ev);
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      // Matching our own timestamp keeps an earlier change by another program, still in the queue,
      // from ending the wait too soon. Such events are dispatched and counted as well.
      if (n->selection == a_clipboard && n->selection_timestamp == *t) break;
    }
    // If no change was counted by the deadline, the count is raised here, so a caller comparing
    // counts still sees that a write took place.
    if (count.load() == before) count.fetch_add(1);
    return ok();
  }

  // The snapshot's representations that can be offered again; `any`: it
  // held at least one.
  std::vector<Target> targets_of(ClipboardSnapshot& snap, bool& any) {
    // Moves the bytes out of the snapshot, which is left hollow afterwards.
    std::vector<Target> targets;
    any = false;
    for (auto& item : snap.items) {
      for (auto& rep : item.representations) {
        // Set before the filters, so do_restore() can tell an empty snapshot from one whose
        // contents cannot be offered.
        any = true;
        const std::string& name = rep.pasteboard_type;
        // A name with a NUL inside would be cut short by c_str() and become a different atom.
        if (name.empty() || name.find('\0') != std::string::npos || is_meta_target(name)) continue;
        Atom a = XInternAtom(dpy, name.c_str(), False);
        if (a == None) continue;
        // The first representation of a target wins; later ones with the same name are dropped.
        if (std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.atom == a; })) continue;
        // TEXT leaves the encoding to the owner, and the reply's type has to name the one used.
        // Other targets use their own atom as the type.
        Atom type = a == a_text ? a_utf8 : a;
        targets.push_back({a, type, std::make_shared<const Bytes>(std::move(rep.data))});
      }
    }
    return targets;
  }

  Result<void> do_restore(ClipboardSnapshot snap) {
    bool any = false;
    std::vector<Target> targets = targets_of(snap, any);
    // An empty snapshot restores an empty clipboard and succeeds. One that held data, none of it
    // usable, also clears the clipboard but is reported as an error.
    if (!any) return take_ownership(a_clipboard, {});
    if (targets.empty()) {
      auto cleared = take_ownership(a_clipboard, {});
      (void)cleared;
      return err(kNothingRestored);
    }
    return take_ownership(a_clipboard, std::move(targets));
  }

  // The primary selection offers what we offer on the clipboard (the same
  // bytes, shared); what it held first is kept unless that is ours already.
  bool do_lend_primary() {
    if (!owned || owned->targets.empty()) return false;
    // A second lend without a return keeps the contents saved first; saving again would record our
    // own lent text as the user's selection.
    if (!primary_before) {
      auto before = snapshot_of(XA_PRIMARY, primary);
      if (!before) return false;
      primary_before = std::move(*before);
    }
    if (take_ownership(XA_PRIMARY, owned->targets)) return true;
    // Nothing was lent, so the saved contents are forgotten and a later return does nothing.
    primary_before.reset();
    return false;
  }

  void do_return_primary() {
    if (!primary_before) return;
    ClipboardSnapshot before = std::move(*primary_before);
    primary_before.reset();
    // Somebody selected something meanwhile: that selection stays.
    if (!primary) return;
    bool any = false;
    (void)take_ownership(XA_PRIMARY, targets_of(before, any));
  }

  bool do_write_text(const std::string& text) {
    if (!utf8::valid(text)) return false;
    auto utf8 = std::make_shared<const Bytes>(text.begin(), text.end());
    // STRING is defined as Latin-1, so readers that ask for it get '?' for characters beyond
    // U+00FF. The other three targets share one UTF-8 buffer.
    std::string latin = utf8_to_latin1(text);
    auto latin1 = std::make_shared<const Bytes>(latin.begin(), latin.end());
    std::vector<Target> targets{{a_utf8, a_utf8, utf8},
                                {a_text_plain, a_text_plain, utf8},
                                {XA_STRING, XA_STRING, latin1},
                                {a_text, a_utf8, utf8}};
    return take_ownership(a_clipboard, std::move(targets)).ok();
  }

  Result<std::string> do_read_text() {
    // Our own data is read directly, with UTF-8 preferred over STRING because the latter may have
    // lost characters.
    if (owned) {
      for (Atom want : {a_utf8, a_text_plain}) {
        for (const auto& t : owned->targets)
          if (t.atom == want) return utf8::to_valid({reinterpret_cast<const char*>(t.data->data()), t.data->size()});
      }
      for (const auto& t : owned->targets)
        if (t.atom == XA_STRING) return latin1_to_utf8({reinterpret_cast<const char*>(t.data->data()), t.data->size()});
      return err(kNoPlainText);
    }
    if (XGetSelectionOwner(dpy, a_clipboard) == None) return err(kNoPlainText);
    // Ask only for text the owner offers: some owners answer any target
    // with whatever they hold.
    bool refused = false;
    auto offered = other_owner_targets(a_clipboard, refused);
    for (Atom want : {a_utf8, a_text_plain, static_cast<Atom>(XA_STRING)}) {
      // When the owner gave no usable list, each of the three is tried in turn. A refusal moves on
      // to the next, but no answer at all ends the read.
      if (!refused && std::find(offered.begin(), offered.end(), want) == offered.end()) continue;
      auto r = fetch(a_clipboard, want);
      if (!r.ok()) return std::move(r).take_error();
      if (!r.value()) continue;
      std::string_view bytes(reinterpret_cast<const char*>(r.value()->data.data()), r.value()->data.size());
      return want == XA_STRING ? latin1_to_utf8(bytes) : utf8::to_valid(bytes);
    }
    return err(kNoPlainText);
  }

  // The freedesktop clipboard-manager convention: ask the manager to take
  // copies of our targets (SAVE_TARGETS) and serve its requests until it
  // says it is done.
  bool do_hand_over(std::chrono::milliseconds timeout) {
    if (!owned || owned->targets.empty()) return false;
    const Atom a_manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
    const Atom a_save = XInternAtom(dpy, "SAVE_TARGETS", False);
    if (XGetSelectionOwner(dpy, a_manager) == None) return false;
    std::vector<long> list;
    for (const auto& t : owned->targets) list.push_back(static_cast<long>(t.atom));
    const Atom a_list = XInternAtom(dpy, "_QUOR_SAVE_TARGETS", False);
    // The list of targets to save goes into a property on our window, and the request below names
    // that property so the manager can read it.
    XChangeProperty(dpy, win, a_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    auto t = server_time();
    if (!t) return false;
    XConvertSelection(dpy, a_manager, a_save, a_list, win, *t);
    XFlush(dpy);
    XEvent ev;
    const bool answered_in_time = wait_for([&](XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == a_manager &&
             e.xselection.target == a_save;
    }, clock.now() + timeout, ev);
    // An INCR transfer to the manager may still be running: finish it.
    const auto until = clock.now() + timeout;
    // The manager's reply may come while it is still taking pieces. This phase has a time limit of
    // its own, equal to the first, so the call can last about twice `timeout`.
    while (answered_in_time && !outgoing.empty() && clock.now() < until) {
      XEvent other;
      (void)wait_for([](XEvent&) { return false; }, std::min(until, clock.now() + std::chrono::milliseconds(50)), other);
      expire_transfers();
    }
    // A reply without a property means that the manager refused.
    return answered_in_time && ev.xselection.property != None;
  }

  std::int64_t do_change_count() {
    // A round trip makes the server deliver every owner change that happened
    // before this call.
    XSync(dpy, False);
    // Handles what the round trip brought in and does not wait for more.
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      dispatch(ev);
    }
    return count.load();
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it. Destruction blocks until
// the thread has ended.
X11Clipboard::~X11Clipboard() = default;

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const char* display_name, Options options, Clock& clock) {
  auto impl = std::make_unique<Impl>(options, clock);
  // On failure, `impl` goes out of scope here and its destructor closes whatever init() had
  // opened.
  if (auto r = impl->init(display_name); !r.ok()) return std::move(r).take_error();
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

Result<ClipboardSnapshot> X11Clipboard::snapshot() {
  return impl_->call<Result<ClipboardSnapshot>>([this] { return impl_->do_snapshot(); }, err(kPasteboardUnavailable));
}

Result<void> X11Clipboard::restore(ClipboardSnapshot snapshot) {
  // The snapshot is moved into shared storage, so the job stays copyable for std::function without
  // duplicating the bytes.
  auto shared = std::make_shared<ClipboardSnapshot>(std::move(snapshot));
  return impl_->call<Result<void>>([this, shared] { return impl_->do_restore(std::move(*shared)); },
                                   err(kPasteboardUnavailable));
}

Result<std::int64_t> X11Clipboard::change_count() {
  return impl_->call<Result<std::int64_t>>([this]() -> Result<std::int64_t> { return impl_->do_change_count(); },
                                           err(kPasteboardUnavailable));
}

bool X11Clipboard::stage_text(const std::string& text) {
  // Capturing `text` by reference works because call() does not return before the job has run or
  // been discarded.
  return impl_->call<bool>([this, &text] { return impl_->do_write_text(text); }, false);
}

Result<std::string> X11Clipboard::read_text() {
  return impl_->call<Result<std::string>>([this] { return impl_->do_read_text(); }, err(kPasteboardUnavailable));
}

std::optional<std::uint64_t> X11Clipboard::served_requests(std::optional<std::uint64_t> reader) {
  // `served` and `served_by` are read directly and not through a job, so the answer does not wait
  // for a thread busy with a slow owner.
  if (!reader) return impl_->served.load();
  // `reader` is a window id. It is mapped to its client in the same way as in count_served(); a
  // client that has taken nothing yields 0.
  const unsigned long client = client_of_window(impl_->dpy, static_cast<Window>(*reader));
  std::lock_guard lock(impl_->served_mutex);
  auto it = impl_->served_by.find(client);
  return it == impl_->served_by.end() ? 0 : it->second;
}

bool X11Clipboard::lend_primary() {
  return impl_->call<bool>([this] { return impl_->do_lend_primary(); }, false);
}

void X11Clipboard::return_primary() {
  // call() needs a value to return, so the job gives a dummy true that is ignored.
  impl_->call<bool>(
      [this] {
        impl_->do_return_primary();
        return true;
      },
      false);
}

bool X11Clipboard::keep_after_exit() {
  // At least two seconds: an answer_timeout of 500 ms gives 2000 ms, and one of 1500 ms gives 3000
  // ms.
  const auto timeout = std::max(impl_->options.answer_timeout * 2, std::chrono::milliseconds(2000));
  return impl_->call<bool>([this, timeout] { return impl_->do_hand_over(timeout); }, false);
}

void X11Clipboard::set_fetch_observer(std::function<void(const std::string&)> observer) {
  // The observer runs on the clipboard thread, so it must not call methods that go through call(),
  // such as read_text(); they would wait for the thread they are on.
  std::lock_guard lock(impl_->observer_mutex);
  impl_->observer = std::move(observer);
}

}  // namespace quor::platform::x11
