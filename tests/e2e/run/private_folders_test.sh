#!/usr/bin/env bash
# Runs inside tests/support/desktop/session.sh, whose data and cache folders
# start empty: a first start of the application, with the usual umask, must
# leave its data and cache folders and the web engine's folders inside them
# to their owner alone; a start that finds them open to others closes them.
set -euo pipefail
exe=$1
umask 022
data=$XDG_DATA_HOME/com.vantor-voice.beta
cache=$XDG_CACHE_HOME/com.vantor-voice.beta
folders=("$data" "$data/webkit" "$cache" "$cache/webkit")
log=
app=
fail() { echo "FAIL: $*" >&2; [[ -n $log ]] && { echo "--- application log" >&2; cat "$log" >&2 || true; }; exit 1; }
stop() {
  [[ -n $app ]] || return 0
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=
}
trap stop EXIT
wait_for() {  # description, then a command: up to 60 s
  local what=$1
  shift
  for _ in $(seq 1 1200); do
    "$@" && return 0
    kill -0 "$app" 2>/dev/null || fail "the application ended while waiting for $what"
    sleep 0.05
  done
  fail "no $what"
}
# Starts the application and waits until its web engine has written its
# first file (the network process's HSTS store) in the cache folder.
start() {
  log=$QUOR_SESSION_DIR/$1.log
  QUOR_LOG=quor=info "$exe" >"$log" 2>&1 &
  app=$!
  wait_for "start-up" grep -qF "[setup] start-up complete" "$log"
  wait_for "engine file in $cache/webkit" test -e "$cache/webkit/hsts-storage.sqlite"
}
expect_private() {  # the start's name
  local dir mode
  for dir in "${folders[@]}"; do
    mode=$(stat -c %a "$dir") || fail "$1: no folder $dir"
    [[ $mode == 700 ]] || fail "$1: $dir has mode $mode, not 700"
  done
}

[[ ! -e $data && ! -e $cache ]] || fail "the session's folders are not empty"
start first
expect_private "first start"
stop
echo "ok: a first start keeps its folders private"

# Left open by an earlier build.
chmod 755 "${folders[@]}"
start again
expect_private "a start that finds them open"
stop
echo "ok: a later start closes folders it finds open"
