#!/bin/sh
# Runs a program on a desktop with a tray: a StatusNotifierWatcher with a host on the
# session bus, so the shell's main window goes to the tray when closed.
#   with-tray.sh <watcher> <program> [arguments...]
set -eu
watcher=$1
shift
"$watcher" >/dev/null &
watcher_pid=$!
trap 'kill "$watcher_pid" 2>/dev/null || true; wait "$watcher_pid" 2>/dev/null || true' EXIT
# The watcher owns its name before the first shell starts.
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
    grep -q true; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "the tray watcher did not start" >&2; exit 1; }
  sleep 0.05
done
set +e
"$@"
status=$?
exit "$status"
