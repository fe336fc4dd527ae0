#!/usr/bin/env bash
# The virtual desktop of the run command (tests/support/desktop/session.sh)
# sent TERM or HUP on its own, as timeout and service managers send them:
# everything it started goes (the display, the bus, the command and what the
# command started) and so does its temporary folder. Its private bus keeps
# its own lines off the terminal.
set -euo pipefail
session=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quor-signals.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A process that was killed but not yet reaped by whoever inherited it (a
# zombie) has gone as far as this test cares.
running() { [[ -r /proc/$1/stat ]] && [[ $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) != Z ]]; }

for sig in TERM HUP; do
  info=$work/$sig.info
  out=$work/$sig.out
  # The command: records what it is and what it started, then waits.
  TMPDIR=$work "$session" -- bash -c '
    sleep 600 &
    gdbus call --session --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.GetId >/dev/null
    echo "$$ $! $DISPLAY $QUOR_SESSION_DIR $DBUS_SESSION_BUS_ADDRESS" >"$0.tmp" && mv "$0.tmp" "$0"
    wait' "$info" >"$out" 2>&1 &
  outer=$!
  end=$((SECONDS + 60))
  while ((SECONDS < end)); do [[ -s $info ]] && break; kill -0 "$outer" 2>/dev/null || break; sleep 0.05; done
  [[ -s $info ]] || fail "$sig: the session never started its command: $(cat "$out")"
  read -r cmd sleeper display dir _ <"$info"
  # The display's server by its socket: once it is gone another session may
  # take the same display number, so the number alone proves nothing, but
  # a new server makes a new socket.
  socket=/tmp/.X11-unix/X${display#:}
  inode=$(stat -c %i "$socket" 2>/dev/null || true)
  [[ -n $inode ]] || fail "$sig: no socket for the display $display"
  kill -"$sig" "$outer"
  # session.sh gives what it started 10 s to go before it kills them; only
  # a hang takes longer than the bound here.
  gone=0
  end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    if ! kill -0 "$outer" 2>/dev/null; then gone=1; break; fi
    sleep 0.05
  done
  ((gone)) || fail "$sig: session.sh still runs after 60 s"
  wait "$outer" 2>/dev/null || true
  for pid in "$cmd" "$sleeper"; do
    running "$pid" && fail "$sig: process $pid of the session outlived it"
  done
  [[ $(stat -c %i "$socket" 2>/dev/null || true) == "$inode" ]] &&
    fail "$sig: the display $display outlived the session"
  [[ -e $dir ]] && fail "$sig: the session folder $dir outlived the session"
  if grep -E "dbus-daemon|fd limit|Activating service" "$out"; then fail "$sig: the bus daemon wrote to the terminal"; fi
done
echo "ok"
