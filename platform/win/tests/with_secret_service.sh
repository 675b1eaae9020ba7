#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service (gnome-keyring),
# in a private home with its own XDG folders, and ends with the command's exit status.
# Usage: with_secret_service.sh <command> [arguments...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $(basename "$0") <command> [arguments...]" >&2
  exit 2
fi

start_limit_seconds=10

home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-secret-service-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME=$home
export XDG_DATA_HOME=$home/.local/share
export XDG_CONFIG_HOME=$home/.config
export XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/runtime

# The keyring daemon runs unlocked with a throw-away password while the command runs, and is ended
# with it.
status=0
dbus-run-session -- bash -c '
  printf %s velmora-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill \$keyring 2>/dev/null; wait \$keyring 2>/dev/null" EXIT
  gdbus wait --session --timeout "$1" org.freedesktop.secrets || { echo "no Secret Service" >&2; exit 1; }
  shift
  "$@"
' with_secret_service "$start_limit_seconds" "$@" || status=$?
exit "$status"
