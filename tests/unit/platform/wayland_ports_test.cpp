// What the Wayland ports decide without a compositor: the session, our
// keymap, the process of an app id and the hotkey entry point's arguments.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <fstream>

#include "platform/linux/hotkey_bus.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/session_ports.h"
#include "platform/linux/wayland_input.h"
#include "support/temp_dir.h"

namespace quor::platform::wayland {
namespace {

// The callback reports whether the compositor answers. With wayland-1 and :0 both set, an answer
// gives Wayland and silence falls back to X11; with no X11 display to fall back on, silence gives
// None.
TEST(Session, AnsweringWaylandDisplayComesFirstThenDisplay) {
  using linux_desktop::SessionKind;
  struct Case {
    const char* wayland;
    const char* x11;
    bool answers;
    SessionKind want;
  } cases[] = {{"wayland-1", ":0", true, SessionKind::Wayland},   {"wayland-1", nullptr, true, SessionKind::Wayland},
               {"wayland-1", ":0", false, SessionKind::X11},      {"wayland-1", nullptr, false, SessionKind::None},
               {nullptr, ":0", true, SessionKind::X11},           {"", ":0", true, SessionKind::X11},
               {nullptr, nullptr, true, SessionKind::None}};
  for (const auto& c : cases) {
    bool asked = false;
    auto kind = linux_desktop::choose_session(c.wayland, c.x11, [&] {
      asked = true;
      return c.answers;
    });
    // Streaming a null char pointer is undefined, hence the dash for an unset display.
    EXPECT_EQ(kind, c.want) << (c.wayland ? c.wayland : "-") << " " << (c.x11 ? c.x11 : "-") << " " << c.answers;
    // No compositor is asked for without a Wayland display.
    if (!c.wayland || !*c.wayland) EXPECT_FALSE(asked);
  }
}

TEST(Keymap, HoldsTheChordKeysAtTheirEvdevCodesWithTheModifiersWeSend) {
  // Without default include paths and environment names the keymap has to compile from its own
  // text, so the result does not depend on the keyboard files or XKB variables of the machine.
  xkb_context* ctx =
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  ASSERT_NE(ctx, nullptr);
  xkb_keymap* map = xkb_keymap_new_from_string(ctx, injection_keymap().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(map, nullptr) << "the keymap does not compile";
  xkb_state* state = xkb_state_new(map);
  // evdev code + 8, as the compositor hands our keys on.
  struct Case {
    xkb_keycode_t key;
    const char* sym;
  } cases[] = {{29 + 8, "Control_L"}, {42 + 8, "Shift_L"}, {46 + 8, "c"}, {47 + 8, "v"}, {110 + 8, "Insert"}};
  for (const auto& c : cases) {
    char name[64];
    xkb_keysym_get_name(xkb_state_key_get_one_sym(state, c.key), name, sizeof name);
    EXPECT_STREQ(name, c.sym) << c.key;
  }
  // The masks the chord sends are these modifiers.
  EXPECT_EQ(xkb_keymap_mod_get_index(map, XKB_MOD_NAME_SHIFT), 0u);
  // A modifier's index is its bit in the mask: Shift at 0 is mask 1 and Ctrl at 2 is mask 4. A
  // keymap with another order would turn the chord into a different one.
  EXPECT_EQ(xkb_keymap_mod_get_index(map, XKB_MOD_NAME_CTRL), 2u);
  // Sets Shift as held through the mask alone, with no key event, so the V below proves that the
  // key has a shifted level.
  xkb_state_update_mask(state, 1u << 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(xkb_state_key_get_one_sym(state, 47 + 8), xkb_keysym_from_name("V", XKB_KEYSYM_NO_FLAGS));
  xkb_state_unref(state);
  xkb_keymap_unref(map);
  xkb_context_unref(ctx);
}

// The lookup compares each process's environment with our own two variables, which is why they are
// set first. A value that differs rules a process out; one that is absent does not, so 103 with
// its empty environment is still found.
TEST(AppId, NamesTheNewestProcessOfThatProgramInOurSession) {
  test::TempDir proc;
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/ours", 1);
  // Strings with NULs inside are given with their length, because construction from a plain
  // literal would stop at the first NUL.
  auto add = [&](int pid, const std::string& comm, const std::string& cmdline, unsigned long long start,
                 const std::string& environ = std::string("WAYLAND_DISPLAY=wayland-1\0", 26)) {
    auto dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "comm") << comm << "\n";
    std::ofstream(dir / "cmdline") << cmdline;
    std::ofstream(dir / "environ") << environ;
    std::string stat = std::to_string(pid) + " (" + comm + ") S 1";
    // The parent is field 4 and the start time field 22, so 17 zeros fill fields 5 to 21.
    for (int field = 5; field < 22; ++field) stat += " 0";
    std::ofstream(dir / "stat") << stat << " " << start << " 0 0\n";
  };
  add(100, "foot", std::string("foot\0--title\0a\0", 15), 500);
  // A script is found by its own file name as well as by its interpreter's, so both
  // "gtk_target.py" and "python3" lead to 101.
  add(101, "python3", std::string("/usr/bin/python3\0/tests/gtk_target.py\0out\0", 42), 600);
  add(102, "foot", std::string("/usr/bin/foot\0", 14), 900);
  add(103, "gedit", std::string("gedit\0", 6), 50, "");
  // Newer, but clients of another compositor of the same user.
  add(104, "foot", std::string("foot\0", 5), 990, std::string("XDG_RUNTIME_DIR=/run/user/other\0", 32));
  add(105, "python3", std::string("/usr/bin/python3\0/tests/gtk_target.py\0", 38), 990,
      std::string("WAYLAND_DISPLAY=wayland-2\0XDG_RUNTIME_DIR=/run/user/ours\0", 57));
  // An entry that is not a process number, as the real /proc has too; the scan has to pass over
  // it.
  std::filesystem::create_directories(proc / "self");
  // "foot" gives 102, started at 900, over 100 at 500; 104 at 990 is newer but belongs to another
  // session. Case is ignored and the last part of a dotted id is enough, but "gtk_target" without
  // its extension matches nothing.
  struct Case {
    const char* app_id;
    int pid;
  } cases[] = {{"foot", 102},       {"FOOT", 102}, {"gtk_target.py", 101}, {"org.gnome.gedit", 103},
               {"python3", 101},    {"", -1},      {"nothing", -1},        {"gtk_target", -1}};
  for (const auto& c : cases) EXPECT_EQ(pid_for_app_id(c.app_id, proc.path().string()), c.pid) << c.app_id;
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(HotkeyCommand, TakesPressOrReleaseOfEitherKey) {
  using linux_desktop::HotkeyKind;
  // The parser expects a full argv, so the program name goes in front and is included in the
  // count.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "vantor-vuzoz");
    return linux_desktop::parse_hotkey_command(static_cast<int>(args.size()), args.data());
  };
  // No value means this is not a hotkey command at all, as opposed to a malformed one, which gives
  // a value holding an error.
  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({"--version"}));
  EXPECT_FALSE(parse({"vantor-beta://auth"}));
  struct Case {
    std::vector<const char*> args;
    HotkeyKind key;
    bool pressed;
  } cases[] = {{{"--hotkey", "press"}, HotkeyKind::Dictation, true},
               {{"--hotkey", "release"}, HotkeyKind::Dictation, false},
               {{"--transform-hotkey", "press"}, HotkeyKind::Transform, true},
               {{"--transform-hotkey", "release"}, HotkeyKind::Transform, false}};
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r && r->ok()) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r->value().key, c.key);
    EXPECT_EQ(r->value().pressed, c.pressed);
  }
  // A missing, an unknown and a surplus argument are each an error, not an ordinary start.
  for (auto bad : std::vector<std::vector<const char*>>{{"--hotkey"}, {"--hotkey", "down"}, {"--hotkey", "press", "x"}}) {
    auto r = parse(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok());
  }
  EXPECT_EQ(parse({"--transform-hotkey", "up"})->error(), "usage: vantor-vuzoz --transform-hotkey press|release");
}

// The edge is stamped with when the compositor started the process, which
// came before anything the process did itself.
TEST(HotkeyCommand, StampsTheEdgeWithTheProcesssStart) {
  // Taken before the parse, so a stamp made from the clock during the parse could not be smaller
  // and would fail the check below.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  const char* args[] = {"vantor-vuzoz", "--hotkey", "press"};
  auto r = linux_desktop::parse_hotkey_command(3, args);
  ASSERT_TRUE(r && r->ok());
  EXPECT_GT(r->value().stamp_ns, 0u);
  EXPECT_LT(r->value().stamp_ns, before);

  using linux_desktop::started_at_monotonic_ns;
  constexpr std::uint64_t s = 1000000000;
  // Ticks count from boot and include time spent suspended, which the monotonic clock leaves out,
  // so only the age carries over. In the first row 1000 ticks at 100 Hz is 10 s after boot, 5 s
  // before the boot clock's 15 s, and 12 - 5 gives 7 s. Where the age would be negative or exceed
  // the monotonic time, the unsigned subtraction would wrap, so the current time is used.
  struct Case {
    unsigned long long ticks;
    long hz;
    std::uint64_t boot, mono, want;
  } cases[] = {
      {1000, 100, 15 * s, 12 * s, 7 * s},     // started 5 s ago
      {1500, 100, 15 * s, 12 * s, 12 * s},    // "now": no age
      {100, 100, 15 * s, 3 * s, 3 * s},       // older than the monotonic clock (a suspend): now
      {1000, 0, 15 * s, 12 * s, 12 * s},      // no tick rate
      {2000, 100, 15 * s, 12 * s, 12 * s},    // a start after now is now
  };
  for (const auto& c : cases)
    EXPECT_EQ(started_at_monotonic_ns(c.ticks, c.hz, c.boot, c.mono), c.want) << c.ticks << " " << c.hz;
}

// A process name may itself hold spaces and parentheses, as "a (b) c" does. Counting from the
// first closing one would shift the fields; after the last one come the state, the parent and, as
// field 22 of the line, the start time.
TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  const std::string line = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  EXPECT_EQ(linux_desktop::stat_state(line), 'S');
  EXPECT_EQ(linux_desktop::stat_start_ticks(line), 987654u);
  EXPECT_EQ(linux_desktop::stat_parent(line), 1);
  // A line that ends too early gives no value rather than a zero, which could pass for a start at
  // boot.
  EXPECT_EQ(linux_desktop::stat_start_ticks("4242 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(linux_desktop::stat_state("no parenthesis"), std::nullopt);
}

}  // namespace
}  // namespace quor::platform::wayland
