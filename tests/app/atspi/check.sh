#!/usr/bin/env bash
# The program read over the desktop's accessibility bus (AT-SPI), as a
# screen reader reads it: the panel, a notice, the About box and the format
# dialog, all opened from the keyboard on a private X server and D-Bus.
#   check.sh <velmora program>
# Prints what was read; fails on the first thing a screen reader would miss.
set -euo pipefail
program="$(realpath "$1")"
# Without the bus, the X server or the client the check cannot run: skipped,
# except under CI, where the set-up installs them and their absence fails.
missing() {
  echo "skipped: no $1"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
for tool in Xvfb xdotool xdpyinfo dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || missing "$tool"
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || missing python3-pyatspi
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${VELMORA_ATSPI_INSIDE:-}" ]; then
  export VELMORA_ATSPI_INSIDE=1
  exec dbus-run-session -- "$0" "$program"
fi

work="$(mktemp -d)"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display itself and names it once it is ready, so
# a check never lands on another test's server.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)

# No sound device at all: Record then shows the busy notice.
: > "$work/none.conf"
export ALSA_CONFIG_PATH="$work/none.conf"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
cd "$work"
"$program" >"$work/velmora.log" 2>&1 &
pids+=($!)

read_window() {  # title, the lines it must show (grep -F patterns)
  local title="$1" missing=""
  shift
  # Keys just sent may still be on their way: read again until all shows.
  for _ in $(seq 50); do
    /usr/bin/python3 "$here/read_panel.py" velmora "$title" >"$work/read.txt" || true
    missing=""
    for want in "$@"; do
      grep -qF -- "$want" "$work/read.txt" || { missing="$want"; break; }
    done
    [ -z "$missing" ] && break
  done
  echo "== $title"
  cat "$work/read.txt"
  [ -z "$missing" ] || { echo "MISSING in \"$title\": $missing"; exit 1; }
}
keys() {  # to the window of that title
  local window
  window="$(xdotool search --sync --name "^$1\$" | head -1)"
  shift
  xdotool windowfocus --sync "$window" key --delay 50 "$@"
}

read_window Velmora "dialog: 'Velmora'" "label: 'File Name:'" "label: 'File Status:'" \
  "text: 'Recording File Name'" "text: 'Playback File Name'" "push button: 'Record'" \
  "progress bar: 'Recording Level' value -60 'Silent'" "progress bar: 'Playback Level' value -60 'Silent'" \
  "push button: 'Undo OverDub'" "push button: 'Calibrate...'"

keys Velmora alt+r
read_window "Error Message" "dialog: 'Error Message'" \
  "label: 'The WAVE IN device is currently in use! '" \
  "label: 'Please make sure you have installed the full duplex sound driver" "push button: 'OK'"
keys "Error Message" Return

keys Velmora alt+a
read_window "About Velmora" "dialog: 'About Velmora'" \
  "label: 'Wave File Recording and Mixing Program.'" "push button: 'OK'"
keys "About Velmora" Return

keys Velmora alt+w
read_window "Wave Recording Format" "dialog: 'Wave Recording Format'" \
  "radio button: '22.05 kHz' checked" "radio button: '44.1 kHz' unchecked" \
  "radio button: '16-bit' checked" "radio button: 'Mono' checked" "push button: 'Cancel'"
# The dialog opens with no control focused: Tab to Cancel, OK, the rates,
# Down to 44.1 kHz; Tab to the bits, to the channels, Down to Stereo.
# Read again before Escape drops it.
keys "Wave Recording Format" Tab Tab Tab Down
read_window "Wave Recording Format" "radio button: '44.1 kHz' checked focused"
keys "Wave Recording Format" Tab
read_window "Wave Recording Format" "radio button: '16-bit' checked focused"
keys "Wave Recording Format" Tab Down
read_window "Wave Recording Format" "radio button: '44.1 kHz' checked" \
  "radio button: '22.05 kHz' unchecked" "radio button: 'Stereo' checked"
keys "Wave Recording Format" Escape
echo "every text, name and state was read"
