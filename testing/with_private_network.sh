#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is its own loopback, so that
# tests can listen on the fixed ports the product uses (443 for the update host, 50000 for a
# server's health endpoint) while other test runs on the same machine do the same. Needs root, as
# the tests have here and in CI. Exits with the command's status.
#   with_private_network.sh <command> [args...]
set -euo pipefail

if [[ -z ${VELMORA_PRIVATE_NETWORK:-} ]]; then
  exec unshare --net -- env VELMORA_PRIVATE_NETWORK=1 "$0" "$@"
fi

ip link set lo up
exec "$@"
