#!/usr/bin/env bash
# Runs one command inside a private, throw-away desktop session:
#   session.sh [--pulse] [--a11y] [--composite] [--keyring] [--wayland] [--screen=WxH] [--no-xtest] -- <command...>
#
# The command gets its own D-Bus session bus, an Xvfb display with openbox
# (plus xcompmgr with --composite) whose screen is 1280x800 unless --screen
# asks for another size (--no-xtest leaves the server without the XTEST
# extension: no client can make synthetic input), temporary HOME and XDG_*
# folders and, with --pulse, a PulseAudio daemon with a null sink "vmic_sink" and a virtual
# microphone "vmic" as the default source, and a null sink "speakers" as the
# default sink. --keyring starts gnome-keyring's
# Secret Service with its login keyring unlocked by the password in
# QUOR_KEYRING_PASSWORD ("quor-keyring"). --a11y lets GTK programs join the
# accessibility bus (NO_AT_BRIDGE is set otherwise). --wayland replaces the
# X display with a Wayland one: sway on its headless backend with two
# outputs, HEADLESS-1 (1280x800 at 0,0) and HEADLESS-2 (1024x768 at 1280,0),
# no Xwayland, one virtual keyboard plugged in for the session (wtype), and
# WAYLAND_DISPLAY and SWAYSOCK set for the command. QUOR_SESSION_DIR names
# the session's temporary folder (removed afterwards). Everything started
# here is stopped on exit; the exit status is the command's.
set -euo pipefail

die() { echo "session.sh: $*" >&2; exit 2; }

if [[ ${QUOR_SESSION_STAGE:-} != inner ]]; then
  pulse=0 a11y=0 composite=0 keyring=0 wayland=0 screen=1280x800 xtest=1
  while (($#)); do
    case $1 in
      --pulse) pulse=1 ;;
      --a11y) a11y=1 ;;
      --composite) composite=1 ;;
      --keyring) keyring=1 ;;
      --wayland) wayland=1 ;;
      --screen=[0-9]*x[0-9]*) screen=${1#--screen=} ;;
      --no-xtest) xtest=0 ;;
      --) shift; break ;;
      *) die "unknown option $1 (usage: session.sh [--pulse] [--a11y] [--composite] [--keyring] [--wayland] [--screen=WxH] [--no-xtest] -- command...)" ;;
    esac
    shift
  done
  (($#)) || die "no command given"

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/quor-session.XXXXXX")
  # A web process that outlives the command may still be writing its shader
  # cache into the folder; its removal never changes the command's status.
  trap 'rm -rf "$tmp" 2>/dev/null || { sleep 0.5; rm -rf "$tmp" || true; }' EXIT
  mkdir -p "$tmp"/{run,config,cache,data,state,home}
  chmod 700 "$tmp/run"
  # Services that D-Bus activates (accessibility bus, dconf, keyring) inherit
  # the bus daemon's environment, so everything is exported before it starts.
  export XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
    XDG_DATA_HOME=$tmp/data XDG_STATE_HOME=$tmp/state HOME=$tmp/home \
    GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0 QUOR_SESSION_DIR=$tmp
  # The application loads its model at start-up: a test that brings no model
  # repository of its own gets a loopback port that refuses at once.
  export QUOR_MODEL_HOST=${QUOR_MODEL_HOST:-http://127.0.0.1:1}
  if ((a11y)); then unset NO_AT_BRIDGE; else export NO_AT_BRIDGE=1; fi
  export QUOR_SESSION_STAGE=inner QUOR_SESSION_PULSE=$pulse QUOR_SESSION_COMPOSITE=$composite \
    QUOR_SESSION_KEYRING=$keyring QUOR_SESSION_WAYLAND=$wayland QUOR_SESSION_SCREEN=$screen \
    QUOR_SESSION_XTEST=$xtest QUOR_KEYRING_PASSWORD=quor-keyring
  status=0
  # The bus socket lives in the session folder, so a run cut short by Ctrl+C
  # (which takes the bus daemon down with it) leaves no /tmp/dbus-* behind.
  sed -e "s|<listen>[^<]*</listen>|<listen>unix:dir=$tmp/run</listen>|" \
    -e "s|<includedir>session.d</includedir>|<includedir>/usr/share/dbus-1/session.d</includedir>|" \
    /usr/share/dbus-1/session.conf >"$tmp/dbus-session.conf"
  # The bus daemon's own lines ("Failed to set fd limit", every service it
  # activates) and those of the services it starts go to its log, not to the
  # terminal of the command.
  printf '#!/bin/sh\nexec dbus-daemon "$@" 2>>%q/dbus.log\n' "$tmp" >"$tmp/dbus-daemon"
  chmod +x "$tmp/dbus-daemon"
  # The session runs in a process group of its own, so that a TERM or HUP
  # sent to this script alone (timeout, a service manager, a closed
  # terminal) reaches everything it started, as Ctrl+C does.
  set -m
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY -u WAYLAND_DISPLAY -u SWAYSOCK \
    dbus-run-session --config-file="$tmp/dbus-session.conf" --dbus-daemon="$tmp/dbus-daemon" -- "$0" "$@" &
  child=$!
  set +m
  forward() { kill -"$1" -- "-$child" 2>/dev/null || true; }
  trap 'forward TERM' TERM
  trap 'forward HUP' HUP
  trap 'forward INT' INT
  # A signal ends `wait` early: wait again until the session itself ended.
  while :; do
    if wait "$child"; then status=0; else status=$?; fi
    kill -0 "$child" 2>/dev/null || break
  done
  # What the session started may outlive the bus (a signal takes it down
  # first): the folder goes only once the whole group has gone.
  for _ in $(seq 1 100); do kill -0 -- "-$child" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$child" 2>/dev/null || true
  exit "$status"
fi

# ---- inside dbus-run-session ----
unset QUOR_SESSION_STAGE
dir=$QUOR_SESSION_DIR
pids=()

cleanup() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Each bound is a minute and more: a service that comes up ends its wait at
# once, and on a loaded machine one took longer than ten seconds.
wait_until() {  # description tries command...: polls every 50 ms
  local what=$1 tries=$2
  shift 2
  for _ in $(seq 1 "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  local log
  for log in "$dir"/*.log; do [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  die "$what not ready"
}

if [[ $QUOR_SESSION_WAYLAND == 1 ]]; then
  # sway refuses to run as root (it could take root back after dropping it):
  # it runs as an ordinary user of a user namespace of its own, which is
  # still root outside, so it owns the session's files and the programs its
  # bindings start reach the session bus and the application.
  mkdir -p "$dir/sway"
  printf '%s\n' "xwayland disable" \
    "output HEADLESS-1 resolution 1280x800 position 0 0" \
    "output HEADLESS-2 resolution 1024x768 position 1280 0" >"$dir/sway/config"
  # A desktop's compositor takes in the keyboard ahead of the programs that
  # load the machine (GNOME's and KDE's ask for real-time scheduling); sway
  # here forks each binding's command when it gets to the key, and that is
  # when the application takes the key to have moved. At the programs'
  # priority a crowded machine spread a double tap's 40 ms pauses to 200-800
  # ms. nice only warns where it may not raise a priority.
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=2 WLR_RENDERER=pixman \
    nice -n -10 unshare --user --map-user=1000 --map-group=1000 sway -c "$dir/sway/config" >"$dir/sway.log" 2>&1 &
  pids+=($!)
  wait_until "sway" 1200 bash -c "ls '$XDG_RUNTIME_DIR'/sway-ipc.*.sock && ls '$XDG_RUNTIME_DIR'/wayland-*[0-9]"
  SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
  WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-*[0-9] | head -n 1)")
  export SWAYSOCK WAYLAND_DISPLAY
  wait_until "sway outputs" 1200 bash -c "swaymsg -t get_outputs | grep -q HEADLESS-2"
  # The user's keyboard: without one plugged in the seat offers no keyboard,
  # and programs would meet the first synthetic one as a new device.
  wtype -s 2000000 >"$dir/keyboard.log" 2>&1 &
  pids+=($!)
  wait_until "keyboard" 1200 bash -c "swaymsg -t get_inputs | grep -q '\"type\": \"keyboard\"'"
  dbus-update-activation-environment WAYLAND_DISPLAY SWAYSOCK >/dev/null 2>&1 || true
else
  # -noreset: without it the server resets when its last client leaves (our
  # own readiness probe), and a client connecting meanwhile is refused.
  # Servers started at the same moment can race for a display number; a
  # server that cannot be reached is replaced by another.
  extensions=()
  [[ $QUOR_SESSION_XTEST == 1 ]] || extensions+=(-extension XTEST)
  for attempt in 1 2 3 4 5; do
    : >"$dir/display"
    Xvfb -displayfd 3 -screen 0 "${QUOR_SESSION_SCREEN}x24" -nolisten tcp -noreset "${extensions[@]}" \
      3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb=$!
    pids+=("$xvfb")
    # A server that gave up has ended, which ends the wait at once.
    wait_until "Xvfb" 1200 bash -c "grep -q '[0-9]' '$dir/display' || ! kill -0 $xvfb"
    export DISPLAY=:$(tr -dc '0-9' <"$dir/display")
    if [[ $DISPLAY != : ]] && kill -0 "$xvfb" 2>/dev/null && xprop -root >/dev/null 2>&1; then break; fi
    ((attempt < 5)) || die "Xvfb not reachable"
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    sleep 0.$((RANDOM % 5))
  done

  for attempt in 1 2 3; do
    openbox --sm-disable >"$dir/openbox.log" 2>&1 &
    wm=$!
    pids+=("$wm")
    wait_until "openbox" 1200 bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || ! kill -0 $wm"
    kill -0 "$wm" 2>/dev/null && break
    ((attempt < 3)) || die "openbox exited: $(cat "$dir/openbox.log")"
  done

  if [[ $QUOR_SESSION_COMPOSITE == 1 ]]; then
    xcompmgr >"$dir/xcompmgr.log" 2>&1 &
    pids+=($!)
    # No command-line tool reports the _NET_WM_CM_S0 owner; a compositor that
    # survives its start-up has taken it.
    sleep 0.2
    kill -0 "${pids[-1]}" 2>/dev/null || die "xcompmgr exited"
  fi
fi

# Services activated from now on (the accessibility bus) see the display.
dbus-update-activation-environment DISPLAY >/dev/null 2>&1 || true

if [[ $QUOR_SESSION_PULSE == 1 ]]; then
  pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit -n \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=vmic_sink norewinds=1" \
    --load="module-remap-source master=vmic_sink.monitor source_name=vmic" \
    --load="module-null-sink sink_name=speakers norewinds=1" \
    --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
  pids+=($!)
  wait_until "pulseaudio" 1200 pactl info
  pactl set-default-source vmic
  # What the application plays (the pages' cues) goes to its own sink: on the
  # microphone's sink it would be recorded as the user's speech.
  pactl set-default-sink speakers
fi
if [[ $QUOR_SESSION_KEYRING == 1 ]]; then
  # An empty password would make the daemon ask a prompter for a new one.
  # The daemon forks and leaves with the session bus.
  printf '%s\n' "$QUOR_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >"$dir/keyring.log" 2>&1 || die "gnome-keyring-daemon failed"
  wait_until "secret service" 1200 gdbus introspect --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login
fi
unset QUOR_SESSION_PULSE QUOR_SESSION_COMPOSITE QUOR_SESSION_KEYRING QUOR_SESSION_WAYLAND QUOR_SESSION_SCREEN \
  QUOR_SESSION_XTEST

# A test process that crashes (at exit most often, when nothing of the test
# fails) leaves its threads' stacks in the log: the kernel's core file, read
# by gdb where it is installed, then removed.
ulimit -c unlimited 2>/dev/null || true
status=0
"$@" || status=$?
if ((status > 128)); then
  for core in core core.[0-9]*; do
    [[ -f $core ]] || continue
    if command -v gdb >/dev/null; then
      # The main thread comes second: a log that keeps only its head still
      # shows what the event loop was doing.
      echo "session: the test process ended with signal $((status - 128)); the faulting thread, the main thread, then all:" >&2
      timeout 120 gdb -q -batch -ex "bt 40" -ex "thread 1" -ex "bt 40" -ex "thread apply all bt 8" "$1" "$core" 2>&1 |
        grep -v '^\[New LWP' >&2 || true
    fi
    rm -f "$core"
  done
fi
exit "$status"
