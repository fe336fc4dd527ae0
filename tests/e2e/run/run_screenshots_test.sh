#!/usr/bin/env bash
# The run command on a machine without a display: inside its virtual desktop
# it says which window the application shows and keeps a screenshot of the
# screen and of that window once the window's page has painted, pictures of
# what a user sees rather than of a window not painted yet.
#   run_screenshots_test.sh <source folder> <executable>
set -euo pipefail
root=$1
exe=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quor-run.XXXXXX")
out=$work/out
shots=$work/shots
mkdir -p "$shots"
run=
cleanup() {
  if [[ -n $run ]]; then
    kill -TERM "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- the run command's output" >&2; cat "$out" >&2 || true; exit 1; }

# As scripts/run starts its virtual desktop on a machine with PulseAudio.
session=()
command -v pulseaudio >/dev/null 2>&1 && session=(--pulse)
env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" "$root/tests/support/desktop/session.sh" "${session[@]}" -- \
  "$root/scripts/run" --inside-virtual-desktop "$exe" "$shots" >"$out" 2>&1 &
run=$!
for _ in $(seq 1 1800); do
  grep -qF "run: took $shots/screen.png" "$out" && break
  kill -0 "$run" 2>/dev/null || fail "the run command ended before its screenshots"
  sleep 0.1
done
grep -qF "run: took $shots/screen.png" "$out" || fail "no screenshots within 180 s"
kill -TERM "$run"
wait "$run" || true
run=

# A fresh start is signed out: the main window shows the sign-in gate.
shown=$(sed -n 's/^run: the application shows: //p' "$out")
[[ $shown == "sign-in gate" ]] || fail "the shown window was named '$shown'"

# Blank: fewer than 16 colours, or one colour over nine tenths of the picture
# (the window not painted yet is black but for the window manager's frame).
blank() {  # file
  local pixels
  pixels=$(identify -format '%[fx:w*h]' "$1")
  convert "$1" -format %c histogram:info:- |
    awk -v pixels="$pixels" '{ n = $1 + 0; if (n > most) most = n; colours++ }
      END { exit !(colours < 16 || most > 0.9 * pixels) }'
}
for name in screen main-window; do
  file=$shots/$name.png
  [[ -s $file ]] || fail "$name.png was not written"
  if blank "$file"; then fail "$name.png is a blank picture"; fi
done
echo "ok: $shown"
