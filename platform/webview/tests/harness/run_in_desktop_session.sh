#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus, an Xvfb display on a
# free number, and the StatusNotifierWatcher stand-in, so that windows, the single instance and the
# tray all work. Exits with the command's status.
#   run_in_desktop_session.sh [--on-display] [--log FILE] <status_notifier_watcher binary> <command> [args...]
# --on-display: the command's windows go to the caller's display ($DISPLAY or $WAYLAND_DISPLAY)
#   instead of an Xvfb of the session's own; bus and tray host are still the session's.
# --log FILE: what the session's programs say (the bus and the services it starts, the display
#   server, the tray host) is appended to FILE instead of reaching the error stream.
# SIGINT, SIGTERM and SIGHUP go to the command, which ends in its own way; the session (bus,
# display, tray host and the services the bus started) goes once the command has ended, after
# whatever the command started and left running (a program that a failed test did not end). The
# session's programs run in a session of their own, so that a Ctrl+C in the terminal does not take
# the display away from the command's windows before they have ended.
set -euo pipefail

on_display=
log=
while (($# > 0)); do
  case $1 in
    --on-display) on_display=1; shift ;;
    --log) log=$2; shift 2 ;;
    *) break ;;
  esac
done
watcher_binary=$1
shift

if [[ -n $on_display && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "--on-display needs DISPLAY or WAYLAND_DISPLAY" >&2
  exit 2
fi

work=$(mktemp -d)
if [[ -n $log ]]; then
  exec {programs_output}>>"$log"
else
  exec {programs_output}>&2
fi

bus_pid=
xvfb_pid=
watcher_pid=
stop() {
  [[ -n $1 ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
  return 0
}
# How long what the command left running gets to end after SIGTERM before it is killed.
left_running_limit_seconds=10
# Everything the command starts carries this in its environment, which is how what it left running
# is found once it has ended, however far from it that has been moved in the process tree.
session_marker=VELMORA_DESKTOP_SESSION=$work
left_running() {
  local files
  # grep runs without the marker, so that it does not find itself.
  mapfile -t files < <(env -u VELMORA_DESKTOP_SESSION grep -lszxF "$session_marker" /proc/[0-9]*/environ)
  for file in "${files[@]}"; do
    file=${file#/proc/}
    echo "${file%/environ}"
  done
}
end_left_running() {
  local pids
  mapfile -t pids < <(left_running)
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((tenth = 0; tenth < left_running_limit_seconds * 10; tenth++)); do
    mapfile -t pids < <(left_running)
    ((${#pids[@]})) || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}
cleanup() {
  end_left_running
  # The services the bus started on demand end with it, while the display still runs.
  stop "$watcher_pid"
  stop "$bus_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/bus"
setsid dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >&"$programs_output" 2>&1 &
bus_pid=$!
read -r address <"$work/bus"
export DBUS_SESSION_BUS_ADDRESS=$address
unset DBUS_SESSION_BUS_PID DBUS_SESSION_BUS_WINDOWID DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE

if [[ -z $on_display ]]; then
  # Xvfb picks a free display and writes its number to the pipe once it accepts connections. It
  # picks only among the displays of its network namespace, so a session in another namespace can
  # hold the same number and take over its socket file in /tmp/.X11-unix; -noreset keeps the server
  # from resetting when its last client leaves, a reset that then makes the next client's connection
  # wait without end (an application started right after another one had ended never got its display).
  mkfifo "$work/display"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" \
    >>"${log:-$work/xvfb.log}" 2>&1 &
  xvfb_pid=$!
  read -r display <"$work/display"
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  export NO_AT_BRIDGE=1
fi

mkfifo "$work/watcher"
setsid "$watcher_binary" serve >"$work/watcher" 2>&"$programs_output" &
watcher_pid=$!
read -r ready <"$work/watcher"
[[ $ready == ready ]] || { echo "the status notifier watcher did not start" >&2; exit 1; }

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Services that the bus starts on demand (the accessibility bus among them) keep their sockets in
# this session's runtime folder and use its display, not those that other sessions share.
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR 2>&"$programs_output"

# The command runs in the background so that a signal reaches this shell at once; it is passed on
# and the command waited for until it has really ended. It keeps the terminal's input, which a
# command started in the background would otherwise lose.
exec {programs_output}>&-
export VELMORA_DESKTOP_SESSION=$work
"$@" <&0 &
command_pid=$!
for signal in INT TERM HUP; do
  trap "kill -$signal $command_pid 2>/dev/null || true" "$signal"
done
status=0
while :; do
  wait "$command_pid" && status=0 || status=$?
  kill -0 "$command_pid" 2>/dev/null || break
done
exit "$status"
