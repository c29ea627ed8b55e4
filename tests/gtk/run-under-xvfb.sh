#!/bin/sh
# Runs a test program on a private virtual display with its own session bus, so the
# tests see a real X server without touching the user's session. The bus starts no
# service by activation: a test sees only the services it starts. The server never
# resets: by default it does when its last client leaves, and a test that connects in
# that moment (between two shells, say) is refused.
set -eu
bus_config="$(cd "$(dirname "$0")/../support" && pwd)/session-bus.conf"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" dbus-run-session --config-file="$bus_config" -- "$@"
