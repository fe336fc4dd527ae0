#!/usr/bin/env bash
# Runs inside tests/support/desktop/session.sh: installs the desktop entry as
# scripts/run does, starts the application, opens a link with xdg-open and
# expects the running instance to receive it.
set -euo pipefail
exe=$1
root=$2
# shellcheck source=../../../scripts/lib/desktop-entry.sh
source "$root/scripts/lib/desktop-entry.sh"
fail() { echo "FAIL: $*" >&2; echo "--- application log" >&2; cat "$log" >&2 || true; exit 1; }
wait_for() {  # text: bounded so that only a hang reaches the bound
  local end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    grep -qF "$1" "$log" && return 0
    kill -0 "$app" 2>/dev/null || fail "the application ended while waiting for: $1"
    sleep 0.05
  done
  fail "no \"$1\" in the log"
}

install_desktop_entry "$exe"
grep -qx "Exec=$exe %u" "$(desktop_entry_path)" || fail "unexpected Exec line: $(grep Exec= "$(desktop_entry_path)")"

log=$QUOR_SESSION_DIR/app.log
QUOR_LOG=quor::shell=debug,quor::setup=info "$exe" >"$log" 2>&1 &
app=$!
trap 'kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true' EXIT
wait_for "[setup] start-up complete"

status=0
xdg-open 'vantor-beta://auth/callback?code=a&state=b' || status=$?
((status == 0)) || fail "xdg-open exited with $status"
wait_for "[shell] 1 link(s) reached this instance"
echo "ok: xdg-open handed the link to the running instance"
