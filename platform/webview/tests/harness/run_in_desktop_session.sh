#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus (dbus-run-session),
# an Xvfb display on a free number, and the StatusNotifierWatcher stand-in, so that windows, the
# single instance and the tray all work. Exits with the command's status.
#   run_in_desktop_session.sh <status_notifier_watcher binary> <command> [args...]
set -euo pipefail

if [[ -z ${VELMORA_DESKTOP_SESSION:-} ]]; then
  exec dbus-run-session -- env VELMORA_DESKTOP_SESSION=1 "$0" "$@"
fi

watcher_binary=$1
shift

work=$(mktemp -d)
xvfb_pid=
watcher_pid=
cleanup() {
  [[ -n $watcher_pid ]] && kill "$watcher_pid" 2>/dev/null && wait "$watcher_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the pipe once it accepts connections. It
# picks only among the displays of its network namespace, so a session in another namespace can
# hold the same number and take over its socket file in /tmp/.X11-unix; -noreset keeps the server
# from resetting when its last client leaves, a reset that then makes the next client's connection
# wait without end (an application started right after another one had ended never got its display).
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r display <"$work/display"
export DISPLAY=":$display"

mkfifo "$work/watcher"
"$watcher_binary" serve >"$work/watcher" &
watcher_pid=$!
read -r ready <"$work/watcher"
[[ $ready == ready ]] || { echo "the status notifier watcher did not start" >&2; exit 1; }

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Services that the bus starts on demand (the accessibility bus among them) keep their sockets in
# this session's runtime folder and use its display, not those that other sessions share.
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR

status=0
"$@" || status=$?
exit $status
