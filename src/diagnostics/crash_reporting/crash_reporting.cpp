/*
 * Collects crash reports and sends them over HTTP. Fatal errors that reach on_fatal become an
 * event at once, which Client queues for its worker thread. A fatal signal leaves no room for such
 * work, so on_fatal_signal only writes a text file, and the worker of a later start turns it into
 * an event and posts it. Log records become breadcrumbs attached to queued events. init() reads
 * the stored switch, fills the handler's globals and publishes the client before it hooks the
 * observers; the Guard it returns removes the hooks and stops the worker.
 */
#include "diagnostics/crash_reporting/crash_reporting.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/http/http.h"
#include "core/util/atomic_file.h"
#include "core/util/ids.h"
#include "core/util/log.h"
#include "core/util/panic.h"
#include "core/util/paths.h"
#include "core/util/utf8.h"

#ifndef QUOR_CRASH_REPORT_ENDPOINT
#define QUOR_CRASH_REPORT_ENDPOINT ""
#endif

namespace quor::crash_reporting {

namespace {

constexpr const char* kClientName = "vantor-vuzoz-native/0.8.0";
constexpr std::size_t kMaxPendingReports = 10;
constexpr int kSendTimeoutMs = 10'000;

std::string hex_address(std::uintptr_t a) {
  // Room for "0x", the 16 digits of a 64-bit address and the terminator.
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<std::size_t>(a));
  return buf;
}

double unix_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string host_name() {
  // The last byte stays zero because gethostname may leave a cut-off name without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct Image {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string path;
};

// The images loaded in this process, for the report's debug information.
std::vector<Image> loaded_images() {
  std::vector<Image> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) -> int {
        auto* list = static_cast<std::vector<Image>*>(out);
        // lo and hi span the image's loadable segments, gaps included: segments at offsets 0 (size
        // 0x1000) and 0x2000 (size 0x500) give base to base + 0x2500.
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        // No loadable segment was found. Returning 0 lets dl_iterate_phdr go on to the next image;
        // another value would end the walk.
        if (hi == 0) return 0;
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        // The loader reports the main program with an empty name, so its path comes from /proc.
        if (path.empty()) {
          char self[4096];
          ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
          if (n > 0) path.assign(self, static_cast<std::size_t>(n));
        }
        list->push_back({lo, hi, path});
        return 0;
      },
      &images);
  return images;
}

Event images_json(const std::vector<Image>& images) {
  Event list = Event::array();
  for (const auto& im : images) {
    if (im.path.empty()) continue;
    list.push_back({{"type", "elf"},
                    {"code_file", im.path},
                    {"debug_file", im.path},
                    {"image_addr", hex_address(im.start)},
                    {"image_size", im.end - im.start}});
  }
  return list;
}

// Ranges are half-open, so an address equal to one image's end belongs to the next. The pointer is
// into the given vector and lasts only while that stays unchanged.
const Image* image_of(const std::vector<Image>& images, std::uintptr_t addr) {
  for (const auto& im : images)
    if (addr >= im.start && addr < im.end) return &im;
  return nullptr;
}

// Frames come innermost first from backtrace(); the protocol lists the
// outermost caller first.
Event frames_json(const std::vector<std::uintptr_t>& addrs, const std::vector<Image>& images, bool symbolize) {
  Event frames = Event::array();
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
    Event f = {{"instruction_addr", hex_address(*it)}};
    if (const Image* im = image_of(images, *it)) {
      f["package"] = im->path;
      f["image_addr"] = hex_address(im->start);
    }
    // Symbol lookup works on the running process. Addresses read from a signal file belong to an
    // earlier process, where dladdr would find unrelated names, so that caller passes false.
    if (symbolize) {
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(*it), &info) != 0 && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Demangling fails for plain C names, and the raw symbol is used then. The demangled text
        // is heap memory that must be freed after the copy; free accepts null.
        f["function"] = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Fills the fields that both kinds of report share; the callers add exception, threads and
// debug_meta.
Event base_event(double timestamp) {
  utsname u{};
  ::uname(&u);
  Event e = Event::object();
  std::string id = ids::uuid_v4();
  // The event id is the UUID's 32 hex digits without its dashes.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  e["event_id"] = id;
  e["timestamp"] = timestamp;
  e["platform"] = "native";
  e["level"] = "fatal";
  e["release"] = kRelease;
  e["environment"] = kEnvironment;
  e["server_name"] = host_name();
  e["contexts"] = {
      {"os", {{"type", "os"}, {"name", "Linux"}, {"version", u.release}, {"kernel_version", u.version}}},
      {"device", {{"type", "device"}, {"arch", u.machine}, {"name", host_name()}}},
      {"app", {{"type", "app"}, {"app_name", "Vantor Vuzoz"}, {"app_version", "0.8.0-beta.137.1"}}},
  };
  return e;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

// ---- fatal signals -------------------------------------------------------

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char g_report_dir[1024];
// Set only once g_report_dir holds a complete path. While it is false the handler writes nothing
// but still lets the signal end the process.
bool g_signal_ready = false;
// What the handler redacts from the mappings it writes, fixed by init(): the
// handler can neither read the environment safely nor allocate.
char g_home[1024];
char g_home_resolved[1024];
char g_user[256];

void put(int fd, const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    // write may accept only part of the text, so the loop goes on from where it stopped; an error
    // gives up quietly, as the handler has nobody to tell.
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Writes through a small buffer, so that redacting a line costs a few writes.
struct FdOut {
  explicit FdOut(int f) : fd(f) {}
  int fd;
  char buf[1024];
  std::size_t used = 0;
  // The sink that redact_home_paths_with writes to. It holds text back in buf, so flush() must run
  // before the descriptor is closed.
  void operator()(const char* p, std::size_t n) {
    while (n > 0) {
      if (used == sizeof buf) flush();
      std::size_t take = std::min(n, sizeof buf - used);
      std::memcpy(buf + used, p, take);
      used += take;
      p += take;
      n -= take;
    }
  }
  void flush() {
    std::size_t off = 0;
    while (off < used) {
      ssize_t w = ::write(fd, buf + off, used - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    // Reset even after a failed write: otherwise operator() would find the buffer full each time
    // and never finish its loop.
    used = 0;
  }
};

// Copies /proc/self/maps line by line with the home folder and the user's
// name redacted, as a sent report has them.
void put_redacted_maps(int fd) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  const HomeNeedles needles{g_home, g_home_resolved, g_user};
  FdOut out(fd);
  char line[8192];
  std::size_t have = 0;
  char chunk[4096];
  ssize_t r;
  // Redaction works on whole lines gathered from the chunks, since a home path split between two
  // reads would not be matched in either half.
  auto emit = [&](std::size_t n) { redact_home_paths_with(std::string_view(line, n), needles, out); };
  while ((r = ::read(maps, chunk, sizeof chunk)) > 0) {
    for (ssize_t k = 0; k < r; ++k) {
      // A line longer than the buffer is cut there; the rest still ends up redacted.
      if (have == sizeof line) {
        emit(have);
        have = 0;
      }
      line[have++] = chunk[k];
      if (chunk[k] == '\n') {
        emit(have);
        have = 0;
      }
    }
  }
  // The last line may lack a newline.
  if (have > 0) emit(have);
  out.flush();
  ::close(maps);
}

// Decimal or hex digits into buf without the C library's formatting.
const char* utoa(std::uintptr_t v, char* buf, std::size_t cap, int base) {
  // Digits are written backwards from the end of buf, so the result usually starts inside buf, not
  // at its beginning: 255 in base 16 writes "f" twice and returns "ff". It is overwritten by the
  // next call with the same buffer, so use it first.
  char* p = buf + cap - 1;
  *p = '\0';
  // The test comes after the first digit so that 0 gives "0" and not an empty text.
  do {
    int d = static_cast<int>(v % base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0 && p > buf);
  return p;
}

void build_path(char* out, std::size_t cap, const char* suffix) {
  char num[32];
  out[0] = '\0';
  std::size_t used = 0;
  auto add = [&](const char* s) {
    std::size_t n = std::strlen(s);
    // A piece that would not fit with its terminator is left out whole. The callers' 1200 bytes
    // suffice: at most 1023 for the folder, 7 for "/fatal-", 20 digits and 8 for ".partial" make
    // 1058.
    if (used + n >= cap) return;
    std::memcpy(out + used, s, n);
    used += n;
    out[used] = '\0';
  };
  add(g_report_dir);
  add("/fatal-");
  add(utoa(static_cast<std::uintptr_t>(::getpid()), num, sizeof num, 10));
  add(suffix);
}

// Only system calls and our own formatting run here: the heap and locks may be
// in any state when the signal arrives.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  // With the switch off or no usable folder only the file is skipped; the default action below
  // still runs.
  if (g_signal_ready && CRASH_REPORTING_ENABLED.load()) {
    char partial[1200], done[1200], num[32];
    build_path(partial, sizeof partial, ".partial");
    build_path(done, sizeof done, ".txt");
    // The text goes to a ".partial" file that is renamed to ".txt" after fsync, so a reader that
    // takes only ".txt" never sees a half-written report.
    int fd = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      put(fd, "signal ");
      put(fd, utoa(static_cast<std::uintptr_t>(sig), num, sizeof num, 10));
      put(fd, "\nthread ");
      // Linux thread names take at most 16 bytes with the terminator, so the last byte here stays
      // zero.
      char name[17] = {};
      ::prctl(PR_GET_NAME, name, 0, 0, 0);
      // The file is read back line by line; a newline in the thread's name would start a line of
      // its own.
      for (char& c : name)
        if (c == '\n') c = ' ';
      put(fd, name);
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      put(fd, "\ntime ");
      put(fd, utoa(static_cast<std::uintptr_t>(ts.tv_sec), num, sizeof num, 10));
      put(fd, "\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      for (int i = 0; i < n; ++i) {
        put(fd, "frame ");
        put(fd, utoa(reinterpret_cast<std::uintptr_t>(frames[i]), num, sizeof num, 16));
        put(fd, "\n");
      }
      // The mappings tell the next start which image each frame was in.
      put(fd, "maps\n");
      put_redacted_maps(fd);
      ::fsync(fd);
      ::close(fd);
      ::rename(partial, done);
    }
  }
  // The default action back, then the signal again: the process ends with
  // it, as it would have without us. SA_RESETHAND alone is not enough once a
  // handler installed after ours calls ours and returns (the web engine's
  // JavaScript runtime does): its handler stayed in place, took the raised
  // signal once we returned, called us again, and the thread wrote its
  // report for ever instead of ending.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void install_signal_handlers() {
  // backtrace() loads its unwinder on first use; do it now, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // A separate stack lets the handler run when the fault is an overflow of the normal one. It is
  // static because the kernel keeps using the memory after this function returns; sigaltstack
  // applies to the calling thread.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK is what makes the handler use the stack set above.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

// A report the signal handler wrote, read back at the next start.
std::optional<Event> event_from_signal_file(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int sig = 0;
  std::string thread;
  // Stands in when the file has no time line.
  double when = unix_seconds();
  std::vector<std::uintptr_t> addrs;
  std::vector<Image> images;
  // The "maps" line ends the header; from there on each line is read as a mapping, whatever it
  // starts with.
  bool in_maps = false;
  while (std::getline(in, line)) {
    if (in_maps) {
      // start-end perms offset dev inode path
      unsigned long lo = 0, hi = 0;
      char perms[8] = {};
      int consumed = 0;
      // Only lo, hi and perms count towards the 3: the starred fields and %n do not. %n stores how
      // far the scan got, just past the inode, so the rest of the line is the padding and the
      // path.
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s%n", &lo, &hi, perms, &consumed) >= 3) {
        std::string path = line.substr(static_cast<std::size_t>(consumed));
        // An anonymous mapping has no path: nothing but blanks is found, and the whole rest is
        // erased.
        path.erase(0, path.find_first_not_of(' '));
        // Paths under the home folder were written as "~/...".
        if (!path.empty() && (path[0] == '/' || path[0] == '~')) {
          // A file is usually mapped in several pieces, one per permission set. They merge into
          // one image from the lowest start to the highest end; entries such as "[heap]" were
          // already left out.
          auto found = std::find_if(images.begin(), images.end(), [&](const Image& i) { return i.path == path; });
          if (found == images.end()) images.push_back({lo, hi, path});
          else {
            found->start = std::min<std::uintptr_t>(found->start, lo);
            found->end = std::max<std::uintptr_t>(found->end, hi);
          }
        }
      }
      continue;
    }
    if (line.rfind("signal ", 0) == 0) sig = std::atoi(line.c_str() + 7);
    else if (line.rfind("thread ", 0) == 0) thread = line.substr(7);
    else if (line.rfind("time ", 0) == 0) when = std::strtod(line.c_str() + 5, nullptr);
    else if (line.rfind("frame ", 0) == 0) addrs.push_back(std::strtoull(line.c_str() + 6, nullptr, 16));
    else if (line == "maps") in_maps = true;
  }
  // Without a signal number the text is no usable report, and send_pending_reports then deletes
  // the file.
  if (sig <= 0) return std::nullopt;
  Event e = base_event(when);
  Event frames = frames_json(addrs, images, false);
  e["exception"] = {{"values",
                     {{{"type", signal_name(sig)},
                       {"value", fmt::format("Fatal signal {}", sig)},
                       {"mechanism",
                        {{"type", "signalhandler"},
                         {"handled", false},
                         {"meta", {{"signal", {{"number", sig}, {"name", signal_name(sig)}}}}}}},
                       {"stacktrace", {{"frames", frames}}}}}}};
  e["threads"] = {{"values", {{{"name", thread}, {"crashed", true}, {"current", true}}}}};
  e["debug_meta"] = {{"images", images_json(images)}};
  return e;
}

// Keeps the newest kMaxPendingReports of the waiting reports (their names
// sort by pid, not time: the oldest by time go), sorted by name.
void prune_oldest(std::vector<std::filesystem::path>& reports) {
  std::error_code ec;
  // last_write_time answers the smallest possible time on an error, so files whose time cannot be
  // read sort first and go first.
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    std::error_code e;
    return std::filesystem::last_write_time(a, e) < std::filesystem::last_write_time(b, e);
  });
  // With 12 reports the two oldest are deleted from the disk and from the list, which the caller
  // then goes on to use.
  while (reports.size() > kMaxPendingReports) {
    std::filesystem::remove(reports.front(), ec);
    reports.erase(reports.begin());
  }
  std::sort(reports.begin(), reports.end());
}

void copy_into(char* dst, std::size_t cap, std::string_view src) {
  // Text that does not fit with its terminator becomes empty instead of being cut.
  if (src.size() >= cap) src = {};
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
}

// Fixes what the fatal-signal handler needs and installs it: the folder its
// reports wait in and what it redacts. A build without an endpoint keeps its
// reports there too, for a start that can send them.
void prepare_signal_reports() {
  auto dir = report_dir();
  if (auto made = fs::create_private_directories(dir); !made.ok())
    spdlog::warn("[crash_reporting] report folder unavailable: {}", made.error());
  // These buffers must be filled before the handlers are installed, since a signal may arrive
  // right after that.
  if (auto home = current_home()) {
    copy_into(g_home, sizeof g_home, home->home);
    copy_into(g_home_resolved, sizeof g_home_resolved, home->resolved);
    copy_into(g_user, sizeof g_user, home->user);
  }
  std::string d = dir.string();
  if (d.size() < sizeof g_report_dir) {
    // The extra byte copies the terminator, which the handler's strlen depends on.
    std::memcpy(g_report_dir, d.c_str(), d.size() + 1);
    g_signal_ready = true;
  }
  install_signal_handlers();
}

}  // namespace

// ---- endpoint ----------------------------------------------------------

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // Expected form: scheme, "://", key, "@", host with an optional port, "/", optional folders and
  // the project. Anything else gives nullopt, which init() treats as having no endpoint.
  std::string t(utf8::trim(text));
  Endpoint ep;
  auto sep = t.find("://");
  if (sep == std::string::npos) return std::nullopt;
  ep.scheme = t.substr(0, sep);
  if (ep.scheme != "https" && ep.scheme != "http") return std::nullopt;
  std::string rest = t.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An "@" after the first slash belongs to the path, so there is no key.
  if (at == std::string::npos || slash == std::string::npos || at > slash) return std::nullopt;
  ep.public_key = rest.substr(0, at);
  // Only the part before a colon is the key; what follows is dropped.
  if (auto colon = ep.public_key.find(':'); colon != std::string::npos) ep.public_key.resize(colon);
  if (ep.public_key.empty()) return std::nullopt;
  std::string hostport = rest.substr(at + 1, slash - at - 1);
  std::size_t colon = std::string::npos;
  // An IPv6 address stands in brackets and contains colons itself, so only a colon right after the
  // closing bracket starts a port.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = hostport.rfind(':');
  }
  if (colon != std::string::npos) {
    std::string port = hostport.substr(colon + 1);
    // At most five digits keep the number within 99999, so std::stoi cannot overflow. A port of 0
    // is refused below, which leaves 0 free to mean that none was given; origin() relies on that.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    ep.port = std::stoi(port);
    if (ep.port <= 0 || ep.port > 65535) return std::nullopt;
    hostport.resize(colon);
  }
  if (hostport.empty()) return std::nullopt;
  // Only letters, digits and these signs may enter the host, as it is pasted unescaped into the
  // request URL.
  for (char c : hostport)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':'))
      return std::nullopt;
  ep.host = hostport;
  std::string path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.find_first_of("?#") != std::string::npos) return std::nullopt;
  // The last segment is the project and the rest the path: "a/b/42" gives project "42" and path
  // "a/b", and store_url() then ends in "/a/b/api/42/store/".
  auto last = path.rfind('/');
  ep.project = last == std::string::npos ? path : path.substr(last + 1);
  ep.path = last == std::string::npos ? "" : path.substr(0, last);
  if (ep.project.empty() || !std::all_of(ep.project.begin(), ep.project.end(), ::isalnum)) return std::nullopt;
  return ep;
}

std::string Endpoint::origin() const {
  std::string o = scheme + "://" + host;
  if (port != 0) o += ":" + std::to_string(port);
  return o;
}

std::string Endpoint::store_url() const {
  return origin() + "/" + (path.empty() ? "" : path + "/") + "api/" + project + "/store/";
}

std::string Endpoint::auth_header() const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", kClientName, public_key);
}

std::string configured_endpoint() {
  if (const char* env = std::getenv("QUOR_CRASH_REPORT_ENDPOINT"); env && *env) {
    // The environment may redirect reports only to a loopback host; any other value is ignored in
    // favour of the one built in.
    if (auto ep = parse_endpoint(env); ep && http::is_loopback_host(ep->host)) return env;
  }
  return QUOR_CRASH_REPORT_ENDPOINT;
}

// ---- the stored switch -------------------------------------------------

bool stored_switch(const std::filesystem::path& settings_file) {
  auto text = fs::read_file(settings_file);
  // Reports stay on in each doubtful case, such as a missing or unreadable file; only a stored
  // boolean false turns them off.
  if (!text.ok() || !text.value()) return true;
  // A file that does not parse, or nests past the stores' limit, is unreadable.
  json::Json settings = json::parse_bounded(**text);
  if (settings.is_discarded() || !settings.is_object()) return true;
  // One flat key with a dot in its name, not an "enabled" inside a "crash_reports" object.
  auto it = settings.find("crash_reports.enabled");
  return !(it != settings.end() && it->is_boolean() && !it->get<bool>());
}

std::filesystem::path report_dir() { return paths::cache_root() / paths::kBundleIdentifier / "crash-reports"; }

// ---- the client ----------------------------------------------------------

class Client {
 public:
  explicit Client(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
    // Started in the constructor body, when the members the thread uses already exist. Reports
    // left on disk go first, so events captured meanwhile wait in the queue.
    worker_ = std::thread([this] {
      set_thread_name("crash-reports");
      send_pending_reports();
      loop();
    });
  }
  ~Client() { stop(std::chrono::milliseconds(2000)); }

  void add_breadcrumb(Event crumb) {
    // Scrubbing happens before the lock is taken, so the worker and other callers do not wait for
    // it.
    auto kept = scrub_breadcrumb(std::move(crumb));
    if (!kept) return;
    std::lock_guard lock(mu_);
    breadcrumbs_.push_back(std::move(*kept));
    while (breadcrumbs_.size() > kBreadcrumbLimit) breadcrumbs_.pop_front();
  }

  // Attaches the breadcrumbs, scrubs, queues; answers a ticket to wait on.
  std::optional<std::uint64_t> capture(Event event) {
    {
      // The breadcrumbs are copied under the lock, which is then released for the scrubbing and
      // taken again to queue the event.
      std::lock_guard lock(mu_);
      Event crumbs = Event::array();
      for (const auto& b : breadcrumbs_) crumbs.push_back(b);
      if (!crumbs.empty()) event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    }
    auto scrubbed = scrub_event(std::move(event));
    if (!scrubbed) return std::nullopt;
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    // Tickets count up from 1 and a single worker takes them in order, so finished_ >= ticket
    // means that this event and those before it are done.
    queue_.push_back({++queued_, std::move(*scrubbed)});
    cv_.notify_all();
    return queued_;
  }

  void wait_sent(std::uint64_t ticket, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns when the attempt is over, successful or not, or when the limit has passed.
    cv_.wait_for(lock, limit, [&] { return finished_ >= ticket; });
  }

  void stop(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      // A second call finds the thread already joined and returns, so the destructor may follow an
      // explicit stop().
      if (!worker_.joinable()) return;
      // Waits for queued events only. Reports from disk do not set busy_, so they do not hold up
      // the stop; one that was not sent keeps its file.
      cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
      stopping_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

 private:
  enum class Outcome { Sent, Rejected, Retry };

  Outcome post(const Event& event) {
    // Call without holding mu_: the interrupted callback locks it, and so does a breadcrumb made
    // from one of the warnings below.
    http::Request r;
    r.method = "POST";
    r.url = endpoint_.store_url();
    r.headers = {{"Content-Type", "application/json"}, {"X-Sentry-Auth", endpoint_.auth_header()}};
    // The replace handler substitutes invalid UTF-8, where the default would throw and lose the
    // report.
    r.body = http::body_of(event.dump(-1, ' ', false, json::Json::error_handler_t::replace));
    r.timeout = std::chrono::milliseconds(kSendTimeoutMs);
    r.interrupted = [this] {
      std::lock_guard lock(mu_);
      return stopping_;
    };
    auto f = http::platform_agent().fetch(r, 64 * 1024);
    if (!f.ok()) {
      spdlog::warn("[crash_reporting] report not sent: {}", f.error.message);
      return Outcome::Retry;
    }
    if (f.reply->status >= 200 && f.reply->status < 300) return Outcome::Sent;
    spdlog::warn("[crash_reporting] report refused with status {}", f.reply->status);
    // 429 and 5xx are temporary, so 503 means Retry, while 400 means the same report would be
    // refused again.
    return f.reply->status == 429 || f.reply->status >= 500 ? Outcome::Retry : Outcome::Rejected;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue: events still waiting when stop() ran out of time are dropped.
      if (stopping_) return;
      auto item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so stop() cannot see an empty queue while an event is
      // still on its way.
      busy_ = true;
      lock.unlock();
      // The outcome is not used: a queued event gets one attempt, and only reports in files are
      // tried again at a later start.
      post(item.second);
      lock.lock();
      busy_ = false;
      finished_ = item.first;
      cv_.notify_all();
    }
  }

  // Reports of fatal signals that earlier runs left behind.
  void send_pending_reports() {
    std::error_code ec;
    auto dir = report_dir();
    if (!std::filesystem::is_directory(dir, ec)) return;
    // Files with this process's own id are skipped, as its handler may be writing one. The closing
    // dot matters: "fatal-12." does not match "fatal-123.txt".
    std::string own = "fatal-" + std::to_string(::getpid()) + ".";
    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("fatal-", 0) != 0 || name.rfind(own, 0) == 0) continue;
      if (entry.path().extension() == ".partial") {
        // A handler that never finished: its process is gone, the text is torn.
        std::filesystem::remove(entry.path(), ec);
      } else if (entry.path().extension() == ".txt") {
        reports.push_back(entry.path());
      }
    }
    prune_oldest(reports);
    for (const auto& path : reports) {
      {
        // Checked before each report so that a long backlog does not delay the shutdown.
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      auto text = fs::read_file(path);
      std::optional<Event> event;
      if (text.ok() && text.value()) event = event_from_signal_file(**text);
      if (event) event = scrub_event(std::move(*event));
      // Sent, refused, dropped by the switch or unreadable: the file has done
      // its part. Only a report that could not reach the service waits.
      if (event && post(*event) == Outcome::Retry) continue;
      std::filesystem::remove(path, ec);
    }
  }

  Endpoint endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> breadcrumbs_;
  std::deque<std::pair<std::uint64_t, Event>> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

namespace {
std::mutex g_client_mu;
std::shared_ptr<Client> g_client;

// The caller gets its own reference, so the client outlives the call even if the Guard drops it
// meanwhile, and g_client_mu is not held during the work.
std::shared_ptr<Client> current_client() {
  std::lock_guard lock(g_client_mu);
  return g_client;
}

void report_fatal(std::string_view type, std::string_view message, std::string_view thread, int wait_ms) {
  auto client = current_client();
  if (!client || !CRASH_REPORTING_ENABLED.load()) return;
  auto images = loaded_images();
  std::vector<std::uintptr_t> addrs;
  auto captured = last_panic_frames();
  for (void* a : captured) addrs.push_back(reinterpret_cast<std::uintptr_t>(a));
  // The frames kept from the panic show where it was raised; the stack at this point is used only
  // when there are none.
  if (addrs.empty()) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    for (int i = 0; i < n; ++i) addrs.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  Event e = base_event(unix_seconds());
  // These addresses belong to the running process, so they can be given names here.
  Event frames = frames_json(addrs, images, true);
  e["exception"] = {{"values",
                     {{{"type", std::string(type)},
                       {"value", std::string(message)},
                       {"mechanism", {{"type", std::string(type)}, {"handled", false}}},
                       {"stacktrace", {{"frames", frames}}}}}}};
  e["threads"] = {{"values", {{{"name", std::string(thread)}, {"crashed", true}, {"current", true}}}}};
  e["debug_meta"] = {{"images", images_json(images)}};
  auto ticket = client->capture(std::move(e));
  if (ticket && wait_ms > 0) client->wait_sent(*ticket, std::chrono::milliseconds(wait_ms));
}

void on_fatal(std::string_view kind, std::string_view thread, std::string_view message) {
  try {
    // On "fatal_exit" the call waits up to three seconds for the report to go out; other kinds are
    // queued without waiting.
    report_fatal(kind, message, thread, kind == "fatal_exit" ? 3000 : 0);
  } catch (...) {
    // Reporting must never make a fatal error worse.
  }
}
}  // namespace

namespace {
const char* breadcrumb_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    default: return "fatal";
  }
}

// The log's records are the breadcrumbs: the module stays as the category,
// the text is redacted by the scrubber like every breadcrumb's.
void on_log_record(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  try {
    std::string_view category = target;
    // "quor::http" becomes "http"; a target without the prefix stays whole.
    if (category.rfind("quor::", 0) == 0) category.remove_prefix(6);
    add_breadcrumb(category, message, breadcrumb_level(level));
  } catch (...) {
    // A breadcrumb is never worth a failed log call.
  }
}
}  // namespace

void add_breadcrumb(std::string_view category, std::string_view message, std::string_view level) {
  auto client = current_client();
  if (!client) return;
  client->add_breadcrumb({{"timestamp", unix_seconds()},
                          {"type", "default"},
                          {"category", std::string(category)},
                          {"level", std::string(level)},
                          {"message", std::string(message)}});
}

Guard::Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() {
  // A Guard that was moved from holds no client and must not unhook the observers that its
  // successor still needs.
  if (!client_) return;
  // The sources go first: observers, then the global pointer, then the worker, so that little new
  // work arrives while it drains.
  set_fatal_observer(nullptr);
  log::set_record_observer(nullptr);
  {
    std::lock_guard lock(g_client_mu);
    // Compared first so that a client published by someone else stays in place.
    if (g_client == client_) g_client.reset();
  }
  client_->stop(std::chrono::milliseconds(2000));
}

std::optional<Guard> init() {
  // Without a home there is nowhere to keep a report; start-up says so.
  if (!paths::user_data_dir() || !paths::user_cache_dir()) return std::nullopt;
  // The user's choice is known before anything can be kept or sent, also for
  // a crash that comes before the settings load.
  CRASH_REPORTING_ENABLED.store(stored_switch(paths::data_dir() / "settings.json"));
  prepare_signal_reports();
  auto endpoint = parse_endpoint(configured_endpoint());
  if (!endpoint) {
    // Nothing sends the kept reports in this build: they stay bounded.
    std::error_code ec;
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(report_dir(), ec)) {
      if (entry.path().filename().string().rfind("fatal-", 0) != 0) continue;
      // A handler that never finished: its process is gone, the text is torn.
      if (entry.path().extension() == ".partial") std::filesystem::remove(entry.path(), ec);
      else if (entry.path().extension() == ".txt") kept.push_back(entry.path());
    }
    prune_oldest(kept);
    return std::nullopt;
  }
  auto client = std::make_shared<Client>(std::move(*endpoint));
  {
    // Published before the observers are set, because they reach the client only through g_client
    // and drop what arrives without one.
    std::lock_guard lock(g_client_mu);
    g_client = client;
  }
  set_fatal_observer(on_fatal);
  log::set_record_observer(on_log_record);
  return Guard(std::move(client));
}

}  // namespace quor::crash_reporting
