#!/bin/sh
# Runs a test program on a private X server with two monitors side by side, 1024×768
# each (the left one primary), with its own session bus. Xvfb cannot do this: it has one
# output, and toolkits do not count a monitor that has none.
#   run-on-two-monitors.sh <program> [arguments...]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/cvl-two-monitors-XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks a free display itself and writes its number on descriptor 3.
Xorg -displayfd 3 -config "$here/two-monitors.conf" -noreset -nolisten tcp -keeptty \
  -novtswitch -sharevts -logfile "$work/xorg.log" 3>"$work/display" >"$work/xorg.out" 2>&1 &
server_pid=$!
i=0
until [ -s "$work/display" ]; do
  i=$((i + 1))
  if [ "$i" -ge 200 ] || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the X server did not start:" >&2
    cat "$work/xorg.out" "$work/xorg.log" >&2 2>/dev/null || true
    # Debian lets only root (or a user on a console) start Xorg unless
    # /etc/X11/Xwrapper.config says "allowed_users=anybody": elsewhere this run is
    # skipped, and says so, rather than failed.
    if [ "$(id -u)" != 0 ]; then
      echo "skipped: Xorg may not be started by this user (see /etc/X11/Xwrapper.config)" >&2
      exit 77
    fi
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
xrandr --output DUMMY0 --mode 1024x768 --pos 0x0 --primary
xrandr --addmode DUMMY1 1024x768
xrandr --output DUMMY1 --mode 1024x768 --right-of DUMMY0
bus_config="$(cd "$here/../support" && pwd)/session-bus.conf"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
set +e
dbus-run-session --config-file="$bus_config" -- "$@"
