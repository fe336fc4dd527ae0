#!/usr/bin/env bash
# Runs inside tests/support/desktop/session.sh: starts the application with
# the self-test options and checks the lines it appends to the marker file.
set -euo pipefail
exe=$1
log=$QUOR_SESSION_DIR/app.log
markers=$QUOR_SESSION_DIR/markers/native.jsonl
mkdir -p "$(dirname "$markers")"
fail() { echo "FAIL: $*" >&2; echo "--- application log" >&2; cat "$log" >&2 || true; exit 1; }

# A status-icon host for the tray to register with.
items=$QUOR_SESSION_DIR/tray-items
/usr/bin/python3 "$(dirname "$0")/../tray/sni_watcher.py" "$items" &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true' EXIT
# Bounded so that only a hang reaches the bounds below.
end=$((SECONDS + 60))
while ((SECONDS < end)); do grep -qx ready "$items" 2>/dev/null && break; sleep 0.05; done
grep -qx ready "$items" || fail "the status-icon host stand-in did not start"

QUOR_LOG=quor::setup=info "$exe" --quor-native-smoke --quor-native-smoke-output "$markers" >"$log" 2>&1 &
app=$!
trap 'kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; kill "$watcher" 2>/dev/null || true' EXIT
end=$((SECONDS + 120))
while ((SECONDS < end)); do
  grep -qF "[setup] start-up complete" "$log" && break
  kill -0 "$app" 2>/dev/null || fail "the application ended before its start-up completed"
  sleep 0.05
done
grep -qF "[setup] start-up complete" "$log" || fail "no start-up within 120 s"

/usr/bin/python3 - "$markers" "$(git -C "$(dirname "$0")" rev-parse HEAD 2>/dev/null || echo unknown)" <<'PY' || fail "marker lines"
import json, sys
path, head = sys.argv[1], sys.argv[2]
raw = open(path, "rb").read().decode("utf-8")
assert raw.endswith("\n"), "each line ends with a line feed"
lines = raw.splitlines()
def sorted_everywhere(v):
    if isinstance(v, dict):
        keys = list(v)
        return keys == sorted(keys, key=lambda k: k.encode()) and all(sorted_everywhere(x) for x in v.values())
    if isinstance(v, list):
        return all(sorted_everywhere(x) for x in v)
    return True
events = []
for line in lines:
    assert ": " not in line and ", " not in line, "compact: " + line
    obj = json.loads(line)
    assert sorted_everywhere(obj), "members in byte order at every depth: " + line
    assert obj["schema"] == "com.vantor-voice.native-smoke.v1", line
    assert isinstance(obj["timestampMs"], int) and obj["timestampMs"] > 1600000000000, line
    events.append(obj)
names = [e["event"] for e in events]
assert names[:2] == ["native-startup", "native-state"], names
start = events[0]["payload"]
assert start["app"] == "Vantor Vuzoz Beta", start
assert len(start["build"]["git_sha"]) == 40 or start["build"]["git_sha"] == "unknown", start
if head != "unknown":
    assert start["build"]["git_sha"] == head, (start, head)
state = events[1]["payload"]
assert set(state) == {"permissions", "tray", "windows"}, state
windows = state["windows"]
for key, label in (("main", "main"), ("overlay", "overlay"), ("agentReply", "agent-reply"), ("onboarding", "onboarding")):
    assert windows[key]["label"] == label and windows[key]["configured"] is True, windows[key]
assert windows["main"]["expectedVisible"] is True and windows["overlay"]["expectedVisible"] is False, windows
tray = state["tray"]
assert tray["id"] == "main" and [i["id"] for i in tray["items"]] == ["settings", "history", "snippets", "quit"]
# The icon the tray made, with the tooltip it was made with.
assert tray["constructed"] is True, tray
assert tray["tooltipPrefix"] == "Vantor Vuzoz Beta \u2014", tray
assert tray["tooltip"].startswith("Vantor Vuzoz Beta \u2014 hold ") and tray["tooltip"].endswith(" or use the floating pill to dictate"), tray
assert tray["tooltipHasExpectedPrefix"] is True, tray
for p in ("microphone", "accessibility", "input_monitoring"):
    assert state["permissions"][p] in ("granted", "denied", "not_determined"), state["permissions"]
print("ok:", names)
PY
