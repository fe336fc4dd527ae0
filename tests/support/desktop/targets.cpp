#include "support/desktop/targets.h"

#include "support/build_paths.h"

namespace quor::desktop {

using namespace std::chrono_literals;

const char* kind_name(TargetKind k) {
  return k == TargetKind::Gtk ? "Gtk" : k == TargetKind::Chromium ? "Chromium" : "Xterm";
}

std::string tmp(const std::string& name) { return session_dir() + "/" + name; }

std::string Target::contents() const {
  if (kind == TargetKind::Chromium) {
    std::string title = sh("xdotool getwindowname " + std::to_string(window));
    return title.rfind("T:", 0) == 0 ? title.substr(2) : "";
  }
  return read_file(out).value_or("");
}

Target start_target(TargetKind kind, const std::string& tag, std::vector<std::string> extra,
                    std::vector<std::string> env) {
  static const std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/e2e/x11/gtk_target.py";
  Target t;
  t.kind = kind;
  env.push_back("LC_ALL=C.UTF-8");
  std::string title;
  switch (kind) {
    case TargetKind::Gtk: {
      title = "gtk-" + tag;
      t.out = tmp(title) + ".entry";
      std::vector<std::string> argv{"/usr/bin/python3", script, tmp(title), title};
      argv.insert(argv.end(), extra.begin(), extra.end());
      t.child = Child(argv, env);
      break;
    }
    case TargetKind::Xterm: {
      title = "xterm-" + tag;
      t.out = tmp(title) + ".txt";
      // Debian's xterm as it comes, with its own key bindings only.
      t.child = Child({"xterm", "-T", title, "-e", "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", t.out}, env);
      break;
    }
    case TargetKind::Chromium: {
      title = "T:";
      const std::string page =
          "data:text/html,%3Ctitle%3ET:%3C/title%3E%3Cbody%20style=margin:0%3E%3Ctextarea%20autofocus%20"
          "style=width:100vw;height:100vh%20oninput=document.title=%22T:%22+this.value%3E%3C/textarea%3E";
      t.child = Child({"chromium", "--no-sandbox", "--user-data-dir=" + tmp("chromium-" + tag), "--no-first-run",
                       "--no-default-browser-check", "--disable-gpu", "--password-store=basic", "--app=" + page},
                      env);
      break;
    }
  }
  // A browser's first window may take a minute on a crowded machine.
  auto w = wait_for_window("^" + title + "$", kind == TargetKind::Chromium ? 90s : 20s);
  if (w) {
    t.window = *w;
    activate(t.window);
    if (kind == TargetKind::Chromium) {
      const std::string id = std::to_string(t.window);
      // A starting browser shows its window before keys reach the text area:
      // a typed probe, seen in the title and taken back, proves they do.
      // A slow browser may take several probes in at once, hence "starts with"
      // and the whole text taken back.
      auto title_now = [&] { return sh("xdotool getwindowname " + id); };
      bool ready = false;
      for (int k = 0; k < 10 && !ready; ++k) {
        sh("xdotool mousemove --window " + id + " 50 50 click 1");
        sh("xdotool key q");
        ready = wait_until([&] { return title_now().rfind("T:q", 0) == 0; }, 5s);
      }
      sh("xdotool key ctrl+a BackSpace");
      if (!ready || !wait_until([&] { return title_now() == "T:"; }, 10s)) t.window = 0;
    }
  }
  return t;
}

Child xclip_owner(const std::string& file, const std::string& target) {
  Child c({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file});
  wait_until([&] { return sh("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find(target) != std::string::npos; },
             5s);
  return c;
}

std::string xclip_read(const std::string& target) {
  std::string out = tmp("xclip-out");
  int status = -1;
  sh("timeout 20 xclip -o -selection clipboard -t " + quote(target) + " > " + quote(out), &status);
  return status == 0 ? read_file(out).value_or("") : "<xclip failed>";
}

}  // namespace quor::desktop
