// bench_main_window [starts, default 7]: on a virtual desktop, starts the
// application again and again (signed out with the keychain unavailable, the
// self-test markers on) and times the main window's show, seen by an X
// observer of its own, to the page's readiness marker; as the reference, a
// bare WebKitGTK window in the same run, timed from its show to the first
// frame of a page with the same three texts. Then the size of the built page
// bundle each window loads at start (its HTML and what that pulls in
// statically), raw and compressed. QUOR_BENCH_SHORT=1 makes one start of
// each (a smoke run).
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReferenceTitle = "Reference page";

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double unix_ms_precise() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the reference window (this program started with --reference-page) --

int reference_page(const char* out) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kReferenceTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  static std::string path = out;
  g_signal_connect(content, "script-message-received::ready",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::ofstream(path) << unix_ms_now() << "\n";
                   }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><meta charset='utf-8'><title>Reference</title></head><body>"
                            "<div id='root'></div><script>"
                            "document.getElementById('root').innerHTML = '<h1>Vuzoz workspace</h1><nav>Account</nav>"
                            "<button>Hide Window</button>';"
                            "requestAnimationFrame(() => { const t = document.body.innerText;"
                            " if (t.includes('Vuzoz workspace')) window.webkit.messageHandlers.ready.postMessage(1); });"
                            "</script></body></html>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the observer: when a window of a given title is mapped --------------

class MapObserver {
 public:
  MapObserver() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { loop(); });
  }
  ~MapObserver() {
    if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return thread_.joinable(); }
  // Forgets what was seen; the next map of a window with one of these
  // titles counts.
  void expect(std::set<std::string> titles) {
    std::lock_guard lk(mu_);
    titles_ = std::move(titles);
    mapped_.reset();
  }
  std::optional<double> mapped() {
    std::lock_guard lk(mu_);
    return mapped_;
  }

 private:
  // The window or one of its descendants (a window manager's frame holds the
  // client) with that title.
  bool has_title(Window w, const std::set<std::string>& titles, int depth) {
    char* name = nullptr;
    bool match = false;
    if (XFetchName(dpy_, w, &name) && name) {
      match = titles.count(name) > 0;
      XFree(name);
    }
    if (match || depth == 0) return match;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return false;
    for (unsigned i = 0; i < n && !match; ++i) match = has_title(kids[i], titles, depth - 1);
    if (kids) XFree(kids);
    return match;
  }
  void loop() {
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });  // windows vanish under us
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != MapNotify || e.xmap.event != DefaultRootWindow(dpy_)) continue;
        const double at = unix_ms_precise();
        std::set<std::string> titles;
        {
          std::lock_guard lk(mu_);
          if (mapped_ || titles_.empty()) continue;
          titles = titles_;
        }
        if (has_title(e.xmap.window, titles, 3)) {
          std::lock_guard lk(mu_);
          if (!mapped_) mapped_ = at;
        }
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  Display* dpy_ = nullptr;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> titles_;
  std::optional<double> mapped_;
};

// ---- one start ------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    FILE* f = std::fopen(log.c_str(), "a");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Ends the process group of a start (the application and its children) and
// reaps the application.
void end(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The first readiness line's time in the marker file, if any.
std::optional<std::int64_t> readiness(const std::string& path, std::string* event) {
  std::ifstream f(path);
  std::string line;
  static const std::regex marker("\"event\":\"(frontend\\.[a-z_.]+ready)\"");
  static const std::regex stamp("\"timestampMs\":([0-9]+)");
  while (std::getline(f, line)) {
    std::smatch m, t;
    if (std::regex_search(line, m, marker) && std::regex_search(line, t, stamp)) {
      *event = m[1];
      return std::stoll(t[1]);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> reference_ready(const std::string& path) {
  std::ifstream f(path);
  std::int64_t v = 0;
  if (f >> v) return v;
  return std::nullopt;
}

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// ---- the bundle -------------------------------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::size_t compressed_size(const std::string& bytes) {
  uLongf len = compressBound(bytes.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(bytes.data()),
                bytes.size(), 9) != Z_OK)
    return 0;
  return len;
}

// The files a page loads at start: the HTML, what it links, and the static
// imports and url()s of those, followed through the assets folder.
std::set<fs::path> page_files(const fs::path& html) {
  const fs::path dist = html.parent_path();
  std::set<fs::path> seen{html};
  std::vector<fs::path> todo{html};
  static const std::regex attr(R"re((?:src|href)="\./([^"]+)")re");
  static const std::regex import_from(R"re(from\s*"\./([^"]+)")re");
  static const std::regex bare_import(R"re(import\s*"\./([^"]+)")re");
  static const std::regex css_url(R"re(url\(\s*"?(?:\./|/)?([^")]+)"?\s*\))re");
  while (!todo.empty()) {
    const fs::path file = todo.back();
    todo.pop_back();
    const std::string text = slurp(file);
    auto follow = [&](const std::regex& re, const fs::path& base) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), e; it != e; ++it) {
        fs::path p = (base / (*it)[1].str()).lexically_normal();
        if (!fs::exists(p)) p = (dist / "assets" / fs::path((*it)[1].str()).filename()).lexically_normal();
        if (!fs::exists(p) || !seen.insert(p).second) continue;
        const auto ext = p.extension();
        if (ext == ".js" || ext == ".css") todo.push_back(p);
      }
    };
    if (file.extension() == ".html") follow(attr, dist);
    if (file.extension() == ".js") {
      follow(import_from, file.parent_path());
      follow(bare_import, file.parent_path());
    }
    if (file.extension() == ".css") follow(css_url, file.parent_path());
  }
  return seen;
}

void report_bundles() {
  const fs::path dist = fs::path(QUOR_BINARY_DIR) / "src/shell/web-dist";
  if (!fs::exists(dist / "index.html")) {
    std::printf("no built pages under %s\n", dist.c_str());
    return;
  }
  std::size_t all_raw = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) all_raw += e.file_size();
  std::printf("page bundles under %s (loaded at start: the HTML and its static graph):\n", dist.c_str());
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(dist))
    if (e.path().extension() == ".html") pages.push_back(e.path());
  std::sort(pages.begin(), pages.end());
  for (const auto& html : pages) {
    std::size_t raw = 0, packed = 0, js = 0, css = 0, largest = 0;
    fs::path largest_file;
    const auto files = page_files(html);
    for (const auto& f : files) {
      const std::string bytes = slurp(f);
      raw += bytes.size();
      if (bytes.size() > largest) {
        largest = bytes.size();
        largest_file = f.filename();
      }
      packed += compressed_size(bytes);
      if (f.extension() == ".js") js += bytes.size();
      if (f.extension() == ".css") css += bytes.size();
    }
    std::printf("  %-22s %3zu files, %8.1f KB (%.1f KB compressed; script %.1f KB, style %.1f KB), %.2f of all built assets\n",
                html.filename().c_str(), files.size(), raw / 1024.0, packed / 1024.0, js / 1024.0, css / 1024.0,
                all_raw ? static_cast<double>(raw) / static_cast<double>(all_raw) : 0.0);
    std::printf("  %-22s largest: %s, %.1f KB\n", "", largest_file.c_str(), largest / 1024.0);
  }
  std::printf("  all built assets: %.1f KB\n", all_raw / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--reference-page") return reference_page(argv[2]);
  // No keyring: the account start-up finds the keychain unavailable and the
  // main page shows the workspace signed out, where it sets its marker.
  quor::desktop::reexec_in_session(argc, argv, {});
  const char* s = std::getenv("QUOR_BENCH_SHORT");
  const bool short_run = s && *s && std::string(s) != "0";
  int starts = short_run ? 1 : 7;
  if (argc > 1) starts = std::max(1, std::atoi(argv[1]));

  report_bundles();

  MapObserver observer;
  if (!observer.ok()) {
    std::fprintf(stderr, "no X display for the observer\n");
    return 1;
  }
  const std::string dir = quor::desktop::session_dir();
  const std::string log = dir + "/bench-main-window.log";
  std::vector<double> app, reference;
  std::string event;
  int failures = 0;
  for (int i = 0; i < starts; ++i) {
    // The application.
    const std::string markers = dir + "/markers-" + std::to_string(i) + ".jsonl";
    // The window is made with the build's product name, then titled.
    observer.expect({"Vantor Vuzoz", "Vantor Vuzoz Beta"});
    pid_t pid = spawn({QUOR_EXECUTABLE, "--quor-native-smoke", "--quor-native-smoke-output", markers}, log);
    std::optional<std::int64_t> ready;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!(ready = readiness(markers, &event)) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(20ms);
    const auto mapped = observer.mapped();
    end(pid);
    if (ready && mapped) {
      app.push_back(static_cast<double>(*ready) - *mapped);
    } else {
      ++failures;
      std::fprintf(stderr, "start %d: %s\n", i, !mapped ? "the main window was never shown" : "no readiness marker");
    }

    // The reference, right after it, on the same machine state.
    const std::string out = dir + "/reference-" + std::to_string(i);
    observer.expect({kReferenceTitle});
    pid = spawn({"/proc/self/exe", "--reference-page", out}, log);
    std::optional<std::int64_t> ref;
    const auto ref_limit = std::chrono::steady_clock::now() + 60s;
    while (!(ref = reference_ready(out)) && std::chrono::steady_clock::now() < ref_limit)
      std::this_thread::sleep_for(20ms);
    const auto ref_mapped = observer.mapped();
    end(pid);
    if (ref && ref_mapped) {
      reference.push_back(static_cast<double>(*ref) - *ref_mapped);
    } else {
      ++failures;
      std::fprintf(stderr, "reference %d: no %s\n", i, !ref_mapped ? "show" : "first frame");
    }
  }
  std::printf("main window show to the page's readiness marker (%s), %zu starts:\n", event.c_str(), app.size());
  std::printf("  application: median %.0f ms (goal under 300 ms: %.2fx the goal)\n", median(app), median(app) / 300.0);
  std::printf("  bare WebKitGTK window, show to the first frame of its page: median %.0f ms\n", median(reference));
  if (!reference.empty() && median(reference) > 0)
    std::printf("  ratio to the reference: %.2f\n", median(app) / median(reference));
  {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    if (f >> one) std::printf("  (load average %.1f on %ld cores)\n", one, sysconf(_SC_NPROCESSORS_ONLN));
  }
  if (failures) {
    std::fprintf(stderr, "%d start(s) failed; log: %s\n", failures, log.c_str());
    if (auto text = quor::desktop::read_file(log)) std::fprintf(stderr, "%s", text->c_str());
    return 1;
  }
  return 0;
}
